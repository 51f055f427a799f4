// The rules a screen's builder ships: "_redirects" and "_headers" as static hosts read them,
// each bad line told by its number while the others apply.
#include "HttpSiteRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses `text` into a fresh rule set and copies the reports out only when the caller asks for
// them. Tests that care only about matching can then leave `reports` out.
site_rules Redirects(std::string const& text, std::vector<std::string>* reports = nullptr) {
    site_rules rules;
    std::vector<std::string> told;
    rules.read_redirects(text, told);
    if (reports)
        *reports = told;
    return rules;
}

// Splits `target` at its first '?'. The path is the part before it, and the query keeps the '?'
// itself. For example, "/old/7/b?x=1" gives path "/old/7/b" and query "?x=1", while a target
// without '?' gives an empty query. The result is "STATUS LOCATION", or "-" when no rule matched.
std::string Where(site_rules const& rules, std::string const& target) {
    auto const q = target.find('?');
    auto const path = target.substr(0, q);
    auto const query = q == std::string::npos ? std::string() : target.substr(q);
    auto const to = rules.redirect_for(path, query);
    return to ? std::to_string(to->status) + " " + to->location : "-";
}

} // namespace

TEST(SiteRules, RedirectsMatchInOrder) {
    auto const rules = Redirects("# a screen's routes\n"
                                 "/old/:id/:part   /new/:part/:id   302\n"
                                 "/go/*            /:splat\n"
                                 "/news/*          /archive/:splat  308\n"
                                 "/same            /same?from=rule  307\n"
                                 "\n"
                                 "/*               /index.html      200\n");
    // Each case pairs a request target with the expected answer. "/go/a/b" gives 301 although its
    // rule names no status, so 301 is the default. "/old/7" and "/old//b" fall through to the last
    // catch-all rule, which shows that rules are tried top to bottom and the first match wins.
    struct Case {
        const char* target;
        const char* where;
    } cases[] = {
        {"/old/7/b", "302 /new/b/7"},
        {"/old/7/b?x=1", "302 /new/b/7?x=1"}, // the query kept
        {"/old/7", "200 /index.html"},        // a placeholder is one segment
        {"/old//b", "200 /index.html"},       // and never empty
        {"/go/a/b", "301 /a/b"},
        {"/news", "308 /archive/"}, // the splat may be empty
        {"/newsroom", "200 /index.html"},
        {"/same?x", "307 /same?from=rule"}, // the target's own query wins
        {"/trend/42", "200 /index.html"},
        // A target always stays on this server, whatever the splat brings.
        {"/go//evil.example/x", "301 /evil.example/x"},
        {"/go/\\evil.example", "301 /%5Cevil.example"},
    };
    // Streaming the target into the failure message names the case that failed.
    for (auto& c : cases)
        EXPECT_EQ(Where(rules, c.target), c.where) << c.target;
    // Empty text yields no rules at all, so nothing matches, not even "/".
    EXPECT_EQ(Where(Redirects(""), "/x"), "-");
}

// Each rejected line is reported under its 1-based number, and the good lines on either side of it
// still take effect.
TEST(SiteRules, BadLinesAreToldAndLeftOut) {
    std::vector<std::string> told;
    auto const rules = Redirects("/a /b\n"
                                 "/ext https://evil.example/ 301\n"
                                 "/ext2 //evil.example/\n"
                                 "/rel index.html\n"
                                 "/c /d 404\n"
                                 "/e\n"
                                 "/f /g 301 extra\n"
                                 "/*/x /y\n"
                                 "/:/x /y\n"
                                 "/h /i\n",
                                 &told);
    // This is an ASSERT because the checks below index up to `told[7]`.
    ASSERT_EQ(told.size(), 8u);
    EXPECT_EQ(told[0], "line 2: a target on another host is left out: https://evil.example/");
    // `rfind(prefix, 0) == 0` is a starts-with test, so only the opening words of the report are
    // pinned down.
    EXPECT_EQ(told[1].rfind("line 3: a target on another host", 0), 0u) << told[1];
    EXPECT_EQ(told[2].rfind("line 4: a target is a path on this server", 0), 0u) << told[2];
    EXPECT_EQ(told[3], "line 5: a status is 200, 301, 302, 307 or 308: 404");
    EXPECT_EQ(told[4], "line 6: not FROM TO [STATUS]: /e");
    EXPECT_EQ(told[5].rfind("line 7: not FROM TO", 0), 0u) << told[5];
    EXPECT_EQ(told[6].rfind("line 8: a * only at the end", 0), 0u) << told[6];
    EXPECT_EQ(told[7].rfind("line 9: a placeholder", 0), 0u) << told[7];
    EXPECT_EQ(Where(rules, "/a"), "301 /b");
    EXPECT_EQ(Where(rules, "/h"), "301 /i");
    // A rejected line leaves no rule behind, so "/ext" matches nothing rather than some partial
    // rule.
    EXPECT_EQ(Where(rules, "/ext"), "-");

    // Bounded: the rules after the thousandth are left out with one report.
    std::string many;
    for (int i = 0; i < 1005; ++i)
        many += "/r" + std::to_string(i) + " /t\n";
    told.clear();
    auto const bounded = Redirects(many, &told);
    EXPECT_EQ(bounded.redirects.size(), 1000u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("line 1001: more than 1000 rules", 0), 0u) << told[0];
}

TEST(SiteRules, HeadersOfEveryMatchingPath) {
    site_rules rules;
    std::vector<std::string> told;
    // A field line may be indented with spaces or a tab. The "a\x01" "b" literal is split so that
    // the hex escape ends at \x01 and does not swallow the b.
    rules.read_headers("/*\n"
                       "  X-Frame-Options: DENY\n"
                       "/assets/*\n"
                       "  Cache-Control: public, max-age=31536000, immutable\n"
                       "\tContent-Length: 5\n"
                       "/index.html\n"
                       "  Cache-Control: no-cache\n"
                       "/data.bin\n"
                       "  Content-Type: application/x-plant\n"
                       "  Bad Name: x\n"
                       "  X-Ctl: a\x01"
                       "b\n"
                       "assets/*\n"
                       "  X-Lost: 1\n",
                       told);
    ASSERT_EQ(told.size(), 4u);
    EXPECT_EQ(told[0], "line 5: Content-Length is the server's own: left out: Content-Length: 5");
    EXPECT_EQ(told[1].rfind("line 10: not Name: value", 0), 0u) << told[1];
    EXPECT_EQ(told[2].rfind("line 11: a value of visible ASCII", 0), 0u) << told[2];
    EXPECT_EQ(told[3].rfind("line 12: a path must begin with /", 0), 0u) << told[3];

    // `asked` is the request path and `served` is the file sent. "/trend" still gets index.html's
    // no-cache, so blocks are also matched against the served path. Content-Type comes back in
    // `type`, not in the CRLF-ended `fields`.
    struct Case {
        const char* asked;
        const char* served;
        const char* fields;
        const char* type;
    } cases[] = {
        {"/assets/app-3f2a.js", "/assets/app-3f2a.js",
         "X-Frame-Options: DENY\r\nCache-Control: public, max-age=31536000, immutable\r\n", ""},
        {"/", "/index.html", "X-Frame-Options: DENY\r\nCache-Control: no-cache\r\n", ""},
        {"/trend", "/index.html", "X-Frame-Options: DENY\r\nCache-Control: no-cache\r\n", ""},
        {"/data.bin", "/data.bin", "X-Frame-Options: DENY\r\n", "application/x-plant"},
    };
    for (auto& c : cases) {
        std::string fields, type;
        rules.fields_for(c.asked, c.served, fields, type);
        EXPECT_EQ(fields, c.fields) << c.asked;
        EXPECT_EQ(type, c.type) << c.asked;
    }
}

// Only the two rule files at the root count, also when written "//", "/./" or without a leading
// slash. Nested, suffixed or embedded names do not count.
TEST(SiteRules, TheFilesThemselvesAreNamed) {
    for (const char* path : {"/_redirects", "/_headers", "//_headers", "/./_redirects", "_headers"})
        EXPECT_TRUE(names_rules_file(path)) << path;
    for (const char* path : {"/", "/sub/_headers", "/_headers.txt", "/_redirects/x", "/x_headers"})
        EXPECT_FALSE(names_rules_file(path)) << path;
}
