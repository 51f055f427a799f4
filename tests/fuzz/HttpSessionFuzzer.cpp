// A session over a connected socket pair, fed fuzzed bytes in fuzzed chunks, with pipelining and
// the client's half-close. Checked: no crash, the session ends within a bound, and what the
// client receives is a sequence of well-formed responses, one for each request until the one
// whose response ends the connection.
//
// Input: byte 0 seeds the chunk sizes, byte 1 picks the client's manner (below), the rest is
// what the client sends, with repeats spelt out (fuzzsupport::ExpandRepeats). What the server
// should answer is read from the whole stream at once by the same request reader: the session,
// fed in pieces, must come to the same verdicts.
#include "DocumentTree.h"
#include "EchoCommands.h"
#include "FuzzCheck.h"
#include "HttpRequestReader.h"
#include "HttpSession.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <csignal>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The client's manner, from byte 1.
struct Manner {
    size_t maxChunk; // bits 0-1: 1, 7, 100 or 5000 bytes at most per send
    bool waitIdle;   // bit 2: half-close only once the server has nothing left to do
    bool closeEarly; // bits 3 and 4: close the whole socket right after sending (no reading)
    bool slowReader; // bit 5: read 16 KiB every fourth turn, so the server's writes back up
    bool stall;      // bits 6 and 7: a read limit of 10 ms, and the client pauses halfway
    explicit Manner(uint8_t b)
        : maxChunk(std::array<size_t, 4>{1, 7, 100, 5000}[b & 3]), waitIdle(b & 4),
          closeEarly((b & 0x18) == 0x18), slowReader(b & 0x20), stall((b & 0xC0) == 0xC0) {}
};

// The document tree, answering to "plc" (and IP addresses, localhost): the seeds' other names
// are refused. With `stall`, short limits for waiting and lingering, so that a stalling client
// sees them run out. The write limit stays: a slow reader may rightly be cut off after it, since
// a Unix socket wakes its writer only once the reader has taken three quarters of what was
// queued.
std::shared_ptr<http_site const> const& Site(bool stall = false) {
    auto const make = [](bool shortOnes) {
        http_limits limits;
        if (shortOnes) {
            limits.read = std::chrono::milliseconds(10);
            limits.linger_idle = std::chrono::milliseconds(10);
            limits.linger_total = std::chrono::milliseconds(20);
        }
        // Commands answered at once with their bodies.
        return std::make_shared<http_site const>(
            fuzzsupport::Tree().root, allowed_hosts("plc", ""),
            http_commands{"/Velmora", "application/octet-stream", fuzzsupport::EchoCommands()},
            limits);
    };
    static auto const site = make(false), stalling = make(true);
    return stall ? stalling : site;
}

// What one response must be: to a request of this method, and for a refusal its status.
struct Expected {
    http::verb method;
    unsigned refusal = 0; // 400, 413, 414, 421, 431 or 501: the connection ends after it
};

// The responses the stream asks for: one per request, up to the first that is refused (then
// the refusal), malformed (a 400) or over a limit (413, 414, 431), unfinished or asking for an
// upgrade.
std::vector<Expected> ResponsesFor(std::string_view stream) {
    std::vector<Expected> expected;
    request_reader reader(&Site()->hosts);
    reader.start();
    beast::error_code ec;
    auto state = reader.take(stream.data(), stream.size(), ec);
    for (;;) {
        if (ec) {
            auto const limit = limit_status(ec, reader.request_line_read());
            if (is_malformed_request(ec))
                expected.push_back({reader.get().method(), 400});
            else if (limit != http::status::ok)
                expected.push_back({reader.get().method(), static_cast<unsigned>(limit)});
            return expected;
        }
        if (state == request_reader::state::refused) {
            expected.push_back(
                {reader.get().method(), static_cast<unsigned>(reader.refusal_status())});
            return expected;
        }
        if (state != request_reader::state::done || beast::websocket::is_upgrade(reader.get()))
            return expected;
        expected.push_back({reader.get().method()});
        reader.start();
        state = reader.parse_kept(ec);
    }
}

// Splits the received bytes into responses; each must be well-formed and complete.
void CheckResponses(std::string_view received, std::vector<Expected> const& requests) {
    net::const_buffer rest(received.data(), received.size());
    size_t index = 0;
    bool closed = false;
    while (rest.size() > 0) {
        FUZZ_CHECK(!closed, "bytes after a response that ends the connection");
        FUZZ_CHECK(index < requests.size(), "response %zu without a request (%zu requests)", index,
                   requests.size());
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.skip(requests[index].method == http::verb::head);
        beast::error_code ec;
        while (rest.size() > 0 && !parser.is_done()) {
            auto const used = parser.put(rest, ec);
            rest += used;
            if (ec == http::error::need_more && rest.size() > 0)
                continue;
            if (ec && ec != http::error::need_more)
                break;
            if (used == 0)
                break;
        }
        if (!parser.is_done() && !ec) {
            // A response without a length ends with the connection.
            parser.put_eof(ec);
        }
        FUZZ_CHECK(!ec && parser.is_done(), "response %zu malformed or cut off: %s", index,
                   ec.message().c_str());
        closed = parser.get().need_eof();
        if (auto const refusal = requests[index].refusal) {
            FUZZ_CHECK(parser.get().result_int() == refusal, "response %zu: %u, not the refusal %u",
                       index, parser.get().result_int(), refusal);
            FUZZ_CHECK(closed, "refusal %zu keeps the connection", index);
        }
        ++index;
    }
    // Every request is answered until a response ends the connection.
    if (!closed)
        FUZZ_CHECK(index == requests.size(), "%zu responses to %zu requests", index,
                   requests.size());
}

// The sessions of stalling clients run on an I/O context of their own: its deadline timer then
// ticks at the short limits' pace from the start, not at the pace that the long limits set.
net::io_context& Io(bool shortLimits) {
    static net::io_context ioc, shortIoc;
    return shortLimits ? shortIoc : ioc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN); // as the program does
    fuzzsupport::Tree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 2)
        return 0;
    uint32_t chunkSeed = data[0] * 2654435761u + 1;
    Manner const manner(data[1]);
    std::string const expanded = fuzzsupport::ExpandRepeats(
        std::string_view(reinterpret_cast<char const*>(data) + 2, size - 2));
    std::string_view const stream(expanded);
    // A long stream goes out in larger pieces, so that it takes a bounded number of turns.
    size_t const maxChunk = std::max(manner.maxChunk, stream.size() / 4096);

    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
               "socketpair");
    int const client = fds[1];
    auto& ioc = Io(manner.stall);
    std::weak_ptr<http_session> alive;
    {
        http_session::socket_type socket(net::io_context::strand{ioc});
        beast::error_code ec;
        socket.assign(tcp::v4(), fds[0], ec);
        FUZZ_CHECK(!ec, "assign: %s", ec.message().c_str());
        auto session = std::make_shared<http_session>(std::move(socket), Site(manner.stall));
        alive = session;
        session->run();
    }

    using clock = std::chrono::steady_clock;
    auto const deadline = clock::now() + std::chrono::seconds(10);
    // A stalling client stops halfway until the server has closed (its read limit has run out)
    // or 60 ms have passed.
    size_t const stallAt = manner.stall ? stream.size() / 2 : stream.size();
    std::optional<clock::time_point> stalledUntil;
    std::string received;
    size_t sent = 0;
    bool halfClosed = false, clientClosed = false, peerEnded = false;
    char buffer[65536];
    unsigned turn = 0;
    while (!alive.expired() || (!peerEnded && !clientClosed)) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
                   "the session still runs after 10 s (%zu of %zu bytes sent, %zu received)", sent,
                   stream.size(), received.size());
        ioc.restart();
        size_t progress = ioc.poll();
        if (sent == stallAt && stallAt < stream.size() && !stalledUntil)
            stalledUntil = clock::now() + std::chrono::milliseconds(60);
        bool const stalled = stalledUntil && !peerEnded && clock::now() < *stalledUntil;
        if (!clientClosed && sent < stream.size() && !stalled) {
            chunkSeed = chunkSeed * 1103515245u + 12345u;
            size_t const end = sent < stallAt ? stallAt : stream.size();
            size_t const want = std::min(end - sent, 1 + (chunkSeed >> 8) % maxChunk);
            ssize_t const n = send(client, stream.data() + sent, want, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                ++progress;
            }
        }
        ++turn;
        if (!clientClosed && !peerEnded && (!manner.slowReader || turn % 4 == 0)) {
            ssize_t const n = recv(client, buffer, manner.slowReader ? 16384 : sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
                ++progress;
            } else if (n == 0) {
                peerEnded = true;
                ++progress;
            }
        }
        if (sent == stream.size() && !halfClosed && !clientClosed) {
            if (manner.closeEarly) {
                close(client);
                clientClosed = true;
            } else if (!manner.waitIdle || progress == 0) {
                shutdown(client, SHUT_WR);
                halfClosed = true;
            }
        }
        if (progress == 0)
            ioc.run_one_for(std::chrono::milliseconds(1));
    }
    if (!clientClosed)
        close(client);
    // A client that closed without reading may have cut off what the server wrote. The server
    // has read no more than was sent.
    if (!manner.closeEarly)
        CheckResponses(received, ResponsesFor(stream.substr(0, sent)));
    return 0;
}
