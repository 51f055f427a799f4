// The pieces of a field value: its optional white space, the elements of a list.
#pragma once

#include <boost/beast/core/string.hpp>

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
