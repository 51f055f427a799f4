#include "HttpHost.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace beast = boost::beast;

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Unreserved characters and the sub-delimiters but ',': a Host holding a comma reads as a
// list of hosts to some recipients.
bool is_name_char(char c) {
    return is_alnum(c) || (c != '\0' && std::strchr("-._~!$&'()*+;=", c) != nullptr);
}

// A host name or IPv4 address: name characters and %-escapes, at least one character.
bool is_reg_name(beast::string_view s) {
    if (s.empty())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))
                return false;
            i += 2;
        } else if (!is_name_char(s[i])) {
            return false;
        }
    }
    return true;
}

// What stands between the brackets: an IPv6 address, or "v" HEX "." followed by name
// characters and colons (an address format yet to come).
bool is_ip_literal_content(beast::string_view s) {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
        std::size_t i = 1;
        while (i < s.size() && is_hex(s[i]))
            ++i;
        if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size())
            return false;
        for (++i; i < s.size(); ++i)
            if (!is_name_char(s[i]) && s[i] != ':')
                return false;
        return true;
    }
    if (s.empty() || s.size() > 45)
        return false;
    char text[46];
    s.copy(text, s.size());
    text[s.size()] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET6, text, address) == 1;
}

} // namespace

bool parse_authority(beast::string_view authority, host_and_port& out) {
    std::size_t host_end = 0;
    if (!authority.empty() && authority.front() == '[') {
        host_end = authority.find(']');
        if (host_end == beast::string_view::npos ||
            !is_ip_literal_content(authority.substr(1, host_end - 1)))
            return false;
        ++host_end;
    } else {
        host_end = authority.find(':');
        if (host_end == beast::string_view::npos)
            host_end = authority.size();
        if (!is_reg_name(authority.substr(0, host_end)))
            return false;
    }
    beast::string_view port = authority.substr(host_end);
    if (!port.empty()) {
        if (port.front() != ':')
            return false;
        port.remove_prefix(1);
        for (char c : port)
            if (!is_digit(c))
                return false;
    }
    out.host = authority.substr(0, host_end);
    out.port = port;
    return true;
}
