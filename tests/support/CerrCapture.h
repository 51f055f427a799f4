// std::cerr captured while the capture lives, safe to write from other threads (the I/O thread,
// a log's writer) while a test reads it.
#pragma once

#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

class CerrCapture : public std::stringbuf {
public:
    CerrCapture() : old_(std::cerr.rdbuf(this)) {}
    ~CerrCapture() override { std::cerr.rdbuf(old_); }
    std::string Text() {
        std::lock_guard<std::recursive_mutex> lock(m_);
        return str();
    }
    // Waits (at most 5 s) until the text appears.
    bool WaitFor(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (Text().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::recursive_mutex> lock(m_);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        std::lock_guard<std::recursive_mutex> lock(m_);
        return std::stringbuf::overflow(c);
    }

private:
    std::recursive_mutex m_;
    std::streambuf* old_;
};

} // namespace testsupport
