/*
 * Writes the operator's messages to standard error, one line at a time, and limits how often
 * connection failures are reported. `fail` writes what failed and why; `fail_limited` first asks
 * one shared limiter, which admits five reports per ten seconds and counts the ones it leaves out
 * so the next admitted report can say how many there were.
 */
#include "Log.h"

#include <iostream>
#include <string>

// The text and its newline are put into one string, so they go to the stream in a single
// insertion, followed by a flush.
void write_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::cerr << text << std::flush;
}

void log_line(log_level level, std::string_view text) {
    switch (level) {
    case log_level::error:
        return write_line("error: " + std::string(text));
    case log_level::warning:
        return write_line("warning: " + std::string(text));
    case log_level::notice:
        return write_line(text);
    }
}

bool report_limit::admit(std::uint64_t& left_out) {
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // A new window starts when the old one has run out or holds nothing yet. With 5 in 10 s, a
    // sixth report four seconds after the first is left out and counted.
    if (in_window_ == 0 || now - window_start_ >= window_) {
        window_start_ = now;
        in_window_ = 0;
    }
    if (in_window_ >= burst_) {
        ++left_out_;
        return false;
    }
    ++in_window_;
    // The count goes to the caller and is reset here, so each left-out report is announced only
    // once.
    left_out = left_out_;
    left_out_ = 0;
    return true;
}

void report_limit::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    in_window_ = 0;
    left_out_ = 0;
}

void fail(boost::system::error_code ec, char const* what) {
    fail(what, ec.message().c_str());
}

void fail(char const* what, char const* message) {
    write_line(std::string(what) + ": " + message);
}

report_limit& connection_reports() {
    // Five reports in ten seconds: a misbehaving client is seen, a crowd of them can't fill a
    // small log partition.
    static report_limit limit(5, std::chrono::seconds(10));
    return limit;
}

void fail_limited(boost::system::error_code ec, char const* what) {
    fail_limited(what, ec.message().c_str());
}

void fail_limited(char const* what, char const* message) {
    std::uint64_t left_out = 0;
    if (!connection_reports().admit(left_out))
        return;
    if (left_out > 0)
        write_line("connection reports left out: " + std::to_string(left_out));
    fail(what, message);
}
