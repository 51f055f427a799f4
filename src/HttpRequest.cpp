/*
 * Opens a path as a regular file without waiting, and reports a missing file apart from other
 * failures, which carry the system's text. It also decides from the counts and values of origin,
 * host and fetch-site inputs whether a request is cross-origin.
 */
#include "HttpRequest.h"

#include "HttpHost.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace beast = boost::beast;

open_result open_static_file(std::string const& path, static_file& file, std::string& message) {
    auto const error = [&message](int nError) {
        boost::system::error_code ec(nError, boost::system::generic_category());
        // Only a missing file gives not_found, with `message` left as it was; any other error
        // fills `message` for the caller.
        if (ec == boost::system::errc::no_such_file_or_directory)
            return open_result::not_found;
        message = ec.message();
        return open_result::failed;
    };

    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked next. For a
    // regular file the flag changes nothing, so it stays.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return error(errno);
    struct stat st {};
    // The type is checked through the descriptor, so it is that of what was actually opened.
    if (::fstat(fd, &st) != 0) {
        int nError = errno;
        ::close(fd);
        return error(nError);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode))
            return error(EISDIR);
        message = "Not a regular file";
        return open_result::failed;
    }
    file.reset(fd, static_cast<std::uint64_t>(st.st_size));
    return open_result::ok;
}

bool is_cross_origin(std::size_t origins, beast::string_view origin, std::size_t hosts,
                     beast::string_view host, std::size_t fetch_sites,
                     beast::string_view fetch_site) {
    // More than one fetch-site value counts as cross-origin; a single one passes only as
    // "same-origin" or "none", in any case.
    if (fetch_sites > 1)
        return true;
    if (fetch_sites == 1 && !beast::iequals(fetch_site, "same-origin") &&
        !beast::iequals(fetch_site, "none"))
        return true;
    // With no origin, the fetch-site check alone decides.
    if (origins == 0)
        return false;
    if (origins > 1 || hosts != 1)
        return true;
    // A serialised origin: scheme "://" host [":" port], nothing after it. "null" has no "://".
    auto const scheme_end = origin.find("://");
    if (scheme_end == beast::string_view::npos || scheme_end == 0)
        return true;
    host_and_port from, to;
    if (!parse_authority(origin.substr(scheme_end + 3), from) || !parse_authority(host, to))
        return true;
    // Only host, compared case-insensitively, and port are compared; the scheme is not.
    return !beast::iequals(from.host, to.host) || from.port != to.port;
}
