// A log file written by a thread of its own: lines are handed over in memory and never wait
// for the disk. What waits is written at least once a second and when the file is closed.
// Nothing is lost without a word: lines dropped because the writer is behind, or lost to a
// failed write, are counted and told on standard error (how many, since when) at once and then
// at most once a minute; a record cut off by a failed write is followed by a line end, so the
// next one begins on a line of its own. The file is written without blocking where the system
// allows it (a pipe, a FIFO), and closing it waits at most `close_wait` for the writer, then
// says how many lines it leaves unwritten. SIGHUP makes every log file open its path again, as
// logrotate's postrotate expects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class log_file {
public:
    // Opens `path` for appending, made if missing ("-": standard error). Null, with the
    // system's text in `error`, when it can't be opened or no thread can be started.
    static std::unique_ptr<log_file> open(std::string const& path, std::string& error);
    // Writes what waits, waiting at most close_wait for the file.
    ~log_file();
    log_file(log_file const&) = delete;
    log_file& operator=(log_file const&) = delete;

    // Hands a line over (the line end is added). Beyond `max_waiting` bytes waiting, the line
    // is dropped and counted.
    void write(std::string_view line);
    std::string const& path() const { return path_; }
    // Lines lost so far: dropped while the writer was behind, or lost to a failed write.
    std::uint64_t lost() const;

    static constexpr std::size_t max_waiting = 1 << 20;
    // The longest a close waits for the file; then the writer is left behind.
    static constexpr std::chrono::seconds close_wait{2};
    // Losses are told at once, then at most this often.
    static constexpr std::chrono::seconds report_every{60};

    struct state; // shared by the file and its writer, which may outlive it

private:
    log_file(std::string path, std::shared_ptr<state> shared);

    std::string const path_;
    std::shared_ptr<state> state_;
};

// Makes SIGHUP ask every log file to open its path again (within a second), instead of ending
// the process. Only a counter is touched in the handler; system calls it cuts are restarted.
void reopen_logs_on_hangup();
// What SIGHUP does, for tests and for callers that learn of a rotation otherwise.
void request_log_reopen();
// How many times SIGHUP (or request_log_reopen) came so far: others who read files again on it
// look for a change.
std::uint64_t hangups();
