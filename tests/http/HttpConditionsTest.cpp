// Entity-tag lists and accepted content codings.
#include "HttpConditions.h"

#include <gtest/gtest.h>

// Each list is matched against the strong tag and then its weak form, and both must give the same
// verdict. A comma inside quotes does not split a tag, a lowercase "w/" is no weak prefix, and an
// unquoted or unclosed tag never matches.
TEST(Conditions, EntityTagListsMatchByWeakComparison) {
    struct Case {
        const char* list;
        bool matches; // "abc"
    } cases[] = {
        {"\"abc\"", true},
        {"W/\"abc\"", true},
        {"\"x\", \"abc\"", true},
        {" ,\"x\" ,W/\"abc\"", true},
        {"*", true},
        {"\"x\", *", true},
        {"\"abd\"", false},
        {"abc", false},
        {"\"abc", false},
        {"", false},
        {"\"a,b\", \"abc\"", true},
        {"w/\"abc\"", false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(none_match_matches(c.list, "\"abc\""), c.matches) << c.list;
        EXPECT_EQ(none_match_matches(c.list, "W/\"abc\""), c.matches) << c.list;
    }
}

// Parameters other than q are ignored. A q of 0 in any precision, one above 1, or one that is not
// a number refuses. An explicit "gzip;q=0" outweighs a later "*", and "x-gzip" counts as gzip.
TEST(Conditions, GzipIsAcceptedWithAQValueAboveZero) {
    struct Case {
        const char* acceptEncoding;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"deflate, gzip", true},
        {"gzip;q=0.001", true},
        {"gzip ; q=1.000", true},
        {"*", true},
        {"br, *;q=0.1", true},
        {"gzip;level=9", true},
        {"", false},
        {"br", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"*;q=0", false},
        {"gzip;q=0, *", false},
        {"gzip;q=2", false},
        {"gzip;q=x", false},
        {"gzipx", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(accepts_gzip(c.acceptEncoding), c.gzip) << c.acceptEncoding;
}
