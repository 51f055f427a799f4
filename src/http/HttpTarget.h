// What a request target names: the request line's rules for it, the path a browser means by
// it (before the query, its escapes decoded) and where a folder named without its slash is.
#pragma once

#include <boost/beast/core/string.hpp>

#include <string>

// Whether the target keeps to the request line's rules: printable ASCII only (0x21 to 0x7E)
// and no fragment ('#'), which a client never sends.
bool is_strict_target(boost::beast::string_view target);

// The path before the query ('?'), its percent-escapes decoded, into `out`. False when an
// escape is malformed ('%' not followed by two hex digits): the target then names no other
// path than itself.
bool decoded_path(boost::beast::string_view target, std::string& out);

// Whether a decoded path may be looked for under the document root: no ".." segment, no NUL
// and no other control byte.
bool is_safe_path(boost::beast::string_view path);

// A folder's target named without its slash, with the slash added before the query: where
// the client is sent (a relative reference, as the client wrote it, but always a path on this
// server: one slash where it began with several, a backslash escaped as %5C).
std::string folder_location(boost::beast::string_view target);
