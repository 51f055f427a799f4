// Fuzzed bytes (repeats spelt out) cut into requests by the server's request reader; every
// request is routed by handle_request against a small document root, commands answered with
// their bodies. The reader must never throw, whatever it is fed. Checked: one
// response per request; HEAD responses carry no body; no response carries a file from outside the
// root; a command reply's body lies in its own bytes; refusal texts quote the request only escaped.
#include "DocumentTree.h"
#include "EchoCommands.h"
#include "FuzzCheck.h"
#include "HttpRefusal.h"
#include "HttpRequestReader.h"
#include "HttpRouting.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstring>
#include <string_view>
#include <unistd.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using fuzzsupport::kOutsideMarker;

namespace {

// The text quoted into a refusal: & < > " ' only as the character references that stand for them.
bool IsEscaped(std::string_view s) {
    static constexpr std::string_view refs[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
    for (size_t i = 0; i < s.size(); ++i) {
        char const c = s[i];
        if (c == '<' || c == '>' || c == '"' || c == '\'')
            return false;
        if (c == '&') {
            bool known = false;
            for (auto ref : refs)
                known = known || s.substr(i, ref.size()) == ref;
            if (!known)
                return false;
        }
    }
    return true;
}

// A refusal's body: a fixed text, or a fixed frame around an escaped quote.
bool QuotesSafely(std::string_view body) {
    static constexpr std::pair<std::string_view, std::string_view> frames[] = {
        {"The resource '", "' was not found."},
        {"An error occurred: '", "'"},
        {"Moved to '", "'."},
    };
    for (auto [open, close] : frames) {
        if (body.size() >= open.size() + close.size() && body.substr(0, open.size()) == open &&
            body.substr(body.size() - close.size()) == close)
            return IsEscaped(body.substr(open.size(), body.size() - open.size() - close.size()));
    }
    return IsEscaped(body);
}

template <class Message> std::string Serialise(Message& msg) {
    http::serializer<false, typename Message::body_type, typename Message::fields_type> sr{msg};
    std::string out;
    beast::error_code ec;
    while (!ec && !sr.is_done()) {
        sr.next(ec, [&](beast::error_code&, auto const& buffers) {
            std::size_t n = 0;
            for (auto const b : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<char const*>(b.data()), b.size());
                n += b.size();
            }
            sr.consume(n);
        });
    }
    FUZZ_CHECK(!ec, "serialising: %s", ec.message().c_str());
    return out;
}

// What a request expects of its one response.
struct Sink {
    http::verb method;
    bool command;      // POST under the service prefix
    bool quotesMarker; // the request itself holds the marker text, which a reply may quote
    int responses = 0;

    template <class Fields> void Common(http::response_header<Fields> const& h) {
        ++responses;
        FUZZ_CHECK(responses == 1, "a second response to one request");
        FUZZ_CHECK(h.find(http::field::content_type) != h.end(), "no Content-Type");
    }

    // Refusals and failures.
    template <class Fields>
    void operator()(http::response<http::string_body, Fields>&& res,
                    std::unique_ptr<char[]> = nullptr) {
        Common(res.base());
        auto const status = res.result_int();
        FUZZ_CHECK(status == 301 || status == 400 || status == 403 || status == 404 ||
                       status == 416 || status == 500,
                   "text response with status %u", status);
        FUZZ_CHECK(status != 403 || command, "403 outside the command channel");
        FUZZ_CHECK(status != 416 || method == http::verb::get, "416 to a %s",
                   std::string(http::to_string(method)).c_str());
        FUZZ_CHECK((status == 416) == (res.count(http::field::content_range) == 1),
                   "Content-Range of a refusal");
        // A folder's redirect stays on this server: a path, never a scheme or another host.
        FUZZ_CHECK((status == 301) == (res.count(http::field::location) == 1), "Location");
        if (status == 301) {
            auto const location = res[http::field::location];
            FUZZ_CHECK(location.size() >= 2 && location[0] == '/' && location[1] != '/' &&
                           location[1] != '\\',
                       "redirected elsewhere: %s", std::string(location).c_str());
        }
        FUZZ_CHECK(res[http::field::content_type] == "text/html", "refusal type");
        if (method == http::verb::head)
            FUZZ_CHECK(res.body().empty(), "HEAD refusal with a body");
        FUZZ_CHECK(QuotesSafely(res.body()), "refusal quotes unescaped: %s", res.body().c_str());
        FUZZ_CHECK(quotesMarker || res.body().find(kOutsideMarker) == std::string::npos,
                   "outside file quoted");
        Serialise(res);
    }

    void operator()(file_response&& res) {
        ++responses;
        FUZZ_CHECK(responses == 1, "a second response to one request");
        FUZZ_CHECK(res.with_body == (method != http::verb::head && !res.not_modified),
                   "body of a HEAD or 304 response");
        FUZZ_CHECK(!command, "a command answered with a file");
        // The header's lines parse as a response's header.
        std::string const head = res.head() + "\r\n";
        http::response_parser<http::empty_body> parser;
        parser.skip(true);
        beast::error_code ec;
        parser.put(net::buffer(head), ec);
        FUZZ_CHECK(!ec && parser.is_done(), "file response header: %s", ec.message().c_str());
        FUZZ_CHECK(parser.get().result_int() == (res.not_modified ? 304
                                                 : res.partial    ? 206
                                                                  : 200),
                   "file response status");
        FUZZ_CHECK(!res.partial || method == http::verb::get, "a part to a non-GET");
        FUZZ_CHECK(!res.not_modified || method != http::verb::post, "304 to a POST");
        FUZZ_CHECK((parser.get().find(http::field::content_type) != parser.get().end()) ==
                       !res.not_modified,
                   "Content-Type");
        FUZZ_CHECK(parser.get().find(http::field::etag) != parser.get().end(), "no ETag");
        auto const& file = res.file->file;
        FUZZ_CHECK(file.is_open(), "file response without a file");
        FUZZ_CHECK(fuzzsupport::OpenedInsideRoot(file.native_handle()), "served from outside");
        std::string content(static_cast<size_t>(file.size()), '\0');
        FUZZ_CHECK(pread(file.native_handle(), content.data(), content.size(), 0) ==
                       static_cast<ssize_t>(content.size()),
                   "file shorter than its length");
        FUZZ_CHECK(!res.file->has_bytes() || res.file->bytes == content, "cached bytes differ");
        FUZZ_CHECK(content.find(kOutsideMarker) == std::string::npos, "outside file served");
        if (res.not_modified) {
            FUZZ_CHECK(parser.get().count(http::field::content_length) == 0, "304 with a length");
        } else if (res.partial) {
            // The part lies within the file, and the header says which it is.
            FUZZ_CHECK(res.range.length > 0 && res.range.first < file.size() &&
                           res.range.length <= file.size() - res.range.first,
                       "part outside the file");
            FUZZ_CHECK(parser.get()[http::field::content_length] ==
                           std::to_string(res.range.length),
                       "part's length");
            FUZZ_CHECK(parser.get()[http::field::content_range] ==
                           "bytes " + std::to_string(res.range.first) + "-" +
                               std::to_string(res.range.first + res.range.length - 1) + "/" +
                               std::to_string(file.size()),
                       "Content-Range");
        } else {
            FUZZ_CHECK(parser.get()[http::field::content_length] == std::to_string(file.size()),
                       "length");
        }
    }

    void operator()(http::response<http::buffer_body>&& res, std::unique_ptr<char[]> bytes) {
        Common(res.base());
        FUZZ_CHECK(command, "a command reply outside the command channel");
        FUZZ_CHECK(res.result_int() == 200, "command reply status");
        FUZZ_CHECK(!res.has_content_length() && !res.chunked(), "command reply length");
        auto const& body = res.body();
        FUZZ_CHECK(!body.more, "command reply announces more");
        if (body.size == 0) {
            FUZZ_CHECK(body.data == nullptr, "empty reply with data");
        } else {
            FUZZ_CHECK(bytes && body.data == bytes.get(), "reply body outside its own bytes");
            FUZZ_CHECK(body.size <= request_reader::body_limit, "reply longer than a body");
        }
        // Reads every byte the body points at (AddressSanitizer checks the bounds).
        std::string const wire = Serialise(res);
        FUZZ_CHECK(quotesMarker || wire.find(kOutsideMarker) == std::string::npos,
                   "outside file relayed");
    }

    // A command, answered with its body at once, as the connection would queue its reply.
    void operator()(command_request&& req) {
        FUZZ_CHECK(command, "a command outside the command channel");
        auto result = fuzzsupport::EchoOf(req.body);
        auto reply = command_reply(result, "application/octet-stream", req.keep_alive);
        (*this)(std::move(reply), std::move(result.pBytes));
    }
};

void Handle(request_reader::request_type req) {
    Sink sink{req.method(), false, false};
    sink.command = req.method() == http::verb::post &&
                   req.target().substr(0, std::strlen("/Velmora")) == "/Velmora";
    sink.quotesMarker = req.target().find(kOutsideMarker) != beast::string_view::npos ||
                        req.body().find(kOutsideMarker) != std::string::npos;
    static http_site const site(
        fuzzsupport::Tree().root, allowed_hosts("", ""),
        http_commands{"/Velmora", "application/octet-stream", fuzzsupport::EchoCommands()});
    auto route = handle_request(site, req);
    switch (route.what) {
    case http_route::kind::command:
        sink(std::move(route.command));
        break;
    case http_route::kind::file:
        sink(std::move(route.file));
        break;
    case http_route::kind::refusal: {
        // As the connection makes it for the request.
        auto res = text_response<std::allocator<char>>(
            route.status, req.version(), req.keep_alive(), req.method() == http::verb::head,
            std::move(route.text));
        if (route.field != http::field::unknown)
            res.set(route.field, route.field_value);
        sink(std::move(res));
        break;
    }
    }
    FUZZ_CHECK(sink.responses == 1, "%d responses to one request", sink.responses);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Tree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string const input =
        fuzzsupport::ExpandRepeats(std::string_view(reinterpret_cast<char const*>(data), size));
    // As the session reads them: request by request until one is refused, malformed,
    // over a limit or unfinished.
    static allowed_hosts const hosts("plc", "");
    request_reader reader(&hosts);
    reader.start();
    beast::error_code ec;
    auto state = reader.take(input.data(), input.size(), ec);
    while (!ec && state == request_reader::state::done) {
        Handle(reader.release());
        reader.start();
        state = reader.parse_kept(ec);
    }
    FUZZ_CHECK(ec || state != request_reader::state::refused ||
                   reader.refusal_status() == http::status::bad_request ||
                   reader.refusal_status() == http::status::misdirected_request ||
                   reader.refusal_status() == http::status::not_implemented,
               "refusal status %u", static_cast<unsigned>(reader.refusal_status()));
    return 0;
}
