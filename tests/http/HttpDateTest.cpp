// Dates in responses.
#include "HttpDate.h"

#include <gtest/gtest.h>

#include <string>

// 784111777 seconds after the epoch is Sunday, 6 Nov 1994 08:49:37 UTC. 951782400 checks the leap
// day of 2000.
TEST(HttpDate, FormatsImfFixdate) {
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDate, NowIsTodaysDate) {
    // The clock is read before and after the call because a second may pass during it, so the text
    // must match one of the two.
    auto const before = std::time(nullptr);
    std::string const now(http_date_now());
    auto const after = std::time(nullptr);
    EXPECT_TRUE(now == format_http_date(before) || now == format_http_date(after)) << now;
    EXPECT_EQ(now.size(), http_date_size);
}

// The accepted forms are IMF-fixdate, the form with a full weekday and a two-digit year, and the
// asctime form with a space-padded day. Another zone, a single-digit day, hour 24, day 32 and
// years before 1970 are refused.
TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    struct Case {
        const char* text;
        std::time_t when; // -1: not a date
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
        {"Sun, 06 Nov 1994 08:49:37", -1},
        {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Now 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
        {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1969 08:49:37 GMT", -1},
        {"784111777", -1},
        {"", -1},
    };
    for (auto& c : cases) {
        std::time_t when = -1;
        bool const ok = parse_http_date(c.text, when);
        // The result is compared only on success. What a failed parse leaves in `when` is not
        // checked.
        EXPECT_EQ(ok, c.when != -1) << c.text;
        if (ok) {
            EXPECT_EQ(when, c.when) << c.text;
        }
    }
}
