/*
 * Evaluates request fields without allocating: If-None-Match against an entity-tag,
 * If-Modified-Since against a file's time, and whether Accept-Encoding allows gzip. Dates go
 * through parse_http_date, and lists are split with trim_ows and for_each_list_element.
 */
#include "HttpConditions.h"

#include "HttpDate.h"
#include "HttpFieldValue.h"

#include <algorithm>

namespace beast = boost::beast;

namespace {

// Drops a leading W/ so that weak and strong tags compare on their quoted text alone: W/"a" and
// "a" both give "a".
beast::string_view opaque(beast::string_view tag) {
    if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/')
        tag.remove_prefix(2);
    return tag;
}

// A q-value ("q=0.5") above zero; false for 0, 0.0, 0.000 or a malformed one.
bool positive_q(beast::string_view params) {
    // params: what follows the coding, e.g. ";q=0.5" or empty.
    while (!params.empty()) {
        // Each round takes one parameter off the front: for " ; level=1 ; q=0" the first round
        // skips level and the second reads q=0.
        params = trim_ows(params);
        if (params.empty() || params.front() != ';')
            return false;
        params.remove_prefix(1);
        params = trim_ows(params);
        auto const end = params.find(';');
        auto const param = trim_ows(params.substr(0, end));
        params = end == beast::string_view::npos ? beast::string_view() : params.substr(end);
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=')
            continue; // another parameter: not ours to read
        auto const value = param.substr(2);
        // At most five characters, starting with 0 or 1, as in "1.000" or "0.999"; "2" or "0.5000"
        // is refused.
        if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1'))
            return false;
        if (value.size() > 1 && value[1] != '.')
            return false;
        bool positive = value[0] == '1';
        for (std::size_t i = 2; i < value.size(); ++i) {
            if (value[i] < '0' || value[i] > '9')
                return false;
            // Any nonzero digit after the point makes the value positive: "0.001" is, "0.000" is
            // not.
            positive = positive || value[i] != '0';
        }
        return positive;
    }
    return true; // no q: 1
}

} // namespace

bool none_match_matches(beast::string_view list, beast::string_view etag) {
    for (;;) {
        // Skips separators between tags; an empty or all-comma list matches nothing.
        while (!list.empty() &&
               (list.front() == ' ' || list.front() == '\t' || list.front() == ','))
            list.remove_prefix(1);
        if (list.empty())
            return false;
        // A * where a tag would start matches any representation.
        if (list.front() == '*')
            return true;
        auto const weak = list.size() >= 2 && list[0] == 'W' && list[1] == '/';
        std::size_t const start = weak ? 2 : 0;
        if (list.size() <= start || list[start] != '"')
            return false;
        auto const close = list.find('"', start + 1);
        if (close == beast::string_view::npos)
            return false;
        // Compares from the opening quote through the closing one; if there is no match, the next
        // round starts after the closing quote.
        if (opaque(list.substr(start, close + 1 - start)) == opaque(etag))
            return true;
        list.remove_prefix(close + 1);
    }
}

bool not_modified_since(beast::string_view date, std::time_t modified, std::time_t now) {
    std::time_t since = 0;
    // The date must be readable and not after now, and the file must not have changed after it:
    // modified 100 and since 100 give true, modified 101 gives false.
    return parse_http_date(trim_ows(date), since) && since <= now && modified <= since;
}

bool accepts_gzip(beast::string_view accept_encoding) {
    int gzip = -1, any = -1; // -1: not named; 0: refused; 1: accepted
    for_each_list_element(accept_encoding, [&](beast::string_view element) {
        auto const semicolon = element.find(';');
        auto const coding = trim_ows(element.substr(0, semicolon));
        auto const params = semicolon == beast::string_view::npos ? beast::string_view()
                                                                  : element.substr(semicolon);
        if (beast::iequals(coding, "gzip") || beast::iequals(coding, "x-gzip"))
            gzip = std::max(gzip, positive_q(params) ? 1 : 0);
        else if (coding == "*")
            any = positive_q(params) ? 1 : 0;
        return true;
    });
    // A gzip entry decides alone, and * counts only when gzip is not named, so "*, gzip;q=0"
    // refuses.
    return gzip == 1 || (gzip == -1 && any == 1);
}
