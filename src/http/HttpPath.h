// Paths of static files under the document root.
#pragma once

#include <boost/beast/core/string.hpp>

#include <string>

// base followed by path; one trailing '/' of base is dropped, no separator is added.
std::string path_cat(boost::beast::string_view base, boost::beast::string_view path);
