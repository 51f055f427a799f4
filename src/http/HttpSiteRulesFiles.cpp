#include "HttpSiteRulesFiles.h"

#include "HttpPath.h"

#include "Log.h"

#include <cerrno>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The second of the system's clock: the cheapest clock there is. A clock set back or forth
// only makes the next look come sooner.
std::int64_t this_second() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// A rules file's text, at most its bound; what can't be read, or lies beyond the bound (cut at
// the last line that ends within it), told in `reports`. Only a regular file is read, and the
// open can neither wait nor take a terminal.
std::string read_file(std::string const& path, std::vector<std::string>& reports) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT)
            reports.push_back(std::string("cannot be read: ") + std::strerror(errno));
        return {};
    }
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reports.push_back("is not a regular file: left out");
    } else {
        text.resize(site_rules::max_file_size + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t const n = ::read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (got > site_rules::max_file_size) {
            reports.push_back("is larger than " + std::to_string(site_rules::max_file_size / 1024) +
                              " KiB: what follows the last line within that is left out");
            auto const last = text.rfind('\n', site_rules::max_file_size - 1);
            text.resize(last == std::string::npos ? 0 : last + 1);
        }
    }
    ::close(fd);
    return text;
}

void tell(std::string const& path, std::vector<std::string> const& reports) {
    for (auto const& r : reports)
        log_line(log_level::warning, path + (r.rfind("line ", 0) == 0 ? ", " : " ") + r);
}

} // namespace

site_rules_files::site_rules_files(std::string root)
    : redirects_path_(path_cat(root, std::string("/") + redirects_file_name)),
      headers_path_(path_cat(root, std::string("/") + headers_file_name)), checked_(this_second()) {
    redirects_ = look(redirects_path_);
    headers_ = look(headers_path_);
    read_again(true, true);
}

site_rules_files::version site_rules_files::look(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return file_version::of(st);
}

// The changed files read again: a file's lines are told once for each version of it.
void site_rules_files::read_again(bool redirects, bool headers) {
    std::vector<std::string> reports;
    if (redirects) {
        read_.redirects.clear();
        if (redirects_)
            read_.read_redirects(read_file(redirects_path_, reports), reports);
        tell(redirects_path_, reports);
    }
    reports.clear();
    if (headers) {
        read_.headers.clear();
        if (headers_)
            read_.read_headers(read_file(headers_path_, reports), reports);
        tell(headers_path_, reports);
    }
    if (read_.empty())
        rules_.reset();
    else
        rules_ = std::make_shared<site_rules const>(read_);
    has_rules_.store(rules_ != nullptr, std::memory_order_release);
}

std::shared_ptr<site_rules const> site_rules_files::current() {
    auto const now = this_second();
    // Looked at this second, and no rules: nothing to lock for.
    if (now == checked_.load(std::memory_order_relaxed) &&
        !has_rules_.load(std::memory_order_acquire))
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (now != checked_.load(std::memory_order_relaxed)) {
        checked_.store(now, std::memory_order_relaxed);
        auto const r = look(redirects_path_);
        auto const h = look(headers_path_);
        bool const redirects = r != redirects_;
        bool const headers = h != headers_;
        redirects_ = r;
        headers_ = h;
        if (redirects || headers)
            read_again(redirects, headers);
    }
    return rules_;
}
