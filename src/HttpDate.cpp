#include "HttpDate.h"

#include <cstdio>

namespace {

constexpr char const* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char const* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the date into `out`, which has room for http_date_size + 1 characters.
void write_http_date(std::time_t when, char* out) {
    std::tm t{};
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
    return std::string(text, http_date_size);
}

boost::beast::string_view http_date_now() {
    // One per I/O thread: no lock, and a second's requests share one formatting.
    thread_local std::time_t second = -1;
    thread_local char text[http_date_size + 1];
    std::time_t const now = std::time(nullptr);
    if (now != second) {
        write_http_date(now, text);
        second = now;
    }
    return {text, http_date_size};
}
