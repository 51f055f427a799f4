// What the server tells its operator, on standard error, one line each; and the diagnostic sink
// of process control, which keeps silent.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

// The diagnostic sink of process control. The program's own one keeps silent; a test may link
// one of its own instead (it is alone in its object file, WriteOutput.cpp).
void WriteOutput(int level, const char* format, ...);

// Writes `line` and a line end to standard error, as one piece.
void write_line(std::string_view line);

// A message to the operator: an error ("error: " before it), a warning ("warning: "), or news.
enum class log_level { error, warning, notice };
void log_line(log_level level, std::string_view text);

// At most `burst` reports in a window of `window`; what is left out is counted, and said in one
// line before the first report of a later window. Shared by threads.
class report_limit {
public:
    report_limit(unsigned burst, std::chrono::steady_clock::duration window)
        : burst_(burst), window_(window) {}

    // Whether a report may be written now; `left_out` is then the number left out before it.
    bool admit(std::uint64_t& left_out);
    // A fresh window, nothing left out (for tests).
    void reset();

private:
    unsigned const burst_;
    std::chrono::steady_clock::duration const window_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    unsigned in_window_ = 0;
    std::uint64_t left_out_ = 0;
};

// Writes "what: message" as one line: a failure of the server itself (its listening socket),
// always reported.
void fail(boost::system::error_code ec, char const* what);
void fail(char const* what, char const* message);

// The same for a failure of one connection, which any client can cause: at most five lines in
// ten seconds, the rest counted and said in one line ("connection reports left out: N") before
// the next one written.
void fail_limited(boost::system::error_code ec, char const* what);
void fail_limited(char const* what, char const* message);
// The limit those reports share.
report_limit& connection_reports();
