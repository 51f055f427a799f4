// Dates as HTTP writes them: the IMF-fixdate of RFC 9110 ("Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <boost/beast/core/string.hpp>

#include <ctime>
#include <string>

// The length of every IMF-fixdate.
constexpr std::size_t http_date_size = 29;

// The IMF-fixdate of a point in time (seconds since the epoch, UTC).
std::string format_http_date(std::time_t when);

// The text of the Date field now. Formatted at most once a second per thread; the view stays
// valid on the calling thread until its next call.
boost::beast::string_view http_date_now();
