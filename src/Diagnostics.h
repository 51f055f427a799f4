// What the server tells its operator on standard error, one line each, and the limit on the
// reports that any client can cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

// Writes `line` and a line end to standard error, as one piece.
void write_line(std::string_view line);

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
