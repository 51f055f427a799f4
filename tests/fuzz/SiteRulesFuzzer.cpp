// Hostile rules files and paths: "_redirects" and "_headers" read from any bytes, then paths
// matched against them. Never a crash; a redirect always stays on this server and is one clean
// header value; every field added is a whole "Name: value" line the server does not own.
#include "FuzzCheck.h"
#include "HttpSiteRules.h"

#include <boost/beast/core/string.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// No control byte; a field's value may hold a tab (RFC 9110 section 5.5), a Location none.
bool clean_value(std::string_view v, bool tabs = false) {
    for (char c : v)
        if ((static_cast<unsigned char>(c) < 0x20 && !(tabs && c == '\t')) || c == 0x7f)
            return false;
    return true;
}

} // namespace

// The input: the redirects text, a 0 byte, the headers text, a 0 byte, then paths, one a line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<char const*>(data), size);
    auto const first = in.find('\0');
    auto const redirects = in.substr(0, first);
    in = first == std::string_view::npos ? std::string_view() : in.substr(first + 1);
    auto const second = in.find('\0');
    auto const headers = in.substr(0, second);
    std::string_view paths =
        second == std::string_view::npos ? std::string_view("/\n/a/b") : in.substr(second + 1);

    site_rules rules;
    std::vector<std::string> reports;
    rules.read_redirects(redirects, reports);
    rules.read_headers(headers, reports);
    FUZZ_CHECK(rules.redirects.size() <= site_rules::max_rules, "too many redirect rules");
    FUZZ_CHECK(rules.headers.size() <= site_rules::max_rules, "too many header rules");
    for (auto const& r : reports)
        FUZZ_CHECK(r.rfind("line ", 0) == 0, "a report without its line: %s", r.c_str());

    while (!paths.empty()) {
        auto const end = paths.find('\n');
        auto const path = paths.substr(0, end);
        paths = end == std::string_view::npos ? std::string_view() : paths.substr(end + 1);
        // The server matches targets that keep to the request line's rules: visible ASCII.
        bool visible = true;
        for (char c : path)
            visible = visible && c > 0x20 && c < 0x7f;
        if (!visible || path.empty() || path.front() != '/')
            continue;
        auto const query = path.find('?');
        auto const to = rules.redirect_for(path.substr(0, query), query == std::string_view::npos
                                                                      ? std::string_view()
                                                                      : path.substr(query));
        if (to) {
            auto const& l = to->location;
            FUZZ_CHECK(!l.empty() && l.front() == '/', "a redirect off the root: %s", l.c_str());
            FUZZ_CHECK(l.size() < 2 || (l[1] != '/' && l[1] != '\\'),
                       "a redirect to another host: %s", l.c_str());
            FUZZ_CHECK(clean_value(l), "a control byte in a Location");
        }
        std::string fields, type;
        rules.fields_for(path, path, fields, type);
        FUZZ_CHECK(clean_value(type, true), "a control byte in a Content-Type");
        std::string_view f = fields;
        while (!f.empty()) {
            auto const eol = f.find("\r\n");
            FUZZ_CHECK(eol != std::string_view::npos, "a field without its line end");
            auto const line = f.substr(0, eol);
            auto const colon = line.find(": ");
            FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "not a field line");
            FUZZ_CHECK(clean_value(line, true), "a control byte in a field");
            auto const name = line.substr(0, colon);
            for (const char* owned : {"Content-Length", "Transfer-Encoding", "Connection",
                                      "Content-Range", "Date", "ETag", "Last-Modified"})
                FUZZ_CHECK(!boost::beast::iequals(name, owned), "an owned field set");
            f.remove_prefix(eol + 2);
        }
    }
    return 0;
}
