// The part of a file a request asks for (RFC 9110 section 14): one range of bytes, and whether
// the client's copy still is the version it has parts of (If-Range).
#pragma once

#include <boost/beast/core/string.hpp>

#include <cstdint>
#include <ctime>

struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

enum class range_verdict {
    whole,         // send the whole file: no range asked for, one that can't be read, several
    part,          // send the range
    unsatisfiable, // the file has none of the bytes asked for: 416
};

// What a Range field value asks of a file of `size` bytes: "bytes=first-last", "bytes=first-"
// or "bytes=-suffix". A range that reaches past the end ends there.
range_verdict read_range(boost::beast::string_view value, std::uint64_t size, byte_range& out);

// Whether an If-Range value names the version at hand: its entity-tag, compared strongly, or
// its Last-Modified date exactly. Anything else (a weak tag, another date, text that can't be
// read) asks for the whole file.
bool if_range_holds(boost::beast::string_view value, boost::beast::string_view etag,
                    std::time_t modified);
