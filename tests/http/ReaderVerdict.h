// What a request reader makes of a byte stream fed in pieces, as a connection receives it: the
// requests read whole, the last state, the error and the refusal. Shared by the reader's tests
// and the fuzz target that compares cuts.
#pragma once

#include "HttpRequestReader.h"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <string>
#include <vector>

struct ReaderVerdict {
    std::vector<std::string> requests; // each as `describe` writes it
    request_reader::state last = request_reader::state::reading;
    boost::system::error_code error;
    unsigned refusal = 0;
};

// Feeds `stream` to `reader` (started here) in pieces: `next_piece(at)` gives the length of the
// piece that begins at byte `at`. With `close_at_end`, the client closes after the last byte.
template <class NextPiece, class Describe>
ReaderVerdict ReadInPieces(request_reader& reader, std::string const& stream, NextPiece next_piece,
                           Describe describe, bool close_at_end) {
    ReaderVerdict v;
    reader.start();
    std::size_t at = 0;
    boost::system::error_code ec;
    auto state = request_reader::state::reading;
    while (!ec) {
        if (state == request_reader::state::done) {
            v.requests.push_back(describe(reader.get()));
            reader.release();
            reader.start();
            state = reader.parse_kept(ec);
            continue;
        }
        if (state == request_reader::state::refused || at == stream.size())
            break;
        auto const n = std::min<std::size_t>(next_piece(at), stream.size() - at);
        state = reader.take(stream.data() + at, n, ec);
        at += n;
    }
    if (close_at_end && !ec && state == request_reader::state::reading && at == stream.size())
        reader.put_eof(ec); // the same end whatever came before
    v.last = state;
    v.error = ec;
    if (state == request_reader::state::refused)
        v.refusal = static_cast<unsigned>(reader.refusal_status());
    return v;
}
