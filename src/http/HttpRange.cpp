/*
 * Reads a Range field's value against a file's size to decide whether the answer is the whole
 * file, one part, or a 416, and checks an If-Range validator against the file. read_range accepts
 * only the "bytes" unit with exactly one non-empty element, which read_one_range turns into a
 * first byte and a length clipped to the file. Text it cannot read falls back to the whole file,
 * not an error.
 */
#include "HttpRange.h"

#include "HttpDate.h"
#include "HttpFieldValue.h"

#include <limits>

namespace beast = boost::beast;

namespace {

// Decimal digits, at least one; a number beyond 64 bits reads as the largest.
bool read_number(beast::string_view text, std::uint64_t& out) {
    if (text.empty())
        return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // out * 10 + digit would pass the maximum exactly when out exceeds (max - digit) / 10; the
        // value then stays at the maximum, beyond any file's size.
        if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            out = std::numeric_limits<std::uint64_t>::max();
        else
            out = out * 10 + digit;
    }
    return true;
}

// One range: "first-last", "first-" or "-suffix".
range_verdict read_one_range(beast::string_view range, std::uint64_t size, byte_range& out) {
    auto const dash = range.find('-');
    if (dash == beast::string_view::npos)
        return range_verdict::whole;
    auto const first_text = range.substr(0, dash);
    auto const last_text = range.substr(dash + 1);
    std::uint64_t first = 0, last = 0;
    if (first_text.empty()) { // the last `suffix` bytes
        std::uint64_t suffix = 0;
        if (!read_number(last_text, suffix))
            return range_verdict::whole;
        if (suffix == 0)
            return range_verdict::unsatisfiable;
        if (size == 0)
            return range_verdict::whole; // nothing to take a part of
        // Worked: with size 1000, "-300" gives first 700 and length 300; "-5000" gives first 0 and
        // length 1000.
        out.length = suffix < size ? suffix : size;
        out.first = size - out.length;
        return range_verdict::part;
    }
    if (!read_number(first_text, first))
        return range_verdict::whole;
    // An open end reads as the largest number and is clipped below to the last byte.
    if (last_text.empty())
        last = std::numeric_limits<std::uint64_t>::max();
    else if (!read_number(last_text, last) || last < first)
        return range_verdict::whole;
    // Worked: with size 1000, "200-1500" clips last to 999, giving first 200 and length 800;
    // "1000-" is unsatisfiable. With size 0, every such range is unsatisfiable.
    if (first >= size)
        return range_verdict::unsatisfiable;
    if (last >= size)
        last = size - 1;
    out.first = first;
    out.length = last - first + 1;
    return range_verdict::part;
}

} // namespace

range_verdict read_range(beast::string_view value, std::uint64_t size, byte_range& out) {
    value = trim_ows(value);
    auto const equals = value.find('=');
    if (equals == beast::string_view::npos || !beast::iequals(value.substr(0, equals), "bytes"))
        return range_verdict::whole;
    value.remove_prefix(equals + 1);
    // A list: its empty elements do not count; more than one range is answered whole.
    beast::string_view range;
    int ranges = 0;
    for_each_list_element(value, [&](beast::string_view element) {
        if (!element.empty()) {
            range = element;
            ++ranges;
        }
        return true;
    });
    if (ranges != 1)
        return range_verdict::whole;
    return read_one_range(range, size, out);
}

bool if_range_holds(beast::string_view value, beast::string_view etag, std::time_t modified) {
    value = trim_ows(value);
    // A strong entity-tag must equal the stored one byte for byte, quotes included; a weak one
    // never holds.
    if (!value.empty() && value.front() == '"')
        return value == etag;
    if (value.size() >= 2 && value[0] == 'W' && value[1] == '/')
        return false;
    // Otherwise the value must be an HTTP date equal to the modification time exactly.
    std::time_t date = 0;
    return parse_http_date(value, date) && date == modified;
}
