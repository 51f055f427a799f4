// The authority of a Host field or an origin: what is one, and how it splits.
#include "HttpHost.h"

#include <gtest/gtest.h>

#include <string>

// A trailing colon gives an empty port. Hosts may be registered names with percent escapes of two
// hex digits, dotted IPv4, bracketed IPv6 or bracketed "v" forms. Userinfo, delimiters of a path,
// query or fragment, a zone in brackets, IPv4 in brackets and bare IPv6 are refused.
TEST(ParseAuthority, SplitsHostAndPortOrRefuses) {
    struct Case {
        const char* authority;
        const char* host; // nullptr: not an authority
        const char* port;
    } cases[] = {
        {"localhost", "localhost", ""},
        {"plc.example:42341", "plc.example", "42341"},
        {"plc:", "plc", ""},
        {"10.1.2.3:80", "10.1.2.3", "80"},
        {"[::1]:42341", "[::1]", "42341"},
        {"[2001:db8::7]", "[2001:db8::7]", ""},
        {"[::ffff:10.1.2.3]", "[::ffff:10.1.2.3]", ""},
        {"[v1.x:y]", "[v1.x:y]", ""},
        {"a%20b", "a%20b", ""},
        {"a-b_c~d!$&'()*+;=", "a-b_c~d!$&'()*+;=", ""},
        {"", nullptr, nullptr},
        {":80", nullptr, nullptr},
        {"user@plc", nullptr, nullptr},
        {"plc/index.html", nullptr, nullptr},
        {"plc?x", nullptr, nullptr},
        {"plc#x", nullptr, nullptr},
        {"a,b", nullptr, nullptr},
        {"a b", nullptr, nullptr},
        {"plc:8o", nullptr, nullptr},
        {"plc:80:81", nullptr, nullptr},
        {"a%2", nullptr, nullptr},
        {"a%zz", nullptr, nullptr},
        {"[::1", nullptr, nullptr},
        {"[::1]x", nullptr, nullptr},
        {"[fe80::1%eth0]", nullptr, nullptr},
        {"[10.1.2.3]", nullptr, nullptr},
        {"[]", nullptr, nullptr},
        {"[v1.]", nullptr, nullptr},
        {"::1", nullptr, nullptr},
    };
    for (auto& c : cases) {
        host_and_port out;
        bool const ok = parse_authority(c.authority, out);
        // ASSERT stops at the first wrong verdict, so a refused authority's output is never read.
        // The null host column marks the refusals.
        ASSERT_EQ(ok, c.host != nullptr) << c.authority;
        if (ok) {
            EXPECT_EQ(std::string(out.host), c.host) << c.authority;
            EXPECT_EQ(std::string(out.port), c.port) << c.authority;
        }
    }
}
