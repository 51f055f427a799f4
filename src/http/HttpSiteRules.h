// The rules a screen's builder ships in its document root, in the format static hosts read:
// "_redirects" (where a path with no file of its own is sent, or which file answers it) and
// "_headers" (fields added to the responses of static files). Read from the files' text, line
// by line; a line that can't be read is told with its number and left out, the rest apply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A path pattern: literal segments, ":name" placeholders (one whole segment each) and a "*" at
// its very end (the splat: the rest of the path, possibly empty).
class path_pattern {
public:
    // Reads `text`; nullopt with `why` when it is not a pattern.
    static std::optional<path_pattern> read(std::string_view text, std::string& why);

    // Whether `path` (a target's path, before its query) matches; the placeholders' values into
    // `values` (name, value), the splat as "splat".
    bool matches(std::string_view path,
                 std::vector<std::pair<std::string_view, std::string_view>>* values) const;

private:
    std::string text_;
    bool splat_ = false; // text_ ends in the splat's "*" (not part of text_)
};

// What a "_redirects" rule does with a path it matches.
struct redirect_target {
    unsigned status = 301; // 301, 302, 307, 308: a redirect; 200: a rewrite
    std::string location;  // a path on this server, its query kept: "/new?a=1"
};

// Both files' rules, as read from one version of each.
struct site_rules {
    // Of each file, at most.
    static constexpr std::size_t max_file_size = 64 * 1024;
    static constexpr std::size_t max_rules = 1000;

    struct redirect_rule {
        path_pattern from;
        std::string to;
        unsigned status;
    };
    struct header_rule {
        path_pattern path;
        std::string fields;       // "Name: value\r\n" each
        std::string content_type; // a Content-Type set here (empty: none)
    };
    std::vector<redirect_rule> redirects;
    std::vector<header_rule> headers;

    // Reads a file's text into the rules; each line left out adds a report ("line 3: why").
    void read_redirects(std::string_view text, std::vector<std::string>& reports);
    void read_headers(std::string_view text, std::vector<std::string>& reports);

    // The first redirect rule that matches `path` (before its query), with `query` ("?..." or
    // empty) kept when the target has none of its own.
    std::optional<redirect_target> redirect_for(std::string_view path,
                                                std::string_view query) const;
    // The fields of every header rule that matches `asked` or `served` (the path of the file
    // that answers), in the rules' order; the last Content-Type set among them.
    void fields_for(std::string_view asked, std::string_view served, std::string& fields,
                    std::string& content_type) const;

    bool empty() const { return redirects.empty() && headers.empty(); }
};

// Whether a path names one of the rules files in the document root ("/_headers",
// "//./_redirects"): such a path is never served.
bool names_rules_file(std::string_view path);

constexpr char redirects_file_name[] = "_redirects";
constexpr char headers_file_name[] = "_headers";
