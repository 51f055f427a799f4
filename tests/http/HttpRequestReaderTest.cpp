// The request reader: its verdict on a stream does not depend on how the stream is cut into
// reads, and it never throws, whatever it is fed.
#include "HttpRequestReader.h"
#include "ReaderVerdict.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

#include <string>
#include <vector>

namespace http = boost::beast::http;

namespace {

using Verdict = ReaderVerdict;

// Reads the stream in pieces of at most `piece` bytes, as a connection would receive it; with
// `cut`, in two pieces, the first of `cut` bytes.
Verdict Read(std::string const& stream, std::size_t piece, std::size_t cut = 0) {
    request_reader reader;
    return ReadInPieces(
        reader, stream, [&](std::size_t at) { return at < cut ? cut - at : piece; },
        [](request_reader::request_type const& req) { return std::string(req.target()); }, false);
}

std::string Repeat(std::string const& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string Chunked(std::string const& rest) {
    return "POST /a HTTP/1.1\r\nHost: plc\r\nTransfer-Encoding: chunked\r\n\r\n" + rest;
}

} // namespace

TEST(RequestReader, VerdictDoesNotDependOnTheReads) {
    struct Case {
        std::string stream;
        boost::system::error_code error;
        unsigned refusal;
        std::size_t whole; // requests read whole
    } cases[] = {
        {"GET /1 HTTP/1.1\r\nHost: plc\r\n\r\nGET /2 HTTP/1.1\r\nHost: plc\r\n\r\n", {}, 0, 2},
        {Chunked("3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n") + "GET /2 HTTP/1.0\r\n\r\n", {}, 0, 2},
        {Chunked("0\r\nX: " + std::string(65535, 'a') + "\r\n\r\n"), request_error::framing_limit,
         0, 0},
        {Chunked("1;" + std::string(9000, 'e') + "\r\nx\r\n0\r\n\r\n"),
         request_error::framing_limit, 0, 0},
        {Chunked(std::string(2000, '0') + "1\r\nx\r\n0\r\n\r\n"), {}, 0, 1},
        {Chunked("5\nhello\r\n0\r\n\r\n"), http::error::bad_line_ending, 0, 0},
        {"GET /1 HTTP/1.1\r\nHost: plc\r\nA: " + std::string(9000, 'a') + "\r\n\r\n",
         http::error::header_limit, 0, 0},
        {"GET /1 HTTP/1.1\r\nHost: plc\r\nA: 1\r\n 2\r\n\r\n", http::error::bad_obs_fold, 0, 0},
        // In a header not yet complete: refused as soon as seen, not when (if ever) it ends.
        {"GET /1 HTTP/1.1\r\nHost: plc\r*\r\n", http::error::bad_line_ending, 0, 0},
        {"GET /1 HTTP/1.1\r\nA: 1\r\n 2\r\nB", http::error::bad_obs_fold, 0, 0},
        {"POST /a HTTP: plc\r\nHost: x" + std::string(9000, 'H'), http::error::bad_version, 0, 0},
        // What comes first counts: a bad line before a limit is passed, a limit before a bad
        // line.
        {Chunked("0\r\nX: a\nb" + std::string(9000, 't')), http::error::bad_line_ending, 0, 0},
        {Chunked("0\r\nX: " + std::string(9000, 't') + "\nb"), request_error::framing_limit, 0, 0},
        {"GET /1 HTTP/1.1\r\nA: 1\r\n 2\r\nB: " + std::string(9000, 'b'), http::error::bad_obs_fold,
         0, 0},
        // A version too short for the parser to judge within its line: judged at the line's end.
        {"POST /x gzip\r\n42\r\nContent-Le" + std::string(9000, 'x'), http::error::bad_version, 0,
         0},
        // A CR at the end of what has come is judged by the byte after it: here it is bare, and
        // the field before it is never parsed.
        {"GET /1 HTTP/1.1\r\nHost: plc\r\nX: a" + std::string(1, '\0') + "b\r\n\r*\r\n\r\n",
         http::error::bad_line_ending, 0, 0},
        // A chunk extension whose quoted string stays open within its line.
        {Chunked("3;ext=\"x\r\nabc\r\n0\r\n\r\n"), http::error::bad_chunk_extension, 0, 0},
        // A bad field among many, before the field limit is passed: the bad field decides.
        {"GET /1 HTTP/1.1\r\nHost: plc\r\n" + Repeat("Fa: 1\r\n", 50) + "B@d: x\r\n" +
             Repeat("Fb: 2\r\n", 60) + "\r\n",
         http::error::bad_field, 0, 0},
        // Empty lines before a request line are skipped, a few (RFC 9112 section 2.2).
        {"\r\n\nGET /1 HTTP/1.1\r\nHost: plc\r\n\r\n\r\nGET /2 HTTP/1.1\r\nHost: plc\r\n\r\n",
         {},
         0,
         2},
        {Repeat("\r\n", 5) + "GET /1 HTTP/1.1\r\nHost: plc\r\n\r\n", http::error::bad_method, 0, 0},
        {"\r*GET /1 HTTP/1.1\r\nHost: plc\r\n\r\n", http::error::bad_line_ending, 0, 0},
        {"GET /1 HTTP/1.1\r\nHost: a, b\r\n\r\n", {}, 400, 0},
        {"POST /1 HTTP/1.1\r\nHost: plc\r\nTransfer-Encoding: br\r\n\r\n", {}, 501, 0},
    };
    for (auto& c : cases) {
        auto const whole = Read(c.stream, c.stream.size());
        EXPECT_EQ(whole.error, c.error) << c.stream.substr(0, 80);
        EXPECT_EQ(whole.refusal, c.refusal) << c.stream.substr(0, 80);
        EXPECT_EQ(whole.requests.size(), c.whole) << c.stream.substr(0, 80);
        for (std::size_t piece : {1, 7, 4096}) {
            auto const cut = Read(c.stream, piece);
            EXPECT_EQ(cut.error, whole.error) << piece << " " << c.stream.substr(0, 80);
            EXPECT_EQ(cut.refusal, whole.refusal) << piece;
            EXPECT_EQ(cut.requests, whole.requests) << piece;
        }
    }
}

std::string Fields(std::size_t n, std::string const& field = "a:") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += field + "\r\n";
    return out;
}

// A header of `size` bytes: a request line of `line` bytes, then fields, the blank line included.
std::string HeaderOf(std::size_t line, std::size_t size) {
    std::string const request = "GET /" + std::string(line - 16, 'r') + " HTTP/1.1\r\n";
    std::string const host = "Host: plc\r\n";
    std::string filler = "F: " + std::string(size - line - host.size() - 7, 'f') + "\r\n";
    return request + host + filler + "\r\n";
}

// The limits are exact, whatever the cut and whatever the connection read before: a request line
// of 8192 bytes, 8192 bytes of fields after it (the blank line's CRLF included), 100 fields in the
// header and 100 in a trailer.
TEST(RequestReader, LimitsAreExact) {
    auto const chunked = [](std::size_t fields) {
        return Chunked("1\r\nx\r\n0\r\n" + Fields(fields, "T: 1") + "\r\n");
    };
    std::string const large = HeaderOf(100, 100 + 8192); // served: the fields are 8192 bytes
    struct Case {
        std::string stream;
        boost::system::error_code error;
        std::size_t whole;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: plc\r\n" + Fields(99) + "\r\n", {}, 1},
        {"GET / HTTP/1.1\r\nHost: plc\r\n" + Fields(100) + "\r\n", http::error::header_limit, 0},
        {"GET / HTTP/1.1\r\n" + Fields(101) + "\r\n", http::error::header_limit, 0},
        {chunked(100), {}, 1},
        {chunked(101), request_error::framing_limit, 0},
        {HeaderOf(8192, 8192 + 40), {}, 1},
        // Empty lines before it count within the request line's limit.
        {"\r\n" + HeaderOf(8190, 8190 + 40), {}, 1},
        {"\r\n" + HeaderOf(8191, 8191 + 40), http::error::header_limit, 0},
        {"GET /" + std::string(8192 - 16 + 1, 'r') + " HTTP/1.1\r\n\r\n", http::error::header_limit,
         0},
        {large, {}, 1},
        {HeaderOf(100, 100 + 8193), http::error::header_limit, 0},
        {HeaderOf(500, 8600), {}, 1},
        // After a large request, the next one has the same allowance.
        {large + large, {}, 2},
        {large + HeaderOf(100, 100 + 8193), http::error::header_limit, 1},
    };
    for (auto& c : cases) {
        for (std::size_t piece : {c.stream.size(), std::size_t(1), std::size_t(1000)}) {
            auto const v = Read(c.stream, piece);
            EXPECT_EQ(v.error, c.error) << piece << " " << c.stream.substr(0, 60);
            EXPECT_EQ(v.requests.size(), c.whole) << piece << " " << c.stream.substr(0, 60);
        }
    }
    // Cut in two at every point: the same verdict.
    for (auto const& stream : {HeaderOf(500, 8600), HeaderOf(100, 100 + 8193)}) {
        auto const whole = Read(stream, stream.size());
        for (std::size_t cut = 1; cut < stream.size(); ++cut) {
            auto const v = Read(stream, stream.size(), cut);
            ASSERT_EQ(v.error, whole.error) << cut;
            ASSERT_EQ(v.requests, whole.requests) << cut;
        }
    }
}
