// A log file written by a thread of its own: lines are handed over in memory and never wait
// for the disk. What waits is written at least once a second and when the file is closed; a
// disk that is full or gone loses lines (counted and reported), never the caller's time.
// SIGHUP makes every log file open its path again, as logrotate's postrotate expects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class log_file {
public:
    // Opens `path` for appending, made if missing ("-": standard error). Null, with the
    // system's text in `error`, when it can't be opened or no thread can be started.
    static std::unique_ptr<log_file> open(std::string const& path, std::string& error);
    // Writes what waits, then ends the thread.
    ~log_file();
    log_file(log_file const&) = delete;
    log_file& operator=(log_file const&) = delete;

    // Hands a line over (the line end is added). Beyond `max_waiting` bytes waiting, the line
    // is dropped and counted.
    void write(std::string_view line);
    std::string const& path() const { return path_; }
    // Lines dropped so far: the buffer was full or the write failed.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    static constexpr std::size_t max_waiting = 1 << 20;

private:
    log_file(std::string path, int fd);
    void run();
    void write_out(std::string& text);
    void reopen();

    std::string const path_;
    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string waiting_;
    bool stopping_ = false;
    std::mutex write_mutex_; // one writer of the file at a time (the thread, or flush)
    std::uint64_t reopens_seen_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
    std::thread thread_;
};

// Makes SIGHUP ask every log file to open its path again (within a second), instead of ending
// the process. Only a counter is touched in the handler; system calls it cuts are restarted.
void reopen_logs_on_hangup();
// What SIGHUP does, for tests and for callers that learn of a rotation otherwise.
void request_log_reopen();
