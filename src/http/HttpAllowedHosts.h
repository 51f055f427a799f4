// The host names the server answers to. A page on another site whose name has been pointed at
// the controller's address (DNS rebinding) is of the same origin as the server to the browser,
// so only the Host field tells it apart: a request naming a host not listed here is refused.
#pragma once

#include <boost/beast/core/string.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// A name that is learnt once, on another thread, and read by any thread from then on.
class learnt_name {
public:
    void learn(std::string name);
    // Empty until learnt.
    boost::beast::string_view get() const;

private:
    std::string name_;
    std::atomic<bool> learnt_{false};
};

class allowed_hosts {
public:
    // Accepted always: IP literals (a dotted-quad IPv4 address, a bracketed IPv6 address),
    // "localhost" and names under ".localhost", `host_name`, that name under ".local", and the
    // canonical name once learnt. Besides them the names in `listed`, separated by commas and/or
    // white space; an entry "*" accepts every name.
    allowed_hosts(boost::beast::string_view listed, std::string host_name,
                  std::shared_ptr<learnt_name const> canonical_name = nullptr);

    // The controller's own names: its host name now, its canonical name once looked up. The
    // lookup runs once per process, on a thread of its own, so that a controller without a name
    // service starts at once and answers to its other names meanwhile.
    static allowed_hosts for_this_host(boost::beast::string_view listed);

    // Whether a request naming `host` (the host part of a valid Host field: a name, an IPv4
    // address or a bracketed IPv6 address) is answered. Case and one trailing dot don't count.
    bool allows(boost::beast::string_view host) const;

    bool allows_any() const { return any_; }
    // The names answered to besides IP literals and localhost (the host name, that name under
    // ".local", the listed names; the canonical name once learnt), as a certificate names them.
    std::vector<std::string> names() const;
    // The names as the operator is told them: "IP addresses, localhost, plc, plc.local, ...".
    std::string describe() const;

private:
    bool any_ = false;
    std::vector<std::string> names_; // lower case, without a trailing dot
    std::shared_ptr<learnt_name const> canonical_name_;
};

// The name of the registry value that lists further names.
constexpr char allowed_hosts_value[] = "VelmoraAllowedHosts";
