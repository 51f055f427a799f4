#include "LogFile.h"

#include "Log.h"
#include "SignalFreeThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Bumped by SIGHUP; each log file reopens when it sees a new value.
std::atomic<std::uint64_t> g_reopens{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "touched in a signal handler");

void on_hangup(int) {
    g_reopens.fetch_add(1, std::memory_order_relaxed);
}

// The file is opened without blocking: a FIFO with no reader is refused instead of holding the
// caller, and a pipe that takes nothing makes a write come back instead of wait.
int open_path(std::string const& path) {
    if (path == "-")
        return STDERR_FILENO;
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0644);
}

std::uint64_t lines_in(std::string_view text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// The wall-clock time of a moment of the steady clock, as the loss reports say it.
std::string clock_time(clock_type::time_point t) {
    auto const ago = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - t);
    std::time_t const when = std::time(nullptr) - ago.count();
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

} // namespace

struct log_file::state {
    explicit state(std::string p, int f)
        : path(std::move(p)), fd(f), reopens_seen(g_reopens.load()) {}
    ~state() {
        if (fd > STDERR_FILENO)
            ::close(fd);
    }

    std::string const path;
    int fd;
    std::uint64_t reopens_seen;

    std::mutex mutex; // guards what follows
    std::condition_variable wake;
    std::string waiting;
    bool stopping = false;
    bool abandoned = false; // the close has stopped waiting: no more waits for the file
    bool done = false;      // the writer has ended
    std::condition_variable ended;
    std::size_t in_flight = 0; // lines the writer holds, being written
    // Losses not told yet, since when and why; when the next report may be written.
    std::uint64_t untold = 0;
    clock_type::time_point untold_since;
    std::string untold_why;
    clock_type::time_point next_report{};
    std::uint64_t lost_total = 0;
    bool mid_line = false; // the last write stopped inside a record (writer only)

    // Under `mutex`.
    void count_lost(std::uint64_t lines, char const* why) {
        if (lines == 0)
            return;
        if (untold == 0) {
            untold_since = clock_type::now();
            untold_why = why;
        } else if (untold_why != why) {
            untold_why = "the writer fell behind, and writing failed";
        }
        untold += lines;
        lost_total += lines;
    }

    // Tells what was lost, when a report is due (`now_or_never`: at the close, whatever is due).
    // Takes `mutex`.
    void report_losses(bool now_or_never = false) {
        std::uint64_t lines = 0;
        std::string since, why;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto const now = clock_type::now();
            if (untold == 0 || (now < next_report && !now_or_never))
                return;
            lines = std::exchange(untold, 0);
            since = clock_time(untold_since);
            why = untold_why;
            next_report = now + report_every;
        }
        log_line(log_level::warning, "log " + path + ": " + std::to_string(lines) + " line" +
                                         (lines == 1 ? "" : "s") + " lost since " + since + " (" +
                                         why + ")");
    }

    void run();
    void reopen();
    void write_out(std::string& text);
    bool wait_writable();
};

void request_log_reopen() {
    g_reopens.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t hangups() {
    return g_reopens.load(std::memory_order_relaxed);
}

void reopen_logs_on_hangup() {
    struct sigaction action {};
    action.sa_handler = on_hangup;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGHUP, &action, nullptr) != 0)
        log_line(log_level::warning, std::string("SIGHUP: ") + std::strerror(errno));
}

std::unique_ptr<log_file> log_file::open(std::string const& path, std::string& error) {
    int const fd = open_path(path);
    if (fd < 0) {
        error = errno == ENXIO ? "a FIFO that nobody reads" : std::strerror(errno);
        return nullptr;
    }
    auto shared = std::make_shared<state>(path, fd);
    try {
        // The writer holds the state: it may outlive the file (a close that stopped waiting).
        std::thread writer = start_signal_free_thread([shared] { shared->run(); });
        writer.detach();
    } catch (std::system_error const& e) {
        error = e.what();
        return nullptr;
    }
    return std::unique_ptr<log_file>(new log_file(path, std::move(shared)));
}

log_file::log_file(std::string path, std::shared_ptr<state> shared)
    : path_(std::move(path)), state_(std::move(shared)) {}

log_file::~log_file() {
    std::uint64_t left = 0;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_one();
        if (state_->ended.wait_for(lock, close_wait, [this] { return state_->done; }))
            return;
        state_->abandoned = true;
        left = lines_in(state_->waiting) + state_->in_flight;
    }
    state_->report_losses(true);
    log_line(log_level::warning, "log " + path_ + ": the file takes nothing; " +
                                     std::to_string(left) + " line" + (left == 1 ? "" : "s") +
                                     " left unwritten");
}

void log_file::write(std::string_view line) {
    bool wake = false, report = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->waiting.size() + line.size() + 1 > max_waiting) {
            state_->count_lost(1, "the writer fell behind");
            // The writer may be stuck in a write that never returns: the caller tells.
            report = clock_type::now() >= state_->next_report;
        } else {
            state_->waiting.append(line);
            state_->waiting.push_back('\n');
            wake = state_->waiting.size() >= max_waiting / 4;
        }
    }
    if (wake)
        state_->wake.notify_one();
    if (report)
        state_->report_losses();
}

std::uint64_t log_file::lost() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lost_total;
}

// Every second, or sooner when a quarter of the buffer waits: reopen if asked, write, tell what
// was lost.
void log_file::state::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait_for(lock, std::chrono::seconds(1),
                      [this] { return stopping || waiting.size() >= max_waiting / 4; });
        bool const last = stopping;
        std::string text;
        text.swap(waiting);
        in_flight = lines_in(text);
        lock.unlock();
        if (g_reopens.load(std::memory_order_relaxed) != reopens_seen)
            reopen();
        write_out(text);
        report_losses(last);
        lock.lock();
        in_flight = 0;
        if (last || abandoned) {
            done = true;
            ended.notify_all();
            return;
        }
    }
}

void log_file::state::reopen() {
    reopens_seen = g_reopens.load(std::memory_order_relaxed);
    if (fd == STDERR_FILENO)
        return;
    int const next = open_path(path);
    if (next < 0) {
        // The old file stays: lines go on reaching it rather than nowhere.
        log_line(log_level::warning, "log " + path + ": " + std::strerror(errno));
        return;
    }
    ::close(fd);
    fd = next;
    mid_line = false;
}

// Waits for the file to take more, a fifth of a second at a time, until the close stops
// waiting for it. False: give up.
bool log_file::state::wait_writable() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (abandoned)
                return false;
        }
        pollfd p{fd, POLLOUT, 0};
        int const n = ::poll(&p, 1, 200);
        if (n > 0)
            return (p.revents & (POLLERR | POLLNVAL)) == 0;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

void log_file::state::write_out(std::string& text) {
    if (text.empty())
        return;
    // A record that a failed write cut off is ended first, so the next begins a line.
    if (mid_line)
        text.insert(text.begin(), '\n');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable())
            continue;
        // A full or failing disk, or a file that takes nothing: the rest is lost, its lines
        // counted (the one cut off among them), the loss told.
        char const* why = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)
                              ? "the file takes nothing"
                          : n < 0 ? std::strerror(errno)
                                  : std::strerror(EIO);
        std::lock_guard<std::mutex> lock(mutex);
        // Once the close has given up on the file, it has told these as left unwritten.
        if (!abandoned)
            count_lost(lines_in(std::string_view(text).substr(done)), why);
        break;
    }
    if (done > 0)
        mid_line = text[done - 1] != '\n';
    text.clear();
}
