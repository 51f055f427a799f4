// The access log: one line per request that was routed, whatever ended its connection, in the
// "combined" format that log tools read, then the milliseconds it took, then "https" for one that
// came over TLS; for a command also its kind, the payload's bytes and the runtime's status ("-"
// when the runtime was not reached).
// Lines go to a log file whose thread writes them, off the connections' path.
#pragma once

#include "LogFile.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

// What is kept of a request for its line, from when it was read until its response is out.
struct access_record {
    std::chrono::steady_clock::time_point start;
    std::time_t when = 0;
    std::string client;  // the peer's address
    std::string request; // the request line ("GET /x HTTP/1.1"), "-" when there is none
    std::string referer; // "-" when none
    std::string agent;   // "-" when none
    bool tls = false;    // it came over TLS
    // Of the response: its status and the bytes of its body, as they are to go out; once the
    // connection has ended, as they went out (status_gone when none of it did).
    unsigned status = 0;
    std::uint64_t bytes = 0;
    // While it goes out: the bytes of its header, and of it all that went out so far.
    std::uint64_t head_bytes = 0;
    std::uint64_t sent = 0;
    // Of a command: its kind ("session", "exchange", "address", "other"), the payload's
    // bytes and, when the runtime was reached, the runtime's status.
    char const* command = nullptr;
    std::size_t payload = 0;
    bool runtime_reached = false;
    std::int32_t runtime_status = 0;
    // Why a command was not carried out ("busy", "displaced", "expired", "stopping", "failed").
    char const* outcome = nullptr;

    // The status of a request whose connection ended before any byte of its response went out
    // (the client went, or stopped reading).
    static constexpr unsigned status_gone = 499;
    // The response was cut off: what went out of it is what its line says.
    void cut_off() {
        if (sent == 0) {
            status = status_gone;
            bytes = 0;
        } else {
            bytes = std::min(bytes, sent > head_bytes ? sent - head_bytes : 0);
        }
    }
};

// The text as the combined format quotes it: '"', '\' and bytes outside printable ASCII as
// "\xHH", at most `limit` bytes of it; "-" for an empty one.
std::string log_quoted(boost::beast::string_view text, std::size_t limit = 2048);

// The line of a finished response, `done` being when its last byte went out.
std::string access_line(access_record const& r, std::chrono::steady_clock::time_point done);

class access_log {
public:
    explicit access_log(std::unique_ptr<log_file> file) : file_(std::move(file)) {}
    void write(access_record const& r) const;
    log_file& file() const { return *file_; }

private:
    std::unique_ptr<log_file> file_;
};

// A record of a request read (its method, target and version may be missing: "-").
template <class Header>
std::unique_ptr<access_record> make_access_record(Header const& h, std::string client) {
    namespace http = boost::beast::http;
    auto r = std::make_unique<access_record>();
    r->start = std::chrono::steady_clock::now();
    r->when = std::time(nullptr);
    r->client = std::move(client);
    if (h.target().empty()) {
        r->request = "-";
    } else {
        r->request = log_quoted(h.method_string(), 64) + " " + log_quoted(h.target()) + " HTTP/" +
                     std::to_string(h.version() / 10) + "." + std::to_string(h.version() % 10);
    }
    r->referer = log_quoted(h[http::field::referer]);
    r->agent = log_quoted(h[http::field::user_agent]);
    return r;
}
