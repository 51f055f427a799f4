// Reads one request at a time from the bytes a connection receives: Beast's parser, the limits
// of every byte a request may send, and the rules its head must meet before its body is read
// (framing by RFC 9112 section 6, Host by section 3.2).
//
// The lines of the header and of the chunk framing are checked as their bytes arrive, each byte
// once, and the parser is handed whole lines only, each once: so a header that arrives a byte at
// a time costs what it costs whole, the parser never holds more fields than the limit allows, and
// the verdict on a request does not depend on how its bytes are cut into reads.
#pragma once

#include "HttpAccessLog.h"
#include "HttpAllowedHosts.h"
#include "HttpMemory.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The reader's own failures, beside Beast's parser errors.
enum class request_error {
    framing_limit = 1, // chunk-size lines, their extensions and the trailer over the limit
};
boost::system::error_code make_error_code(request_error e);
namespace boost::system {
template <> struct is_error_code_enum<request_error> : std::true_type {};
} // namespace boost::system

// Whether a read failure is a request the parser refused for its syntax (the client is
// answered 400 before the close), rather than a limit, a time-out or a broken connection.
bool is_malformed_request(boost::system::error_code ec);

// The status a request over one of the reader's limits is answered with before the close: 413
// for a body (or its chunk framing), 414 for a request line, 431 for the header's fields; none
// (ok) for any other failure.
boost::beast::http::status limit_status(boost::system::error_code ec, bool request_line_read);

class request_reader : public connection_memory::allocated {
public:
    using fields_type = boost::beast::http::basic_fields<connection_memory::allocator<char>>;
    using request_type = boost::beast::http::request<boost::beast::http::string_body, fields_type>;

    // A request line (with its CRLF); the header's fields after it (to the blank line's end) and
    // their number; chunk-size lines, their extensions and the trailer together, and the
    // trailer's fields; the body.
    static constexpr std::size_t request_line_limit = 8192;
    static constexpr std::size_t header_limit = 8192;
    static constexpr std::size_t field_count_limit = 100;
    static constexpr std::size_t framing_limit = 8192;
    static constexpr std::size_t trailer_field_limit = 100;
    static constexpr std::uint64_t body_limit = 10000;
    // Empty lines before a request line are skipped (RFC 9112 section 2.2), this many at most,
    // within the request line's limit.
    static constexpr std::size_t empty_line_limit = 4;

    // `hosts`: the names a request's Host may name (every name when null); kept by the caller.
    explicit request_reader(allowed_hosts const* hosts = nullptr) : hosts_(hosts) {}

    enum class state {
        reading, // more bytes are needed
        done,    // a whole request has been read: release() it
        refused, // its head breaks a rule, or names a host not answered to: answer
                 // refusal_status() with refusal_text() and close
    };

    // A fresh parser for the next request. Bytes received beyond the last one stay.
    void start();

    // Parses what was received into `data` (behind the bytes kept), keeping what is not used
    // yet. Bytes read into read_buffer() are parsed by parse_kept() instead.
    state take(char const* data, std::size_t size, boost::system::error_code& ec);
    // Parses the kept bytes.
    state parse_kept(boost::system::error_code& ec);
    // The connection has ended (no request began: end_of_stream; else partial_message).
    void put_eof(boost::system::error_code& ec);

    // Room for the next read into the kept bytes (at most `most`), and what it received.
    boost::asio::mutable_buffer read_buffer(std::size_t most = 65536) {
        return kept_.prepare(boost::beast::read_size(kept_, most));
    }
    void commit(std::size_t size) { kept_.commit(size); }
    std::size_t kept() const { return kept_.size(); }
    void clear() { kept_.clear(); }

    // Whether any byte of a request has arrived (skipped empty lines are none).
    bool got_some() const { return header_seen_ > skipped_ || (parser_ && parser_->got_some()); }
    // Whether the request line has ended (a header limit then lies in the fields).
    bool request_line_read() const { return request_line_end_ > 0; }
    // The request read (state done), or the head refused (state refused).
    request_type& get() { return parser_->get(); }
    request_type release() { return parser_->release(); }
    boost::beast::http::status refusal_status() const { return refusal_status_; }
    std::string const& refusal_text() const { return refusal_text_; }

    // The access record of the request in hand, kept here while its command waits (the reader
    // stays for that time: its buffer takes what the client still sends).
    std::unique_ptr<access_record> record;

private:
    // Where the lines checked so far stop, and why (no violation: at the end of the bytes).
    struct scan_end {
        std::size_t at;                // a position in the bytes at hand
        boost::system::error_code bad; // the rule broken there, if any
    };

    void new_parser();
    state parse(boost::asio::const_buffer& input, boost::system::error_code& ec);
    bool parse_header(boost::asio::const_buffer& input, boost::system::error_code& ec);
    bool skip_empty_lines(boost::asio::const_buffer& input);
    scan_end scan_header(char const* data, std::size_t size);
    static boost::system::error_code judge_short_version(char const* line, std::size_t size);
    bool parse_framing(boost::asio::const_buffer& input, boost::system::error_code& ec);
    scan_end scan_framing(char const* data, std::size_t size);
    bool check_head();
    void drop_trailer();

    allowed_hosts const* hosts_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body,
                                                     connection_memory::allocator<char>>>
        parser_;
    boost::beast::flat_buffer kept_;
    // Notes each chunk's size, so that the reader knows whether data or framing comes next.
    struct chunk_header_callback {
        request_reader& reader;
        void operator()(std::uint64_t size, boost::beast::string_view,
                        boost::system::error_code&) const {
            reader.chunk_left_ = size;
        }
    } on_chunk_header_{*this};
    // The header, line by line; positions count from the request's first byte.
    std::size_t header_seen_ = 0;      // bytes checked
    std::size_t header_fed_ = 0;       // bytes the parser has taken (whole lines)
    std::size_t line_start_ = 0;       // of the line being checked
    std::size_t request_line_end_ = 0; // 0 until the request line has ended
    std::size_t skipped_ = 0;          // bytes of empty lines skipped before it
    std::size_t skipped_lines_ = 0;
    std::size_t fields_ = 0;    // field lines seen
    std::size_t ready_ = 0;     // the end of the lines the parser can judge now
    bool header_ended_ = false; // the blank line has been seen
    // The chunk framing, line by line; positions count from the first byte not yet taken.
    std::size_t framing_ = 0;        // bytes of chunk-size lines and the trailer taken so far
    std::uint64_t chunk_left_ = 0;   // of the chunk being read
    bool after_data_ = false;        // a chunk's data was read: its CRLF comes first
    std::size_t framing_seen_ = 0;   // bytes checked of what waits
    std::size_t framing_line_ = 0;   // where the line being checked starts
    bool last_chunk_ = false;        // the last-chunk line has been seen: the trailer follows
    std::size_t trailer_fields_ = 0; // trailer field lines seen
    boost::beast::http::status refusal_status_ = boost::beast::http::status::ok;
    std::string refusal_text_; // HTML
};
