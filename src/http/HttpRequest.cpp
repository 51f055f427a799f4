/*
 * Decides whether a command request came from another origin, from its Origin, Host and
 * Sec-Fetch-Site field counts and values.
 */
#include "HttpRequest.h"

#include "HttpHost.h"

namespace beast = boost::beast;

bool is_cross_origin(std::size_t origins, beast::string_view origin, std::size_t hosts,
                     beast::string_view host, std::size_t fetch_sites,
                     beast::string_view fetch_site) {
    // A repeated Sec-Fetch-Site, or one other than same-origin or none, refuses before Origin is
    // read.
    if (fetch_sites > 1)
        return true;
    if (fetch_sites == 1 && !beast::iequals(fetch_site, "same-origin") &&
        !beast::iequals(fetch_site, "none"))
        return true;
    if (origins == 0)
        return false;
    if (origins > 1 || hosts != 1)
        return true;
    // A serialised origin: scheme "://" host [":" port], nothing after it. "null" has no "://".
    auto const scheme_end = origin.find("://");
    if (scheme_end == beast::string_view::npos || scheme_end == 0)
        return true;
    // Hosts compare ignoring case and ports exactly; an authority that can't be parsed counts as
    // cross-origin.
    host_and_port from, to;
    if (!parse_authority(origin.substr(scheme_end + 3), from) || !parse_authority(host, to))
        return true;
    return !beast::iequals(from.host, to.host) || from.port != to.port;
}
