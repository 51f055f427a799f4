// Differential: the request reader's verdict on a stream does not depend on how the stream is
// cut into reads. The same bytes, fed whole and fed cut at points the input chooses, must give
// the same requests (method, target, version, fields, body), the same refusal and the same
// error. Inputs reach every limit: up to 32 KiB, repeats spelt out.
//
// Input: byte 0 chooses the cuts (bits 0-5: the longest piece, 1 to 64 bytes; bits 6-7: the
// seed of the pieces' lengths), the rest is the stream.
#include "FuzzCheck.h"
#include "HttpRequestReader.h"
#include "ReaderVerdict.h"

#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace http = boost::beast::http;

namespace {

using Verdict = ReaderVerdict;

std::string Describe(request_reader::request_type const& req) {
    std::string out = std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                      std::to_string(req.version()) + "\n";
    for (auto const& f : req)
        out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    return out + "\n" + req.body();
}

// Feeds `stream` in pieces whose lengths come from `next_piece`, as a connection receives it.
template <class NextPiece> Verdict Read(std::string const& stream, NextPiece next_piece) {
    static allowed_hosts const hosts("plc", "");
    request_reader reader(&hosts);
    return ReadInPieces(
        reader, stream, [&](std::size_t) { return next_piece(); }, Describe, true);
}

void Same(Verdict const& whole, Verdict const& cut, char const* how) {
    FUZZ_CHECK(cut.requests.size() == whole.requests.size(), "%s: %zu requests, whole %zu", how,
               cut.requests.size(), whole.requests.size());
    for (std::size_t i = 0; i < whole.requests.size(); ++i)
        FUZZ_CHECK(cut.requests[i] == whole.requests[i], "%s: request %zu differs", how, i);
    FUZZ_CHECK(cut.error == whole.error, "%s: error '%s', whole '%s'", how,
               cut.error.message().c_str(), whole.error.message().c_str());
    FUZZ_CHECK(cut.refusal == whole.refusal, "%s: refusal %u, whole %u", how, cut.refusal,
               whole.refusal);
    FUZZ_CHECK(cut.last == whole.last, "%s: state differs", how);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1)
        return 0;
    std::string const stream = fuzzsupport::ExpandRepeats(
        std::string_view(reinterpret_cast<char const*>(data) + 1, size - 1), 32 * 1024);
    auto const whole = Read(stream, [&] { return stream.size(); });

    std::size_t const longest = 1 + (data[0] & 0x3f);
    std::uint32_t seed = 2654435761u * (1u + (data[0] >> 6));
    Same(whole, Read(stream, [&] {
             seed = seed * 1664525u + 1013904223u;
             return 1 + (seed >> 8) % longest;
         }),
         "random cuts");
    if (stream.size() <= 4096)
        Same(whole, Read(stream, [] { return std::size_t(1); }), "a byte at a time");
    return 0;
}
