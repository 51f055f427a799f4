// A command as the HTTP side hands it on and gets it back. Who carries commands out is given to
// the site by the server's start: a handler that takes the body and a completion. So the HTTP
// side never waits for the link: the connection reads, writes and closes as usual while its
// command waits for its turn.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>


// What a command was answered with.
struct command_result {
    enum class kind {
        reply,       // `bytes` (none: the empty reply)
        unavailable, // not carried out now (busy, waited too long, stopping): 503, `text` says why
        failed,      // carrying it out failed: the connection ends without an answer; `text`
    };
    kind what = kind::reply;
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::int32_t status = 0; // the runtime's status of an exchange
    std::string text;
    // For the access log: the command's kind ("session", "exchange", "address", "other") and
    // its payload's bytes, as who carried it out tells them.
    char const* command = nullptr;
    std::size_t payload = 0;
};

// The connection's side of a command that has been handed on.
class command_waiter {
public:
    virtual ~command_waiter() = default;
    // The command's turn has come: true when its connection still wants it (from then on it
    // can't give it up); false: it is dropped and `finish` is never called.
    virtual bool begin() = 0;
    // Called once with the result, on any thread: at once when the command needs no turn.
    virtual void finish(command_result result) = 0;
};

// Carries a command out, now or later from another thread, and tells its waiter.
using command_handler =
    std::function<void(std::string_view body, std::shared_ptr<command_waiter> waiter)>;

// A command request as handle_request queues it: the body and what its reply copies.
struct command_request {
    std::string body;
    unsigned version = 11;
    bool keep_alive = true;
};

// The reply to a command: HTTP/1.1 200 of type `type`, without a length (the reply ends with the
// connection), with the bytes as its body; its keep-alive setting copied from the request.
boost::beast::http::response<boost::beast::http::buffer_body>
command_reply(command_result const& result, std::string const& type, bool keep_alive);
