// Content types of static files, from their extensions.
#pragma once

#include <boost/beast/core/string.hpp>

// Content type of a file from its extension (the text from the path's last '.').
boost::beast::string_view mime_type(boost::beast::string_view path);
