// Dates as HTTP writes them: the IMF-fixdate of RFC 9110 ("Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <boost/beast/core/string.hpp>

#include <ctime>
#include <string>

// The length of every IMF-fixdate.
constexpr std::size_t http_date_size = 29;

// The IMF-fixdate of a point in time (seconds since the epoch, UTC).
std::string format_http_date(std::time_t when);

// The point in time a date field names: an IMF-fixdate, or one of the two obsolete forms
// RFC 9110 still asks recipients to read ("Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"). False when the text is none of them.
bool parse_http_date(boost::beast::string_view text, std::time_t& when);

// The text of the Date field now. Formatted at most once a second per thread; the view stays
// valid on the calling thread until its next call.
boost::beast::string_view http_date_now();
