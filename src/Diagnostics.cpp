/*
 * Writes single operator lines to standard error and keeps the report limiter's window; reports
 * refused by admit are counted and handed to the next admitted report.
 */
#include "Diagnostics.h"

#include <iostream>
#include <string>

void write_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::cerr << text << std::flush;
}

bool report_limit::admit(std::uint64_t& left_out) {
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty window restarts at now, so the window begins with its first admitted report rather
    // than running on from an idle stretch.
    if (in_window_ == 0 || now - window_start_ >= window_) {
        window_start_ = now;
        in_window_ = 0;
    }
    if (in_window_ >= burst_) {
        ++left_out_;
        return false;
    }
    ++in_window_;
    left_out = left_out_;
    left_out_ = 0;
    return true;
}

void report_limit::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    in_window_ = 0;
    left_out_ = 0;
}
