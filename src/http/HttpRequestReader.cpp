#include "HttpRequestReader.h"

#include "HttpFieldValue.h"
#include "HttpHost.h"
#include "HttpRefusal.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>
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
    auto const take = [&](beast::string_view element) {
        auto const semicolon = element.find(';');
        auto const name = trim_ows(element.substr(0, semicolon));
        if (!is_token(name))
            return false;
        ++codings;
        chunked_last = false;
        if (beast::iequals(name, "chunked")) {
            if (semicolon != beast::string_view::npos || ++chunked > 1)
                return false;
            chunked_last = true;
        } else if (beast::iequals(name, "identity")) {
            return false;
        } else {
            unknown = true;
        }
        return true;
    };
    for (auto f = range.first; f != range.second; ++f)
        if (!for_each_list_element(f->value(), take))
            return coding_verdict::bad;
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

http::status limit_status(boost::system::error_code ec, bool request_line_read) {
    if (ec == http::error::body_limit || ec == request_error::framing_limit)
        return http::status::payload_too_large;
    if (ec == http::error::header_limit)
        return request_line_read ? http::status::request_header_fields_too_large
                                 : http::status::uri_too_long;
    return http::status::ok;
}

void request_reader::start() {
    new_parser();
    header_seen_ = header_fed_ = line_start_ = request_line_end_ = fields_ = ready_ = 0;
    skipped_ = skipped_lines_ = 0;
    header_ended_ = false;
    framing_ = framing_seen_ = framing_line_ = trailer_fields_ = 0;
    chunk_left_ = 0;
    after_data_ = last_chunk_ = false;
}

void request_reader::new_parser() {
    parser_.emplace();
    // The reader keeps the header's limits itself; the parser's own bound, beyond what the
    // reader ever hands it in one call, never decides.
    parser_->header_limit(request_line_limit + header_limit + 64);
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
    if (!got_some()) {
        ec = http::error::end_of_stream;
        return;
    }
    if (!parser_->is_header_done()) {
        ec = http::error::partial_message;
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
        if (!parse_header(input, ec))
            return state::reading;
        if (!check_head())
            return state::refused;
    }
    auto& parser = *parser_;
    while (!parser.is_done()) {
        if (parser.chunked() && chunk_left_ == 0) {
            if (!parse_framing(input, ec))
                break;
            continue;
        }
        if (input.size() == 0)
            break;
        // Body: the parser takes what there is of it (at most a chunk at a time).
        auto const most = parser.chunked() ? chunk_left_ : input.size();
        auto const used = parser.put(net::buffer(input, static_cast<std::size_t>(most)), ec);
        input += used;
        if (parser.chunked()) {
            chunk_left_ -= used;
            after_data_ = true; // the chunk's CRLF comes before the next chunk-size line
        }
        if (ec == http::error::need_more)
            ec = {};
        if (ec || used == 0)
            break;
    }
    if (ec)
        return state::reading;
    if (parser.is_done()) {
        drop_trailer();
        return state::done;
    }
    return state::reading;
}

// The header's new bytes are checked line by line; the parser is handed the lines it can judge,
// each once: the request line and the blank line when they end, a field line once the byte after
// it (which would continue it as an obs-fold) is here, together with that byte. Where a rule is
// broken, the parser is handed the lines before that point only: the first fault in the stream
// decides, whoever finds it. Returns whether the header is done.
bool request_reader::parse_header(net::const_buffer& input, boost::system::error_code& ec) {
    if (!skip_empty_lines(input))
        return false;
    auto const* data = static_cast<char const*>(input.data());
    auto const end = scan_header(data, input.size());
    // The whole lines, and the byte after the last of them: Beast looks at it to see whether a
    // fold continues the field, and would otherwise wait for the header's end before it parsed
    // any further field. The byte must lie before where the check stopped.
    // A CR that is the last byte at hand is not judged yet (only an LF may follow it).
    auto const at = header_fed_ + end.at;
    auto const judged = [&](std::size_t pos) {
        return pos < at &&
               !(pos + 1 == header_fed_ + input.size() && data[pos - header_fed_] == '\r');
    };
    std::size_t feed = ready_;
    if (header_ended_)
        feed = line_start_;
    else if (judged(line_start_))
        feed = line_start_ + 1;
    else if (ready_ < line_start_)
        feed = ready_ + 1; // the last line waits for its next byte
    if (feed > header_fed_) {
        auto const used = parser_->put(net::buffer(data, feed - header_fed_), ec);
        if (ec == http::error::need_more)
            ec = {};
        input += used;
        header_fed_ += used;
        if (ec)
            return false;
    }
    if (end.bad) {
        ec = end.bad;
        return false;
    }
    return parser_->is_header_done();
}

// Skips empty lines (CRLF or a bare LF) before the request line, a few at most, within its
// limit: their bytes count as the request's but never reach the parser. False while a CR at the
// end of the bytes at hand waits for what follows it.
bool request_reader::skip_empty_lines(net::const_buffer& input) {
    while (request_line_end_ == 0 && header_seen_ == header_fed_ && header_seen_ == line_start_ &&
           skipped_lines_ < empty_line_limit && input.size() > 0) {
        auto const* p = static_cast<char const*>(input.data());
        std::size_t n = 0;
        if (p[0] == '\n')
            n = 1;
        else if (p[0] == '\r' && input.size() == 1)
            return false;
        else if (p[0] == '\r' && p[1] == '\n')
            n = 2;
        if (n == 0 || header_seen_ + n > request_line_limit)
            break;
        input += n;
        header_fed_ += n;
        header_seen_ += n;
        line_start_ += n;
        ready_ = line_start_;
        skipped_ += n;
        ++skipped_lines_;
    }
    return true;
}

// Checks the header's bytes from where the last look stopped, line by line: lines end in CRLF,
// none begins with white space (obs-fold), the request line ends within request_line_limit
// bytes, the fields and the blank line within header_limit bytes after it, and there are at most
// field_count_limit fields. `data` is the first byte the parser has not taken. Stops at the
// header's end, at the end of the bytes, or at the first byte that breaks a rule.
request_reader::scan_end request_reader::scan_header(char const* data, std::size_t size) {
    auto const base = header_fed_;
    auto const avail = base + size;
    while (!header_ended_ && header_seen_ < avail) {
        auto const window =
            request_line_end_ == 0 ? request_line_limit : request_line_end_ + header_limit;
        auto const pos = header_seen_;
        if (pos >= window)
            return {window - base, http::error::header_limit};
        char const* const p = data + (pos - base);
        if (pos == line_start_ && pos > 0 && (*p == ' ' || *p == '\t'))
            return {pos - base, http::error::bad_obs_fold};
        if (pos > line_start_ && p[-1] == '\r' && *p != '\n')
            return {pos - base - 1, http::error::bad_line_ending}; // the CR last looked at
        auto const stop = std::min(avail, window);
        auto const* lf = static_cast<char const*>(std::memchr(p, '\n', stop - pos));
        auto const line_end = lf ? base + static_cast<std::size_t>(lf - data) : stop;
        // A CR only right before the LF (or last, its LF yet to come).
        auto const* cr = static_cast<char const*>(std::memchr(p, '\r', line_end - pos));
        if (cr != nullptr && base + static_cast<std::size_t>(cr - data) + 1 != line_end)
            return {static_cast<std::size_t>(cr - data), http::error::bad_line_ending};
        if (lf == nullptr) {
            header_seen_ = stop;
            continue;
        }
        if (line_end == line_start_ || data[line_end - 1 - base] != '\r')
            return {line_end - base, http::error::bad_line_ending};
        auto const next = line_end + 1;
        if (request_line_end_ == 0) {
            if (auto const bad =
                    judge_short_version(data + (line_start_ - base), next - line_start_))
                return {next - base, bad};
            request_line_end_ = ready_ = next;
        } else if (next - line_start_ == 2) {
            header_ended_ = true;
            ready_ = next;
        } else {
            if (++fields_ > field_count_limit)
                return {next - base, http::error::header_limit};
            ready_ = line_start_; // the lines before this one can be judged
        }
        line_start_ = header_seen_ = next;
    }
    return {size, {}};
}

// The parser judges a request line's version by its first 8 bytes, whatever follows them: of a
// version too short for that (a malformed line), it would look at the bytes of the next line and
// wait for more, and the verdict would depend on the cut. Such a line is judged here, followed
// by padding, as the parser judges it. A request line of valid method and target has its version
// after its second space.
boost::system::error_code request_reader::judge_short_version(char const* line, std::size_t size) {
    auto const* first = static_cast<char const*>(std::memchr(line, ' ', size));
    auto const* second =
        first ? static_cast<char const*>(std::memchr(first + 1, ' ', size - (first + 1 - line)))
              : nullptr;
    if (second == nullptr || size - static_cast<std::size_t>(second + 1 - line) >= 10)
        return {}; // "HTTP/d.d" and CRLF fit in the line, or the line fails before its version
    http::request_parser<http::empty_body> probe;
    boost::system::error_code ec;
    std::string padded(line, size);
    padded.append(8, ' ');
    probe.put(net::buffer(padded), ec);
    return ec && ec != http::error::need_more ? ec : http::error::bad_version;
}

// Chunk-size lines and the trailer are checked line by line as they arrive and handed to the
// parser only whole: a chunk-size line (with the CRLF that ended the chunk before it) once it
// has ended, the last-chunk line with the trailer once the trailer has ended. So the parser
// never looks at a byte twice, and no field it stores can reach the size at which Beast throws
// (64 KiB). Returns whether the parser took some.
bool request_reader::parse_framing(net::const_buffer& input, boost::system::error_code& ec) {
    auto const* data = static_cast<char const*>(input.data());
    auto const end = scan_framing(data, input.size());
    if (end.bad) {
        ec = end.bad;
        return false;
    }
    if (end.at == 0)
        return false;
    auto const used = parser_->put(net::buffer(data, end.at), ec);
    // A whole unit the parser can't judge (a chunk extension's quoted string left open, which it
    // would look for past the line) is a bad one: handed again it would count the chunk's size
    // against the body limit once more, and with more bytes judge by what follows the line.
    if (ec == http::error::need_more || (!ec && used < end.at))
        ec = http::error::bad_chunk_extension;
    input += used;
    framing_ += used;
    framing_seen_ = framing_line_ = trailer_fields_ = 0;
    after_data_ = last_chunk_ = false;
    return !ec;
}

// Checks what waits of the framing from where the last look stopped: lines end in CRLF, none
// begins with white space, all of it within framing_limit, at most trailer_field_limit trailer
// fields. Returns the end of a whole unit to hand to the parser (0: none yet), or the first byte
// that breaks a rule.
request_reader::scan_end request_reader::scan_framing(char const* data, std::size_t size) {
    auto const room = framing_limit - framing_;
    while (framing_seen_ < size) {
        auto const pos = framing_seen_;
        if (pos >= room)
            return {room, request_error::framing_limit};
        char const* const p = data + pos;
        if (pos == framing_line_ && pos > 0 && (*p == ' ' || *p == '\t'))
            return {pos, http::error::bad_obs_fold};
        if (pos > framing_line_ && p[-1] == '\r' && *p != '\n')
            return {pos - 1, http::error::bad_line_ending};
        auto const stop = std::min(size, room);
        auto const* lf = static_cast<char const*>(std::memchr(p, '\n', stop - pos));
        auto const line_end = lf ? static_cast<std::size_t>(lf - data) : stop;
        auto const* cr = static_cast<char const*>(std::memchr(p, '\r', line_end - pos));
        if (cr != nullptr && static_cast<std::size_t>(cr - data) + 1 != line_end)
            return {static_cast<std::size_t>(cr - data), http::error::bad_line_ending};
        if (lf == nullptr) {
            framing_seen_ = stop;
            continue;
        }
        if (line_end == framing_line_ || data[line_end - 1] != '\r')
            return {line_end, http::error::bad_line_ending};
        auto const next = line_end + 1;
        bool const empty = next - framing_line_ == 2;
        if (last_chunk_) {
            if (empty)
                return {next, {}}; // the trailer has ended
            if (++trailer_fields_ > trailer_field_limit)
                return {next, request_error::framing_limit};
        } else if (!(empty && after_data_ && framing_line_ == 0)) {
            // A chunk-size line; its size all zeros: the last chunk, the trailer follows.
            auto digit = framing_line_;
            while (data[digit] == '0')
                ++digit;
            bool const hex = std::isxdigit(static_cast<unsigned char>(data[digit])) != 0;
            if (digit == framing_line_ || hex)
                return {next, {}};
            last_chunk_ = true;
        }
        framing_line_ = framing_seen_ = next;
    }
    return {0, {}};
}

// Fields from a chunked request's trailer are not merged into its header: they would stand
// beside fields that were checked before the body was read.
void request_reader::drop_trailer() {
    if (!parser_->chunked())
        return;
    auto& fields = parser_->get().base();
    auto it = fields.begin();
    for (std::size_t i = 0; i < fields_ && it != fields.end(); ++i)
        ++it;
    while (it != fields.end())
        it = fields.erase(it);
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
