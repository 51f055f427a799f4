#include "HttpRequestReader.h"

#include "HttpHost.h"
#include "HttpUtil.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

class request_category : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "velmora.request"; }
    std::string message(int ev) const override {
        switch (static_cast<request_error>(ev)) {
        case request_error::framing_limit:
            return "chunk framing limit exceeded";
        }
        return "request error";
    }
};

bool is_tchar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(beast::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!is_tchar(c))
            return false;
    return true;
}

enum class coding_verdict { chunked, bad, unknown };

// The transfer codings of all Transfer-Encoding fields, in order: exactly one "chunked" is
// understood. A list that is empty, holds an empty element or a bad token, names "chunked"
// twice or not last, or names "identity" (no longer a coding) is bad; one that names any other
// coding is unknown.
coding_verdict read_codings(request_reader::fields_type const& fields) {
    std::size_t codings = 0, chunked = 0;
    bool chunked_last = false, unknown = false;
    auto const range = fields.equal_range(http::field::transfer_encoding);
    for (auto f = range.first; f != range.second; ++f) {
        beast::string_view list = f->value();
        for (;;) {
            auto const comma = list.find(',');
            auto const element = trim_ows(list.substr(0, comma));
            auto const semicolon = element.find(';');
            auto const name = trim_ows(element.substr(0, semicolon));
            if (!is_token(name))
                return coding_verdict::bad;
            ++codings;
            chunked_last = false;
            if (beast::iequals(name, "chunked")) {
                if (semicolon != beast::string_view::npos || ++chunked > 1)
                    return coding_verdict::bad;
                chunked_last = true;
            } else if (beast::iequals(name, "identity")) {
                return coding_verdict::bad;
            } else {
                unknown = true;
            }
            if (comma == beast::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
    if (chunked > 0 && !chunked_last)
        return coding_verdict::bad;
    return unknown ? coding_verdict::unknown : coding_verdict::chunked;
}

} // namespace

boost::system::error_code make_error_code(request_error e) {
    static request_category const category;
    return {static_cast<int>(e), category};
}

bool is_malformed_request(boost::system::error_code ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category())
        return false;
    switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_version:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
        return true;
    default:
        return false;
    }
}

void request_reader::start() {
    new_parser();
    framing_ = chunk_left_ = 0;
    header_fields_ = 0;
    last_scanned_ = 0;
}

void request_reader::new_parser() {
    parser_.emplace();
    parser_->header_limit(header_limit);
    parser_->body_limit(body_limit);
    parser_->on_chunk_header(on_chunk_header_);
}

request_reader::state request_reader::take(char const* data, std::size_t size,
                                           boost::system::error_code& ec) {
    if (kept_.size() > 0) {
        // Behind bytes kept before: parsed together.
        kept_.commit(net::buffer_copy(kept_.prepare(size), net::const_buffer(data, size)));
        return parse_kept(ec);
    }
    net::const_buffer input(data, size);
    auto const result = parse(input, ec);
    if (!ec && input.size() > 0)
        kept_.commit(net::buffer_copy(kept_.prepare(input.size()), input));
    return result;
}

request_reader::state request_reader::parse_kept(boost::system::error_code& ec) {
    net::const_buffer input = kept_.data();
    auto const before = input.size();
    auto const result = parse(input, ec);
    kept_.consume(before - input.size());
    return result;
}

void request_reader::put_eof(boost::system::error_code& ec) {
    if (!parser_->got_some()) {
        ec = http::error::end_of_stream;
        return;
    }
    parser_->put_eof(ec);
    if (!ec)
        ec = http::error::partial_message;
}

request_reader::state request_reader::parse(net::const_buffer& input,
                                            boost::system::error_code& ec) {
    ec = {};
    if (!parser_->is_header_done()) {
        if (!parse_header(input, ec)) {
            if (!ec)
                check_pending(input, ec);
            return state::reading;
        }
        if (!check_head())
            return state::refused;
    }
    auto& parser = *parser_;
    while (input.size() > 0 && !parser.is_done()) {
        auto const* data = static_cast<char const*>(input.data());
        if (!parser.chunked() || chunk_left_ > 0) {
            // Body: the parser takes what there is of it (at most a chunk at a time).
            auto const most = parser.chunked() ? chunk_left_ : input.size();
            auto const used = parser.put(net::buffer(input, static_cast<std::size_t>(most)), ec);
            input += used;
            if (parser.chunked())
                chunk_left_ -= used;
            last_scanned_ = 0; // the framing goes on behind it
            if (ec == http::error::need_more)
                ec = {};
            if (ec || used == 0)
                break;
            continue;
        }
        // A chunk-size line, or the last chunk with the trailer: the parser is handed no more
        // than the framing may still take. What lies beyond the limit is never parsed, so the
        // verdict is the same however the bytes arrive, and no field grows to the size at which
        // Beast throws (64 KiB).
        auto const used = parser.put(net::buffer(input, framing_limit - framing_), ec);
        input += used;
        framing_ += used;
        if (ec == http::error::need_more)
            ec = {};
        if (!ec)
            check_lines(data, used, last_scanned_, ec);
        if (ec || used == 0)
            break;
    }
    if (ec)
        return state::reading;
    if (parser.is_done()) {
        drop_trailer();
        return state::done;
    }
    check_pending(input, ec);
    return state::reading;
}

// The header is parsed from its first byte whenever more of it has arrived, and taken only
// whole: Beast, handed a header in pieces, looks at nothing behind the first piece until the
// header's end has come, while handed it whole it refuses bad syntax at once. So the verdict
// on a request doesn't depend on how its bytes arrive. Returns whether the header is done.
bool request_reader::parse_header(net::const_buffer& input, boost::system::error_code& ec) {
    if (parser_->got_some())
        new_parser();
    auto const used = parser_->put(input, ec);
    if (ec == http::error::need_more)
        ec = {};
    if (ec == http::error::header_limit) {
        // A bad line within the limit is what arrives first.
        char last = 0;
        boost::system::error_code line;
        check_lines(static_cast<char const*>(input.data()), std::min(input.size(), header_limit),
                    last, line);
        if (line)
            ec = line;
    }
    if (ec || !parser_->is_header_done())
        return false;
    char last = 0;
    check_lines(static_cast<char const*>(input.data()), used, last, ec);
    if (ec)
        return false;
    input += used;
    last_scanned_ = last;
    if (parser_->chunked()) {
        auto const& fields = parser_->get().base();
        header_fields_ = static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
    }
    return true;
}

// The lines of a header or of the framing end in CRLF, and none begins with white space
// (obs-fold). `last` is the byte before `data`; at the end, the last one looked at. A CR at the
// very end waits for the byte after it.
void request_reader::check_lines(char const* data, std::size_t size, char& last,
                                 boost::system::error_code& ec) {
    if (size == 0)
        return;
    if (last == '\r' && data[0] != '\n') {
        ec = http::error::bad_line_ending;
        return;
    }
    // Line by line: most requests' headers are a few lines, found with memchr.
    char before = last;
    char const* p = data;
    char const* const end = data + size;
    while (p < end) {
        if (before == '\n' && (*p == ' ' || *p == '\t')) {
            ec = http::error::bad_obs_fold;
            return;
        }
        auto const* lf = static_cast<char const*>(std::memchr(p, '\n', end - p));
        char const* const line_end = lf ? lf : end;
        // A CR only right before the LF; the line's last byte may be a CR whose LF comes next.
        auto const* cr = static_cast<char const*>(std::memchr(p, '\r', line_end - p));
        if (cr != nullptr && cr + 1 != line_end) {
            ec = http::error::bad_line_ending;
            return;
        }
        if (lf == nullptr) {
            last = end[-1];
            return;
        }
        if ((lf == data ? last : lf[-1]) != '\r') {
            ec = http::error::bad_line_ending;
            return;
        }
        before = '\n';
        p = lf + 1;
    }
    last = '\n';
}

// What waits for the rest of a header, a chunk-size line or the trailer counts against its
// limit; so no connection holds more than a request's allowance and one read. Its lines are
// checked at once, not when they are complete: the verdict on a request doesn't depend on how
// its bytes arrive, and a bare LF never leaves the connection waiting for a CRLF.
void request_reader::check_pending(net::const_buffer pending, boost::system::error_code& ec) {
    auto const header_done = parser_->is_header_done();
    if (pending.size() == 0 || (header_done && (!parser_->chunked() || chunk_left_ > 0)))
        return;
    // What the limit leaves: of the header (never taken in part), or of the framing.
    std::size_t const room = header_done ? framing_limit - framing_ : header_limit;
    char last = last_scanned_;
    check_lines(static_cast<char const*>(pending.data()), std::min(pending.size(), room), last, ec);
    if (!ec && pending.size() > room)
        ec = header_done ? boost::system::error_code(request_error::framing_limit)
                         : boost::system::error_code(http::error::header_limit);
}

// Fields from a chunked request's trailer are not merged into its header: they would stand
// beside fields that were checked before the body was read.
void request_reader::drop_trailer() {
    if (header_fields_ == 0)
        return;
    auto& fields = parser_->get().base();
    auto it = fields.begin();
    for (std::size_t i = 0; i < header_fields_ && it != fields.end(); ++i)
        ++it;
    while (it != fields.end())
        it = fields.erase(it);
    header_fields_ = 0;
}

// The framing and the Host a request's head declares, before its body is read. On refusal the
// connection closes after the answer: the rest of its bytes can't be framed reliably.
bool request_reader::check_head() {
    auto const& req = parser_->get();
    auto const refuse = [this](http::status status, std::string text) {
        refusal_status_ = status;
        refusal_text_ = std::move(text);
        return false;
    };

    if (req.count(http::field::transfer_encoding) > 0) {
        // Beast has already refused "chunked" together with a Content-Length.
        if (req.count(http::field::content_length) > 0 || req.version() < 11)
            return refuse(http::status::bad_request, "Illegal Transfer-Encoding");
        switch (read_codings(req.base())) {
        case coding_verdict::chunked:
            break;
        case coding_verdict::bad:
            return refuse(http::status::bad_request, "Illegal Transfer-Encoding");
        case coding_verdict::unknown:
            return refuse(http::status::not_implemented, "Transfer-Encoding not implemented");
        }
    }

    auto const hosts = req.count(http::field::host);
    host_and_port host;
    if (hosts > 1 || (hosts == 0 && req.version() >= 11) ||
        (hosts == 1 && !parse_authority(req[http::field::host], host)))
        return refuse(http::status::bad_request, "Illegal Host");
    // Before anything is routed: a name this server does not answer to may be a foreign page's
    // (DNS rebinding), static files included, so that the page says so at once.
    if (hosts == 1 && hosts_ != nullptr && !hosts_->allows(host.host))
        return refuse(http::status::misdirected_request,
                      "This controller does not answer to the name '" + html_escape(host.host) +
                          "'. To allow it, add it to the registry value " + allowed_hosts_value +
                          ".");
    return true;
}
