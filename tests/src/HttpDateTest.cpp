// Dates in responses.
#include "HttpDate.h"

#include <gtest/gtest.h>

#include <string>

// Checks that format_http_date gives the fixed GMT form for epoch zero and a leap day, and that
// http_date_now matches the clock with http_date_size characters.
TEST(HttpDate, FormatsImfFixdate) {
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDate, NowIsTodaysDate) {
    auto const before = std::time(nullptr);
    std::string const now(http_date_now());
    auto const after = std::time(nullptr);
    // The clock may tick between reads, so either second matches.
    EXPECT_TRUE(now == format_http_date(before) || now == format_http_date(after)) << now;
    EXPECT_EQ(now.size(), http_date_size);
}
