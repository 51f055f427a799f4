// The host names the server answers to.
#include "HttpAllowedHosts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>

// Three lists share one learnt_name: an empty one, one of three names, and one holding "*". Every
// case is checked against all three, so the default admissions must hold in each list.
TEST(AllowedHosts, AcceptsAddressesLocalhostOwnAndListedNames) {
    auto canonical = std::make_shared<learnt_name>();
    // Even with an empty list, dotted-quad and bracketed IPv6 addresses, localhost and its
    // subdomains, and the own name "plc" with or without ".local" are admitted. Case and one
    // trailing dot are ignored.
    allowed_hosts const none("", "plc", canonical);
    // Entries are split at commas and whitespace (a tab included) and compared case-insensitively
    // and as whole names: "hmi.example.evil" stays refused.
    allowed_hosts const listed("hmi.example,  Line3.Example\tother ", "plc", canonical);
    // A "*" entry, even after another name, admits every host, the empty one and malformed
    // addresses included.
    allowed_hosts const any("a, *", "plc", canonical);
    struct Case {
        const char* host;
        bool byDefault, whenListed;
    } cases[] = {
        {"10.1.2.3", true, true},
        {"255.255.255.255", true, true},
        {"[::1]", true, true},
        {"[2001:db8::7]", true, true},
        {"localhost", true, true},
        {"LocalHost.", true, true},
        {"hmi.localhost", true, true},
        {"plc", true, true},
        {"PLC.", true, true},
        {"plc.local", true, true},
        {"plc.Local.", true, true},
        {"plc.example.com", false, false}, // the canonical name, before it is learnt
        {"evil.example", false, false},
        {"10.1.2.3.evil.example", false, false},
        {"10.1.2", false, false},
        {"010.1.2.3", false, false},
        {"256.1.2.3", false, false},
        {"localhost.evil.example", false, false},
        {"evil-localhost", false, false},
        {"plc.evil", false, false},
        {"[v1.x]", false, false},
        {"hmi.example", false, true},
        {"HMI.Example.", false, true},
        {"line3.example", false, true},
        {"other", false, true},
        {"hmi.example.evil", false, false},
        {"", false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(none.allows(c.host), c.byDefault) << c.host;
        EXPECT_EQ(listed.allows(c.host), c.whenListed) << c.host;
        EXPECT_TRUE(any.allows(c.host)) << c.host;
    }
    // The canonical name is shared by pointer, so learning it changes what the already built lists
    // admit. "example.com" shows that a suffix of it is not enough.
    canonical->learn("plc.example.com");
    EXPECT_TRUE(none.allows("plc.example.com"));
    EXPECT_TRUE(none.allows("Plc.Example.Com."));
    EXPECT_FALSE(none.allows("example.com"));
}

// The controller's own names come from the system: its host name now, its canonical name once
// looked up (never awaited).
TEST(AllowedHosts, ForThisHostAnswersToItsHostName) {
    // The zeroed buffer and the size less one keep the name terminated even if gethostname
    // truncates it.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    auto const hosts = allowed_hosts::for_this_host("");
    EXPECT_TRUE(hosts.allows(name));
    EXPECT_TRUE(hosts.allows(std::string(name) + ".local"));
    EXPECT_FALSE(hosts.allows("evil.example"));
    EXPECT_FALSE(hosts.allows_any());
}
