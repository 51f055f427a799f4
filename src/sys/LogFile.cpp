#include "LogFile.h"

#include "Log.h"
#include "SignalFreeThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Bumped by SIGHUP; each log file reopens when it sees a new value.
std::atomic<std::uint64_t> g_reopens{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "touched in a signal handler");

void on_hangup(int) {
    g_reopens.fetch_add(1, std::memory_order_relaxed);
}

int open_path(std::string const& path) {
    if (path == "-")
        return STDERR_FILENO;
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
}

// Lost lines are told at most once a minute.
report_limit& loss_reports() {
    static report_limit limit(1, std::chrono::minutes(1));
    return limit;
}

} // namespace

void request_log_reopen() {
    g_reopens.fetch_add(1, std::memory_order_relaxed);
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
        error = std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<log_file> file(new log_file(path, fd));
    try {
        file->thread_ = start_signal_free_thread([raw = file.get()] { raw->run(); });
    } catch (std::system_error const& e) {
        error = e.what();
        file.reset();
    }
    return file;
}

log_file::log_file(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), reopens_seen_(g_reopens.load()) {}

log_file::~log_file() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    if (fd_ > STDERR_FILENO)
        ::close(fd_);
}

void log_file::write(std::string_view line) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.size() + line.size() + 1 > max_waiting) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        waiting_.append(line);
        waiting_.push_back('\n');
        wake = waiting_.size() >= max_waiting / 4;
    }
    if (wake)
        wake_.notify_one();
}

// Every second, or sooner when a quarter of the buffer waits: reopen if asked, write.
void log_file::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, std::chrono::seconds(1),
                       [this] { return stopping_ || waiting_.size() >= max_waiting / 4; });
        bool const last = stopping_;
        std::string text;
        text.swap(waiting_);
        lock.unlock();
        if (g_reopens.load(std::memory_order_relaxed) != reopens_seen_)
            reopen();
        write_out(text);
        if (last)
            return;
        lock.lock();
    }
}

void log_file::reopen() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    reopens_seen_ = g_reopens.load(std::memory_order_relaxed);
    if (fd_ == STDERR_FILENO)
        return;
    int const fd = open_path(path_);
    if (fd < 0) {
        // The old file stays: lines go on reaching it rather than nowhere.
        log_line(log_level::warning, "log " + path_ + ": " + std::strerror(errno));
        return;
    }
    ::close(fd_);
    fd_ = fd;
}

void log_file::write_out(std::string& text) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full or failing disk: the rest is lost, the lines counted, the loss told.
        auto const lines = static_cast<std::uint64_t>(
            std::count(text.begin() + static_cast<std::ptrdiff_t>(done), text.end(), '\n'));
        dropped_.fetch_add(lines, std::memory_order_relaxed);
        std::uint64_t left_out = 0;
        if (loss_reports().admit(left_out))
            log_line(log_level::warning, "log " + path_ + ": " + std::to_string(lines) +
                                             " lines lost: " + std::strerror(n < 0 ? errno : EIO));
        break;
    }
    text.clear();
}
