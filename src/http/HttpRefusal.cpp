/*
 * Escapes text for quoting into an HTML page: each of the five markup characters becomes its
 * character reference, and every other byte is copied unchanged.
 */
#include "HttpRefusal.h"

namespace beast = boost::beast;

std::string html_escape(beast::string_view text) {
    std::string out;
    // Escaped characters grow the output past this reservation.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}
