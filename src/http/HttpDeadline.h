// The time limits of the connections: one timer for all of them.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

// A point in time to the millisecond in 32 bits, or never: small enough for every connection to
// keep a few. It wraps every 49 days; the points kept are never more than minutes away from now,
// so comparisons stay right across a wrap.
class coarse_time {
public:
    using clock = std::chrono::steady_clock;

    constexpr coarse_time() = default; // never
    coarse_time(clock::time_point t) : ms_(stamp(t)) {}

    static constexpr coarse_time never() { return coarse_time(); }
    bool is_never() const { return ms_ == 0; }

    friend bool operator<(coarse_time a, coarse_time b) {
        if (a.is_never())
            return false;
        return b.is_never() || std::int32_t(a.ms_ - b.ms_) < 0;
    }
    friend bool operator<=(coarse_time a, coarse_time b) { return !(b < a); }
    // The milliseconds from `earlier` to `later` (negative when `earlier` is later).
    static std::int32_t ms_between(coarse_time earlier, coarse_time later) {
        return std::int32_t(later.ms_ - earlier.ms_);
    }

    // As 32 bits for an atomic store, and back.
    std::uint32_t raw() const { return ms_; }
    static coarse_time from_raw(std::uint32_t raw) {
        coarse_time t;
        t.ms_ = raw;
        return t;
    }

private:
    static std::uint32_t stamp(clock::time_point t) {
        auto const ms = std::uint32_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
        return ms == 0 ? 1 : ms; // 0 stands for never
    }
    std::uint32_t ms_ = 0;
};

// Every connection registers here with the earliest of its deadlines. One timer looks at all of
// them a few times a second and tells each one whose deadline has passed. So a connection costs
// no timer object, no allocation and no system call per request: moving a deadline is one atomic
// store. The timer runs only while entries exist.
class deadline_service : public boost::asio::execution_context::service {
public:
    using clock = std::chrono::steady_clock;
    static boost::asio::execution_context::id id;

    // An entry's place in the service, and its earliest deadline.
    class entry {
    public:
        void expires_at(coarse_time when) {
            deadline_.store(when.raw(), std::memory_order_relaxed);
        }
        void expires_never() { expires_at(coarse_time::never()); }

        coarse_time deadline() const {
            return coarse_time::from_raw(deadline_.load(std::memory_order_relaxed));
        }

    private:
        friend class deadline_service;
        entry* prev_ = nullptr;
        entry* next_ = nullptr;
        std::atomic<std::uint32_t> deadline_{0}; // a coarse_time
    };

    explicit deadline_service(boost::asio::execution_context& context);

    // What is called for an entry whose deadline has passed (its deadline is never from then
    // on): on the service's timer, on any thread, with the service's lock held. It hands the
    // work on; it neither does it there nor calls the service.
    using expiry_handler = void (*)(entry& e);

    // `resolution`: how often the deadlines are looked at from now on; `expired`: the handler of
    // every entry (all entries of a service are of one kind, so it costs them no pointer each).
    void add(entry& e, clock::duration resolution, expiry_handler expired);
    void remove(entry& e);
    // Calls `visit` for every entry, with the service's lock held (it hands the work on, as an
    // expiry handler does); and the number of entries.
    void for_each(expiry_handler visit);
    std::size_t size() const { return size_.load(std::memory_order_relaxed); }
    // Keeps `owner` alive until the entry's deadline has passed (it is let go once the expiry
    // handler has run): for an entry that, for a while, waits for nothing but its deadline.
    void hold(entry& e, std::shared_ptr<void> owner);
    // Lets go of what hold() keeps, before the deadline (nothing when nothing is held). The owner
    // must not be let go here for the last time: its caller holds it too.
    void release(entry& e);

    // Calls `act` for at most `count` of the entries that `rank` accepts, those it ranks lowest
    // first; both with the service's lock held, as an expiry handler. Returns how many.
    using ranker = bool (*)(entry const& e, coarse_time now, std::uint64_t& rank);
    std::size_t lowest(std::size_t count, ranker rank, expiry_handler act);

    // Called on the timer's thread once no entry has been added for idle_delay after the last
    // one left (for example to give memory back to the system).
    void when_idle(std::function<void()> callback);
    static constexpr std::chrono::seconds idle_delay{1};
    // Called, on the thread that removes it, each time the last entry leaves (none: nothing).
    void when_empty(std::function<void()> callback);
    // Called once, on the thread that removes an entry, when fewer than `count` entries are left
    // (at once, on this thread, when there are fewer already); a later call replaces it.
    void when_fewer(std::size_t count, std::function<void()> callback);

private:
    void shutdown() override;
    void arm();
    void arm_idle_check();
    void on_tick(boost::system::error_code ec);

    std::mutex mutex_;
    entry head_; // the list of entries is circular through head_
    clock::duration resolution_ = std::chrono::milliseconds(500);
    expiry_handler expired_ = nullptr;
    std::function<void()> when_idle_;
    std::function<void()> when_empty_;
    std::function<void()> when_fewer_;
    std::size_t fewer_than_ = 0;
    std::optional<boost::asio::steady_timer> timer_;
    std::atomic<std::size_t> size_{0};
    std::unordered_map<entry const*, std::shared_ptr<void>> held_;
    bool armed_ = false;
    bool idle_check_ = false; // the timer runs once more to see whether it is still idle
    bool shut_down_ = false;
};
