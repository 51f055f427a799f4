// Reads one request at a time from the bytes a connection receives: Beast's parser, the limits
// of every byte a request may send, and the rules its head must meet before its body is read
// (framing by RFC 9112 section 6, Host by section 3.2).
#pragma once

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

class request_reader : public connection_memory::allocated {
public:
    using fields_type = boost::beast::http::basic_fields<connection_memory::allocator<char>>;
    using request_type = boost::beast::http::request<boost::beast::http::string_body, fields_type>;

    // A request's header; its chunk-size lines, extensions and trailer together; its body.
    static constexpr std::size_t header_limit = 8192;
    static constexpr std::size_t framing_limit = 8192;
    static constexpr std::uint64_t body_limit = 10000;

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

    bool got_some() const { return parser_ && parser_->got_some(); }
    // The request read (state done), or the head refused (state refused).
    request_type& get() { return parser_->get(); }
    request_type release() { return parser_->release(); }
    boost::beast::http::status refusal_status() const { return refusal_status_; }
    std::string const& refusal_text() const { return refusal_text_; }

private:
    void new_parser();
    state parse(boost::asio::const_buffer& input, boost::system::error_code& ec);
    bool parse_header(boost::asio::const_buffer& input, boost::system::error_code& ec);
    bool check_head();
    static void check_lines(char const* data, std::size_t size, char& last,
                            boost::system::error_code& ec);
    void check_pending(boost::asio::const_buffer pending, boost::system::error_code& ec);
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
    std::size_t framing_ = 0;       // bytes of chunk-size lines and the trailer taken so far
    std::uint64_t chunk_left_ = 0;  // of the chunk being read
    std::size_t header_fields_ = 0; // fields in the header of a chunked request
    char last_scanned_ = 0;         // the last byte of the header or framing taken by the parser
    boost::beast::http::status refusal_status_ = boost::beast::http::status::ok;
    std::string refusal_text_; // HTML
};
