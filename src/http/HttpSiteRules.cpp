/*
 * Reads a site's two rule files and answers lookups against what they hold. read_redirects takes
 * lines of FROM TO [STATUS]; read_headers takes unindented path lines, each followed by indented
 * "Name: value" lines. Each bad line is left out and adds a numbered report line, and reading
 * stops at max_rules rules. Both kinds of rule rest on path_pattern: read checks a pattern's text,
 * and matches walks it against a request path, collecting placeholder and splat values.
 * redirect_for applies the first redirect that matches, while fields_for merges the fields of
 * every header rule that matches.
 */
#include "HttpSiteRules.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>

namespace {

using values_type = std::vector<std::pair<std::string_view, std::string_view>>;

// Visible ASCII only, from '!' to '~'. Space, control bytes, DEL and every byte with the high bit
// set are excluded.
bool is_visible(char c) {
    return c > 0x20 && c < 0x7f;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A field name's characters (RFC 9110 section 5.6.2).
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips blanks from both ends, plus any trailing '\r', so a CRLF line that for_each_line has
// already cut still trims cleanly.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Calls `each(number, line)` for every line of `text` (without its line ending).
template <class Each> void for_each_line(std::string_view text, Each&& each) {
    // Lines are numbered from 1 for the reports. Returning false from `each` stops the walk.
    std::size_t number = 0;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!each(++number, line))
            return;
        // A last line without '\n' is still passed to `each`. Text that ends in '\n' yields no
        // extra empty line, because the loop stops once the text is empty.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// A line as a report quotes it: visible ASCII and spaces, at most 60 characters.
std::string quoted(std::string_view line) {
    std::string out;
    // Bytes that are neither visible nor a space become '?', so a report never carries control
    // bytes.
    for (char c : line.substr(0, 60))
        out += is_visible(c) || c == ' ' ? c : '?';
    if (line.size() > 60)
        out += "...";
    return out;
}

void report(std::vector<std::string>& reports, std::size_t number, std::string_view line,
            std::string const& why) {
    reports.push_back("line " + std::to_string(number) + ": " + why + ": " + quoted(line));
}

// Fields that framing or the server itself owns.
bool is_servers_field(std::string_view name) {
    static constexpr std::array<std::string_view, 14> owned{
        "Content-Length", "Transfer-Encoding", "Connection",       "Content-Range",   "Date",
        "ETag",           "Last-Modified",     "Content-Encoding", "Accept-Ranges",   "Server",
        "Keep-Alive",     "Upgrade",           "Trailer",          "Proxy-Connection"};
    // The names are compared case-insensitively, so "content-length" is refused just as
    // "Content-Length" is.
    return std::any_of(owned.begin(), owned.end(),
                       [&](std::string_view o) { return boost::beast::iequals(o, name); });
}

// A target on this server: one slash at the start, a backslash written %5C (a browser reads
// either as the start of another server's name).
std::string local_location(std::string_view to) {
    // Collapses any run of leading slashes to one: "///x" becomes "/x", which a browser cannot
    // read as "//host".
    while (to.size() > 1 && to[1] == '/')
        to.remove_prefix(1);
    std::string out;
    out.reserve(to.size());
    for (char c : to) {
        if (c == '\\')
            out += "%5C";
        else
            out += c;
    }
    return out;
}

} // namespace

std::optional<path_pattern> path_pattern::read(std::string_view text, std::string& why) {
    // Both the emptiness check and the '/' check are needed: the placeholder scan below relies on
    // text[0] being '/'.
    if (text.empty() || text.front() != '/') {
        why = "a path must begin with /";
        return std::nullopt;
    }
    if (!std::all_of(text.begin(), text.end(), is_visible)) {
        why = "a path of visible ASCII characters only";
        return std::nullopt;
    }
    path_pattern p;
    if (text.back() == '*') {
        p.splat_ = true;
        text.remove_suffix(1);
    }
    if (text.find('*') != std::string_view::npos) {
        why = "a * only at the end of a path";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A ':' counts as a placeholder only right after a '/'. At i == 0 the character is the
        // leading '/', so text[i - 1] is never read there.
        if (text[i] != ':' || text[i - 1] != '/')
            continue;
        // The name runs to the next '/' or to the end. "/:" and "/:a-b" are refused, while "/a:b"
        // is literal text.
        auto const end = std::min(text.find('/', i), text.size());
        if (end == i + 1 ||
            !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         text.begin() + static_cast<std::ptrdiff_t>(end), is_name_char)) {
            why = "a placeholder is : and a name of letters, digits and _";
            return std::nullopt;
        }
    }
    p.text_ = std::string(text);
    return p;
}

bool path_pattern::matches(std::string_view path, values_type* values) const {
    std::string_view const t = text_;
    std::size_t p = 0;
    std::size_t i = 0;
    while (i < t.size()) {
        // Placeholder example: with pattern "/item/:id" and path "/item/7/x", the literal "/item/"
        // matches, and then id takes "7" up to the next '/'.
        if (t[i] == ':' && i > 0 && t[i - 1] == '/') {
            // A placeholder: one whole segment, not empty.
            auto const name_end = std::min(t.find('/', i), t.size());
            auto const value_end = std::min(path.find('/', p), path.size());
            if (value_end == p)
                return false;
            if (values)
                values->emplace_back(t.substr(i + 1, name_end - i - 1),
                                     path.substr(p, value_end - p));
            i = name_end;
            p = value_end;
            continue;
        }
        // On a mismatch, or when the path has run out inside the literal text, the pattern fails,
        // with the one splat exception below.
        if (p == path.size() || path[p] != t[i]) {
            // "/news/*" matches "/news" too, with an empty splat.
            if (splat_ && p == path.size() && i + 1 == t.size() && t[i] == '/') {
                if (values)
                    values->emplace_back("splat", std::string_view());
                return true;
            }
            return false;
        }
        ++p;
        ++i;
    }
    // Whatever is left of the path becomes the splat, slashes included: "/news/a/b" gives "a/b".
    if (splat_) {
        if (values)
            values->emplace_back("splat", path.substr(p));
        return true;
    }
    // Without a splat, the whole path must be used: pattern "/a" fails on "/ab".
    return p == path.size();
}

void site_rules::read_redirects(std::string_view text, std::vector<std::string>& reports) {
    for_each_line(text, [&](std::size_t number, std::string_view line) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#')
            return true;
        auto const whole = line;
        // Reaching max_rules reports this line once and returns false, which ends for_each_line,
        // so later lines are neither read nor reported.
        if (redirects.size() == max_rules) {
            report(reports, number, line,
                   "more than " + std::to_string(max_rules) + " rules: this and the rest left out");
            return false;
        }
        std::vector<std::string_view> words;
        // At most four words are split off. A fourth word is enough to reject the line, and the
        // rest of the line is never scanned.
        while (!line.empty() && words.size() < 4) {
            auto const end = std::min(line.find_first_of(" \t"), line.size());
            words.push_back(line.substr(0, end));
            line = trimmed(line.substr(end));
        }
        if (words.size() < 2 || words.size() > 3) {
            report(reports, number, whole, "not FROM TO [STATUS]");
            return true;
        }
        std::string why;
        auto from = path_pattern::read(words[0], why);
        if (!from) {
            report(reports, number, words[0], why);
            return true;
        }
        auto const to = words[1];
        // Targets with a scheme, "//" or "/\" are refused before the path check, each with its own
        // reason.
        if (to.find("://") != std::string_view::npos || to.substr(0, 2) == "//" ||
            to.substr(0, 2) == "/\\") {
            report(reports, number, to, "a target on another host is left out");
            return true;
        }
        if (to.empty() || to.front() != '/' || !std::all_of(to.begin(), to.end(), is_visible)) {
            report(reports, number, to, "a target is a path on this server, beginning with /");
            return true;
        }
        unsigned status = 301;
        if (words.size() == 3) {
            auto const s = words[2];
            if (s == "200" || s == "301" || s == "302" || s == "307" || s == "308") {
                // stoul cannot fail here, because s is one of the five listed numbers.
                status = static_cast<unsigned>(std::stoul(std::string(s)));
            } else {
                report(reports, number, s, "a status is 200, 301, 302, 307 or 308");
                return true;
            }
        }
        redirects.push_back({std::move(*from), std::string(to), status});
        return true;
    });
}

void site_rules::read_headers(std::string_view text, std::vector<std::string>& reports) {
    bool in_rule = false; // field lines belong to the last path read (none after a bad one)
    bool after_bad = false;
    for_each_line(text, [&](std::size_t number, std::string_view raw) {
        auto const line = trimmed(raw);
        if (line.empty() || line.front() == '#')
            return true;
        // raw is non-empty because its trimmed form is. A line that starts in its first column is
        // a path, and an indented line is a field.
        if (!is_blank(raw.front())) {
            in_rule = after_bad = false;
            if (headers.size() == max_rules) {
                report(reports, number, line,
                       "more than " + std::to_string(max_rules) +
                           " paths: this and the rest left out");
                return false;
            }
            std::string why;
            auto path = path_pattern::read(line, why);
            if (!path) {
                report(reports, number, line, why);
                // Fields under a refused path are then dropped without a report each. Only a field
                // with no path line above it at all is reported.
                after_bad = true;
                return true;
            }
            headers.push_back({std::move(*path), {}, {}});
            in_rule = true;
            return true;
        }
        if (!in_rule) {
            if (!after_bad)
                report(reports, number, line, "a field with no path before it");
            return true;
        }
        auto const colon = line.find(':');
        auto const name = colon == std::string_view::npos ? line : trimmed(line.substr(0, colon));
        auto const value =
            colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(colon + 1));
        if (colon == std::string_view::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), is_token_char)) {
            report(reports, number, line, "not Name: value");
            return true;
        }
        if (!std::all_of(value.begin(), value.end(),
                         [](char c) { return is_visible(c) || is_blank(c); })) {
            report(reports, number, line, "a value of visible ASCII characters and spaces only");
            return true;
        }
        if (is_servers_field(name)) {
            report(reports, number, line, std::string(name) + " is the server's own: left out");
            return true;
        }
        auto& rule = headers.back();
        // Content-Type is kept apart from the other fields, so that fields_for can replace the
        // response's type rather than add a second one. A later line under the same path overrides
        // an earlier one.
        if (boost::beast::iequals(name, "Content-Type")) {
            if (value.empty())
                report(reports, number, line, "an empty Content-Type is left out");
            else
                rule.content_type = std::string(value);
            return true;
        }
        // The fields are kept ready to send as "Name: value\r\n" lines, in file order.
        rule.fields.append(name).append(": ").append(value).append("\r\n");
        return true;
    });
}

std::optional<redirect_target> site_rules::redirect_for(std::string_view path,
                                                        std::string_view query) const {
    values_type values;
    // Rules are tried in file order, and the first match wins.
    for (auto const& rule : redirects) {
        values.clear();
        if (!rule.from.matches(path, &values))
            continue;
        // The placeholders' values in the target: ":name" where the pattern names one.
        std::string to;
        std::string_view const t = rule.to;
        for (std::size_t i = 0; i < t.size();) {
            if (t[i] == ':') {
                std::size_t end = i + 1;
                while (end < t.size() && is_name_char(t[end]))
                    ++end;
                auto const name = t.substr(i + 1, end - i - 1);
                auto const it = std::find_if(values.begin(), values.end(),
                                             [&](auto const& v) { return v.first == name; });
                if (end > i + 1 && it != values.end()) {
                    to.append(it->second);
                    i = end;
                    continue;
                }
            }
            to += t[i++];
        }
        redirect_target out;
        out.status = rule.status;
        out.location = local_location(to);
        // The request's query is appended as given, and only when the target sets no query of its
        // own.
        if (out.location.find('?') == std::string::npos)
            out.location.append(query);
        return out;
    }
    return std::nullopt;
}

void site_rules::fields_for(std::string_view asked, std::string_view served, std::string& fields,
                            std::string& content_type) const {
    for (auto const& rule : headers) {
        // A rule applies when it matches the asked path, or when it matches the served path and
        // that path differs from the asked one. Matches on both count once.
        if (!rule.path.matches(asked, nullptr) &&
            (served == asked || !rule.path.matches(served, nullptr)))
            continue;
        // Every matching rule contributes its fields, and the last matching Content-Type wins.
        fields.append(rule.fields);
        if (!rule.content_type.empty())
            content_type = rule.content_type;
    }
}

bool names_rules_file(std::string_view path) {
    // The last segment first: for nearly every path that settles it.
    auto const slash = path.rfind('/');
    // With no '/' at all, the whole path is the last segment, and nothing comes before it.
    auto const last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last != redirects_file_name && last != headers_file_name)
        return false;
    // Before it, nothing but slashes and "." segments.
    auto rest = path.substr(0, slash == std::string_view::npos ? 0 : slash);
    // Example: "/./" followed by a rule file's name is accepted, while "/docs/" followed by it is
    // not. Empty segments from repeated slashes are skipped.
    while (!rest.empty()) {
        auto const end = std::min(rest.find('/'), rest.size());
        auto const segment = rest.substr(0, end);
        if (!segment.empty() && segment != ".")
            return false;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return true;
}
