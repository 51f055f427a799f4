/*
 * Checks and reshapes a request target, each function on the target alone and with no shared
 * state: whether its bytes keep to the request line, its path with percent-escapes decoded,
 * whether a decoded path is free of ".." segments and control bytes, and where a folder named
 * without its trailing slash is sent. decoded_path gives the form that is_safe_path is meant to
 * check.
 */
#include "HttpTarget.h"

namespace beast = boost::beast;

namespace {

// Both cases count, so 'b' and 'B' are both 11; any other byte gives -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool is_strict_target(beast::string_view target) {
    for (char c : target) {
        auto const u = static_cast<unsigned char>(c);
        // The lower bound 0x21 also refuses the space.
        if (u < 0x21 || u > 0x7e || c == '#')
            return false;
    }
    return true;
}

bool decoded_path(beast::string_view target, std::string& out) {
    auto const path = target.substr(0, target.find('?'));
    out.clear();
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        // A '%' within the last two bytes counts as malformed; low is read only when high is
        // valid, so path[i + 2] is never read out of range. "/a%2" fails, and "/a%20b" gives "/a
        // b".
        int const high = i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
        int const low = high >= 0 ? hex_value(path[i + 2]) : -1;
        if (low < 0)
            return false;
        // Any byte can come out here: "%2F" gives '/' and "%00" gives NUL, which is why
        // is_safe_path checks the decoded form.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool is_safe_path(beast::string_view path) {
    for (char c : path) {
        auto const u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    std::size_t start = 0;
    // The "<=" also visits the segment after a final '/'. "/a/.." splits into "", "a", ".." and
    // fails, while "/a/..b" passes.
    while (start <= path.size()) {
        auto const end = path.find('/', start);
        auto const segment =
            path.substr(start, end == beast::string_view::npos ? end : end - start);
        if (segment == "..")
            return false;
        if (end == beast::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

std::string folder_location(beast::string_view target) {
    auto const query = target.find('?');
    auto path = target.substr(0, query);
    // Slashes at the start are one: "//x" would name the server x (it is the same folder here).
    while (path.size() > 1 && path[1] == '/')
        path.remove_prefix(1);
    std::string out;
    out.reserve(path.size() + 1);
    for (char c : path) {
        // Browsers read a backslash as a slash: "/\x" would name the server x too.
        if (c == '\\')
            out += "%5C";
        else
            out += c;
    }
    // The slash goes after the path and before the query: "/docs?a=1" gives "/docs/?a=1".
    out += '/';
    if (query != beast::string_view::npos)
        out.append(target.data() + query, target.size() - query);
    return out;
}
