/*
 * Formats and parses HTTP dates. One helper writes the fixed-length IMF-fixdate into a caller's
 * buffer, both for a one-off string and for a per-thread cache of the current second's Date text.
 * Parsing tells the three accepted forms apart by where the first comma falls. It reads each form
 * at fixed offsets with small digit, month and clock readers, then converts the UTC broken-down
 * time with timegm.
 */
#include "HttpDate.h"

#include <cstdio>

namespace {

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); month() also reads the month names
// back.
constexpr char const* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char const* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the date into `out`, which has room for http_date_size + 1 characters.
void write_http_date(std::time_t when, char* out) {
    std::tm t{};
    // gmtime_r gives UTC fields, as the GMT in the text requires.
    gmtime_r(&when, &t);
    // The fields of a broken-down time are in range, so the text has its fixed length.
    std::snprintf(out, http_date_size + 1, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  day_names[t.tm_wday % 7], t.tm_mday, month_names[t.tm_mon % 12],
                  (t.tm_year + 1900) % 10000, t.tm_hour, t.tm_min, t.tm_sec);
}

} // namespace

std::string format_http_date(std::time_t when) {
    char text[http_date_size + 1];
    write_http_date(when, text);
    // Exactly http_date_size characters are kept, leaving out the terminating null that snprintf
    // wrote.
    return std::string(text, http_date_size);
}

namespace {

// Reads `digits` decimal digits at `text[at]`.
bool number(boost::beast::string_view text, std::size_t at, std::size_t digits, int& value) {
    // The bounds are checked first, so a short text fails instead of being read past its end.
    if (at + digits > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        // Builds the value digit by digit: "1994" gives 1, 19, 199, 1994.
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool month(boost::beast::string_view text, std::size_t at, int& value) {
    if (at + 3 > text.size())
        return false;
    for (int m = 0; m < 12; ++m)
        if (text.substr(at, 3) == month_names[m]) {
            value = m;
            return true;
        }
    return false;
}

// "hh:mm:ss" at `at`.
bool clock_time(boost::beast::string_view text, std::size_t at, std::tm& t) {
    // The length of all eight characters is checked before the colons are indexed. Seconds up to
    // 60 allow a leap second, while "24:00:00" is refused.
    return number(text, at, 2, t.tm_hour) && at + 8 <= text.size() && text[at + 2] == ':' &&
           number(text, at + 3, 2, t.tm_min) && text[at + 5] == ':' &&
           number(text, at + 6, 2, t.tm_sec) && t.tm_hour < 24 && t.tm_min < 60 && t.tm_sec < 61;
}

} // namespace

bool parse_http_date(boost::beast::string_view text, std::time_t& when) {
    std::tm t{};
    int year = 0;
    auto const comma = text.find(',');
    // A comma at index 3 follows a three-letter day name (IMF-fixdate). A comma elsewhere follows
    // a full day name (the RFC 850 form). No comma means the asctime form.
    if (comma == 3) {
        // "Sun, 06 Nov 1994 08:49:37 GMT"
        if (text.size() != 29 || text[4] != ' ' || !number(text, 5, 2, t.tm_mday) ||
            text[7] != ' ' || !month(text, 8, t.tm_mon) || text[11] != ' ' ||
            !number(text, 12, 4, year) || text[16] != ' ' || !clock_time(text, 17, t) ||
            text.substr(25) != " GMT")
            return false;
    } else if (comma != boost::beast::string_view::npos) {
        // "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year in this century or the last.
        auto const rest = text.substr(comma + 1);
        if (rest.size() != 23 || rest[0] != ' ' || !number(rest, 1, 2, t.tm_mday) ||
            rest[3] != '-' || !month(rest, 4, t.tm_mon) || rest[7] != '-' ||
            !number(rest, 8, 2, year) || rest[10] != ' ' || !clock_time(rest, 11, t) ||
            rest.substr(19) != " GMT")
            return false;
        // For example, 94 becomes 1994 and 05 becomes 2005.
        year += year < 70 ? 2000 : 1900;
    } else {
        // "Sun Nov  6 08:49:37 1994"
        if (text.size() != 24 || text[3] != ' ' || !month(text, 4, t.tm_mon) || text[7] != ' ')
            return false;
        // asctime pads a one-digit day with a space, which is read here as a leading zero, so " 6"
        // gives 6.
        char const day[2] = {text[8] == ' ' ? '0' : text[8], text[9]};
        if (!number(boost::beast::string_view(day, 2), 0, 2, t.tm_mday) || text[10] != ' ' ||
            !clock_time(text, 11, t) || text[19] != ' ' || !number(text, 20, 4, year))
            return false;
    }
    // The day is only checked to lie in 1 to 31, and years before 1970 are refused.
    if (t.tm_mday < 1 || t.tm_mday > 31 || year < 1970)
        return false;
    t.tm_year = year - 1900;
    when = timegm(&t);
    // timegm signals failure with -1, which is then reported as an unreadable date.
    return when != static_cast<std::time_t>(-1);
}

boost::beast::string_view http_date_now() {
    // One per I/O thread: no lock, and a second's requests share one formatting.
    thread_local std::time_t second = -1;
    thread_local char text[http_date_size + 1];
    std::time_t const now = std::time(nullptr);
    // second starts at -1, so the first call on a thread always formats. Later calls within the
    // same second reuse the text.
    if (now != second) {
        write_http_date(now, text);
        second = now;
    }
    return {text, http_date_size};
}
