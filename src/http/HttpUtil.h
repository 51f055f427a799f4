// Small helpers of the HTTP service: content types, path joining, escaping. Its failure reports
// (`fail`) are with the operator's messages (Log.h).
#pragma once

#include "Log.h"

#include <boost/beast/core/string.hpp>

#include <string>

// Content type of a file from its extension (the text from the path's last '.').
boost::beast::string_view mime_type(boost::beast::string_view path);

// base followed by path; one trailing '/' of base is dropped, no separator is added.
std::string path_cat(boost::beast::string_view base, boost::beast::string_view path);

// The text with &, <, >, " and ' written as HTML character references, so that it shows as
// text wherever it is quoted into a page.
std::string html_escape(boost::beast::string_view text);

// The text without the spaces and tabs around it (the optional white space of a field value).
boost::beast::string_view trim_ows(boost::beast::string_view text);

// Calls `visit` with each element of a comma-separated field value, in order, each without the
// white space around it; empty elements too. `visit` returns false to stop there. Returns
// whether every element was visited.
template <class Visit> bool for_each_list_element(boost::beast::string_view list, Visit&& visit) {
    for (;;) {
        auto const comma = list.find(',');
        if (!visit(trim_ows(list.substr(0, comma))))
            return false;
        if (comma == boost::beast::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}
