/*
 * Trims only the spaces and tabs that HTTP allows around field values; other characters such as CR
 * stay.
 */
#include "HttpFieldValue.h"

namespace beast = boost::beast;

beast::string_view trim_ows(beast::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}
