// What a request asks of the representation it gets: conditions on its version (RFC 9110
// section 13) and the content codings it accepts (section 12.5.3).
#pragma once

#include <boost/beast/core/string.hpp>

#include <ctime>

// Whether an If-None-Match field value (a list of entity-tags, or "*") matches `etag` by weak
// comparison: "W/" on either side does not count. A list that cannot be read matches nothing.
bool none_match_matches(boost::beast::string_view list, boost::beast::string_view etag);

// Whether an If-Modified-Since value says the client's copy is current for a file last
// modified at `modified` (seconds), `now` being the time now. A date that cannot be read never
// does, nor one later than now: it can't be a date the server gave.
bool not_modified_since(boost::beast::string_view date, std::time_t modified, std::time_t now);

// Whether an Accept-Encoding value accepts gzip: "gzip" (or "x-gzip") with a q-value above 0,
// or else "*" with one. No field, an empty one or "gzip;q=0" do not.
bool accepts_gzip(boost::beast::string_view accept_encoding);
