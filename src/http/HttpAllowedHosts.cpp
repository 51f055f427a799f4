#include "HttpAllowedHosts.h"

#include "SignalFreeThread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <thread>
#include <unistd.h>

namespace beast = boost::beast;

namespace {

std::string lower_name(beast::string_view s) {
    if (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_ipv4(beast::string_view s) {
    if (s.size() > 15 || s.size() < 7 || s.find_first_not_of("0123456789.") != s.npos)
        return false;
    char text[16];
    s.copy(text, s.size());
    text[s.size()] = '\0';
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1; // four decimal parts, nothing else
}

std::string own_host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return lower_name(name);
}

// The canonical name of `host_name` by the system's name service (for example from DNS or
// /etc/hosts); empty when there is none.
std::string canonical_name_of(std::string const& host_name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (host_name.empty() || getaddrinfo(host_name.c_str(), nullptr, &hints, &found) != 0)
        return {};
    std::string name = found->ai_canonname ? lower_name(found->ai_canonname) : std::string();
    freeaddrinfo(found);
    return name;
}

} // namespace

void learnt_name::learn(std::string name) {
    name_ = std::move(name);
    learnt_.store(true, std::memory_order_release);
}

beast::string_view learnt_name::get() const {
    if (!learnt_.load(std::memory_order_acquire))
        return {};
    return name_;
}

allowed_hosts::allowed_hosts(beast::string_view listed, std::string host_name,
                             std::shared_ptr<learnt_name const> canonical_name)
    : canonical_name_(std::move(canonical_name)) {
    host_name = lower_name(host_name);
    if (!host_name.empty()) {
        names_.push_back(host_name);
        names_.push_back(host_name + ".local");
    }
    while (!listed.empty()) {
        auto const start = listed.find_first_not_of(", \t\r\n");
        if (start == beast::string_view::npos)
            break;
        listed.remove_prefix(start);
        auto const end = listed.find_first_of(", \t\r\n");
        auto const entry = listed.substr(0, end);
        if (entry == "*")
            any_ = true;
        else
            names_.push_back(lower_name(entry));
        listed.remove_prefix(entry.size());
    }
}

std::string allowed_hosts::describe() const {
    if (any_)
        return "any name";
    std::string out = "IP addresses, localhost";
    for (auto const& name : names_)
        out += ", " + name;
    return out;
}

std::vector<std::string> allowed_hosts::names() const {
    auto out = names_;
    if (canonical_name_ && !canonical_name_->get().empty())
        out.emplace_back(canonical_name_->get());
    return out;
}

allowed_hosts allowed_hosts::for_this_host(beast::string_view listed) {
    static std::string const host_name = own_host_name();
    static auto const canonical = [] {
        auto name = std::make_shared<learnt_name>();
        try {
            // Detached: a name service that never answers must not hold up the end of the
            // process. So the thread touches only what it owns: the name by its own reference,
            // a copy of the host name (the static one may be destroyed before it is done). It
            // takes no signal: a stop signal must reach the thread that waits for it.
            start_signal_free_thread([name, host = host_name] {
                name->learn(canonical_name_of(host));
            }).detach();
        } catch (std::system_error const&) {
            // No thread: the controller answers to its other names.
        }
        return std::shared_ptr<learnt_name const>(name);
    }();
    return allowed_hosts(listed, host_name, canonical);
}

bool allowed_hosts::allows(beast::string_view host) const {
    if (any_)
        return true;
    if (!host.empty() && host.front() == '[')
        return host.size() > 2 && host[1] != 'v' && host[1] != 'V'; // IPv6, not a future format
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    auto const is = [host](beast::string_view name) { return beast::iequals(host, name); };
    if (is("localhost") || is_ipv4(host))
        return true;
    if (host.size() > 10 && beast::iequals(host.substr(host.size() - 10), ".localhost"))
        return true;
    for (auto const& allowed : names_)
        if (is(allowed))
            return true;
    return canonical_name_ && !canonical_name_->get().empty() && is(canonical_name_->get());
}
