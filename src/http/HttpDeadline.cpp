/*
 * Keeps the connections' entries in an intrusive circular list through a sentinel head, under one
 * mutex. A single steady_timer ticks at the last given resolution while entries exist. Each tick
 * hands every entry whose deadline has passed to the expiry handler, resets that deadline to never
 * and lets go of any owner held for it. When the list empties, the timer runs once more after
 * idle_delay and calls the idle callback if nothing was added meanwhile.
 */
#include "HttpDeadline.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace net = boost::asio;

net::execution_context::id deadline_service::id;

deadline_service::deadline_service(net::execution_context& context)
    : net::execution_context::service(context) {
    // The sentinel points at itself, so an empty list is head_.next_ == &head_, and inserting and
    // unlinking need no null checks.
    head_.prev_ = head_.next_ = &head_;
    // The service must belong to an io_context, as this cast assumes.
    timer_.emplace(static_cast<net::io_context&>(context));
}

void deadline_service::add(entry& e, clock::duration resolution, expiry_handler expired) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every add replaces the resolution and the handler, so the last caller's values apply to all
    // entries.
    resolution_ = resolution;
    expired_ = expired;
    e.next_ = &head_;
    e.prev_ = head_.prev_;
    head_.prev_->next_ = &e;
    head_.prev_ = &e;
    size_.fetch_add(1, std::memory_order_relaxed);
    // A pending tick may be the idle probe; clearing idle_check_ makes it scan deadlines and rearm
    // instead of reporting idle.
    if (!armed_ && !shut_down_)
        arm();
    else
        idle_check_ = false; // the pending tick looks at the deadlines instead
}

void deadline_service::remove(entry& e) {
    std::function<void()> emptied, fewer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // prev_ is null for an entry that is not in the list, so removing it twice, or before it
        // was added, does nothing.
        if (e.prev_ == nullptr)
            return;
        e.prev_->next_ = e.next_;
        e.next_->prev_ = e.prev_;
        e.prev_ = e.next_ = nullptr;
        auto const left = size_.fetch_sub(1, std::memory_order_relaxed) - 1;
        // Moving the callback out leaves the member empty, so it fires only once.
        if (when_fewer_ && left < fewer_than_)
            fewer = std::move(when_fewer_);
        if (head_.next_ == &head_) {
            if (!armed_ && !shut_down_)
                arm_idle_check();
            emptied = when_empty_;
        }
    }
    // Callbacks run after the lock is released, so they may call into the service again.
    if (fewer)
        fewer();
    if (emptied)
        emptied();
}

void deadline_service::when_fewer(std::size_t count, std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With count 10 and 12 entries, the callback is stored and fires when a removal leaves 9.
        // With fewer entries than count, it runs at once and any stored callback is dropped.
        if (size_.load(std::memory_order_relaxed) >= count) {
            fewer_than_ = count;
            when_fewer_ = std::move(callback);
            return;
        }
        when_fewer_ = nullptr;
    }
    if (callback)
        callback();
}

void deadline_service::for_each(expiry_handler visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (entry* e = head_.next_; e != &head_; e = e->next_)
        visit(*e);
}

std::size_t deadline_service::lowest(std::size_t count, ranker rank, expiry_handler act) {
    std::vector<std::pair<std::uint64_t, entry*>> picked;
    coarse_time const now = clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (entry* e = head_.next_; e != &head_; e = e->next_) {
        std::uint64_t r = 0;
        if (rank(*e, now, r))
            picked.emplace_back(r, e);
    }
    count = std::min(count, picked.size());
    auto const lower = [](auto const& a, auto const& b) { return a.first < b.first; };
    // Only the first count ranks are ordered. Ranks 5, 1 and 3 with count 2 act on the entries
    // ranked 1 and then 3.
    std::partial_sort(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(count),
                      picked.end(), lower);
    for (std::size_t i = 0; i < count; ++i)
        act(*picked[i].second);
    return count;
}

void deadline_service::hold(entry& e, std::shared_ptr<void> owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shut_down_)
        held_[&e] = std::move(owner);
}

void deadline_service::release(entry& e) {
    std::shared_ptr<void> owner;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto const it = held_.find(&e); it != held_.end()) {
        owner = std::move(it->second);
        held_.erase(it);
    }
    // `owner` goes after the lock (declared before it): its caller holds it too, so it lives on.
}

void deadline_service::when_empty(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    when_empty_ = std::move(callback);
}

void deadline_service::when_idle(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    when_idle_ = std::move(callback);
}

// Under mutex_. The last entry has gone: the idle callback runs once nothing new has come for a
// while.
void deadline_service::arm_idle_check() {
    // Marks this tick as the idle probe; an add before it fires clears the mark.
    armed_ = idle_check_ = true;
    timer_->expires_after(idle_delay);
    timer_->async_wait([this](boost::system::error_code ec) { on_tick(ec); });
}

// Under mutex_.
void deadline_service::arm() {
    armed_ = true;
    timer_->expires_after(resolution_);
    timer_->async_wait([this](boost::system::error_code ec) { on_tick(ec); });
}

void deadline_service::on_tick(boost::system::error_code ec) {
    std::unique_lock<std::mutex> lock(mutex_);
    armed_ = false;
    // The mark is cleared on every tick, so the idle callback runs only on a probe with no add
    // since.
    bool const idle_check = std::exchange(idle_check_, false);
    if (ec || shut_down_)
        return;
    if (head_.next_ == &head_) {
        // The list can be empty on an ordinary tick when the last entry left while that tick was
        // pending. The idle delay starts then instead.
        if (!idle_check)
            return arm_idle_check();
        // The callback is copied and run without the lock.
        auto const callback = when_idle_;
        lock.unlock();
        if (callback)
            callback();
        return;
    }
    coarse_time const now = clock::now();
    std::vector<std::shared_ptr<void>> released; // let go once the lock is
    for (entry* e = head_.next_; e != &head_; e = e->next_) {
        // A never deadline is not earlier than now, so entries without a deadline are skipped.
        if (now < coarse_time::from_raw(e->deadline_.load(std::memory_order_relaxed)))
            continue;
        e->expires_never(); // the entry sets its next deadline when it has looked
        expired_(*e);
        // Held owners are moved out to be destroyed after the lock is released, because destroying
        // one may remove its entry.
        if (auto const it = held_.find(e); it != held_.end()) {
            released.push_back(std::move(it->second));
            held_.erase(it);
        }
    }
    // An empty list leaves the timer idle, so an I/O context without connections can run out of
    // work.
    if (head_.next_ != &head_)
        arm();
    // Unlocking here means `released` is destroyed without the lock when the function returns.
    lock.unlock();
}

void deadline_service::shutdown() {
    std::unordered_map<entry const*, std::shared_ptr<void>> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_down_ = true;
        // Destroying the timer cancels its pending wait. shut_down_ stops later adds and removals
        // from arming it, and stops hold() from storing owners.
        timer_.reset();
        held.swap(held_);
    }
    // What is let go here may remove its entry, which takes the lock.
}
