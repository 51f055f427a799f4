/*
 * Builds the access log's lines: log_quoted escapes header text for a quoted field, access_line
 * joins an access_record's fields with the elapsed time and any command fields, and
 * access_log::write takes the end time when it is called and hands the line to its log file.
 */
#include "HttpAccessLog.h"

#include <algorithm>
#include <cstdio>

namespace beast = boost::beast;

std::string log_quoted(beast::string_view text, std::size_t limit) {
    if (text.empty())
        return "-";
    std::string out;
    out.reserve(std::min(text.size(), limit) + 8);
    // At most `limit` input bytes are read, and escaping can make each one four. Example: limit 3
    // on ab"cd gives ab\x22...
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

std::string access_line(access_record const& r, std::chrono::steady_clock::time_point done) {
    std::tm local{};
    localtime_r(&r.when, &local);
    char when[40];
    std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
    auto const micros =
        std::chrono::duration_cast<std::chrono::microseconds>(done - r.start).count();
    char took[32];
    // Microseconds shown as milliseconds with three decimals: 1234567 gives 1234.567.
    std::snprintf(took, sizeof took, "%.3f", static_cast<double>(micros) / 1000.0);
    std::string line = r.client + " - - [" + when + "] \"" + r.request + "\" " +
                       std::to_string(r.status) + " " + std::to_string(r.bytes) + " \"" +
                       r.referer + "\" \"" + r.agent + "\" " + took;
    if (r.tls)
        line += " https";
    if (r.command)
        line += std::string(" ") + r.command + " " + std::to_string(r.payload) + " " +
                (r.runtime_reached ? std::to_string(r.runtime_status) : std::string("-"));
    // An outcome is written only for a command, after its runtime status.
    if (r.command && r.outcome)
        line += std::string(" ") + r.outcome;
    return line;
}

void access_log::write(access_record const& r) const {
    file_->write(access_line(r, std::chrono::steady_clock::now()));
}
