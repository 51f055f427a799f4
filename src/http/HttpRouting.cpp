#include "HttpRouting.h"

#include "HttpConditions.h"
#include "HttpHost.h"
#include "HttpPath.h"
#include "HttpRange.h"
#include "HttpRefusal.h"
#include "HttpSiteRules.h"
#include "HttpTarget.h"

#include "Log.h"

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using request_type = request_reader::request_type;
using fields_type = request_reader::fields_type;

http_route refusal(http::status status, std::string text) {
    http_route route;
    route.status = status;
    route.text = std::move(text);
    return route;
}

bool from_other_origin(fields_type const& fields) {
    return is_cross_origin(fields.count(http::field::origin), fields[http::field::origin],
                           fields.count(http::field::host), fields[http::field::host],
                           fields.count("Sec-Fetch-Site"), fields["Sec-Fetch-Site"]);
}

// A POST under the service prefix: a command, unless a page of another origin sent it.
http_route serve_command(request_type& req) {
    // Before any command is decoded: a page of another origin must not reach the runtime.
    if (from_other_origin(req.base()))
        return refusal(http::status::forbidden, html_escape("Cross-origin request refused"));
    http_route route;
    route.what = http_route::kind::command;
    route.command = command_request{std::move(req.body()), req.version(), req.keep_alive()};
    return route;
}

// Whether a GET or HEAD finds the client's copy of `file` current: If-None-Match when there is
// one, else If-Modified-Since (`now`: the time now).
bool client_copy_is_current(fields_type const& fields, cached_file const& file, std::time_t now) {
    auto const tags = fields.equal_range(http::field::if_none_match);
    if (tags.first != tags.second) {
        for (auto it = tags.first; it != tags.second; ++it)
            if (none_match_matches(it->value(), head_of(file).etag))
                return true;
        return false;
    }
    return fields.count(http::field::if_modified_since) == 1 &&
           not_modified_since(fields[http::field::if_modified_since], file.version.modified.tv_sec,
                              now);
}

// The part of `file` a GET asks for with one Range field, when an If-Range field (if any) names
// this version of it.
range_verdict range_asked(fields_type const& fields, cached_file const& file, byte_range& part) {
    if (fields.count(http::field::range) != 1)
        return range_verdict::whole;
    auto const if_range = fields.count(http::field::if_range);
    if (if_range > 1 ||
        (if_range == 1 && !if_range_holds(fields[http::field::if_range], head_of(file).etag,
                                          file.version.modified.tv_sec)))
        return range_verdict::whole;
    return read_range(fields[http::field::range], file.file.size(), part);
}

// A file the server may not read (or any other failure of the system's) is a mistake of the
// installation: the operator is told, at most once a minute per cause, with how many more
// there were.
void report_file_failure(std::string const& path, std::string const& message) {
    static std::mutex mutex;
    static std::map<std::string, report_limit> limits; // by cause: the system's few texts
    report_limit* limit;
    {
        std::lock_guard<std::mutex> lock(mutex);
        limit = &limits.try_emplace(message, 1, std::chrono::minutes(1)).first->second;
    }
    std::uint64_t left_out = 0;
    if (!limit->admit(left_out))
        return;
    log_line(log_level::warning,
             "cannot serve " + path + ": " + message +
                 (left_out > 0 ? " (and " + std::to_string(left_out) + " more since)" : ""));
}

// The file a path names under the document root: "index.html" for a path ending in '/'.
std::string file_path(std::string const& root, beast::string_view path) {
    std::string out = path_cat(root, path);
    if (!path.empty() && path.back() == '/')
        out.append("index.html");
    return out;
}

// The fields of the site's header rules for a file asked for as `asked` and answered by the
// file at `served` ("index.html" for a folder); a Content-Type they set replaces the file's.
void add_rule_fields(site_rules const& rules, beast::string_view asked, beast::string_view served,
                     bool gzipped, file_response& res) {
    std::string index;
    if (!served.empty() && served.back() == '/') {
        index = std::string(served) + "index.html";
        served = index;
    }
    std::string type;
    rules.fields_for(asked, served, res.rule_fields, type);
    if (!type.empty())
        res.rule_type_fields = std::string("Server: ") + server_name + "\r\nContent-Type: " + type +
                               "\r\n" + (gzipped ? "Content-Encoding: gzip\r\n" : "");
}

http_route not_found(beast::string_view pathPart) {
    return refusal(http::status::not_found,
                   "The resource '" + html_escape(pathPart) + "' was not found.");
}

// A redirect to `location` (a path on this server) with `status`.
http_route redirect(http::status status, std::string location) {
    auto route = refusal(status, {});
    route.field = http::field::location;
    route.text = "Moved to '" + html_escape(location) + "'.";
    route.field_value = std::move(location);
    return route;
}

// The path part of a target as a pattern of the site's rules sees it: before its query.
beast::string_view without_query(beast::string_view target) {
    return target.substr(0, target.find('?'));
}

// A static file: `pathPart` joined to the document root, "index.html" for a target ending in
// '/', from the site's cache. When the whole target names no file, the path before its query
// with its escapes decoded does (a decoded path that could leave the root, or holds a control
// byte, is refused before any file is looked at). A folder named without its slash is
// redirected to the name with one. The site's rules files are never served; where no file
// answers, the site's first redirect rule that matches sends the client elsewhere or names the
// file that answers instead. The file's gzip copy for a client that accepts gzip; 304 when the
// client's copy of it is current; one range of it for a GET that asks for one; the fields of
// the site's header rules. A HEAD gets the header only.
http_route serve_file(http_site const& site, beast::string_view target, beast::string_view pathPart,
                      request_type const& req) {
    std::string decoded;
    bool const has_decoded = decoded_path(pathPart, decoded);
    if (has_decoded && !is_safe_path(decoded))
        return refusal(http::status::bad_request, "Illegal request-target");

    auto const rules = site.rules.current();
    cached_entry files;
    std::string message;
    // The file a path names.
    auto const look = [&](beast::string_view path, std::string& looked_up) {
        looked_up = file_path(site.doc_root, path);
        return site.files.get(looked_up, files, message);
    };
    // A rules file is not found, whatever a rule says.
    if (names_rules_file(without_query(pathPart)) || (has_decoded && names_rules_file(decoded)))
        return not_found(pathPart);
    bool slash = !pathPart.empty() && pathPart.back() == '/';
    std::string looked_up;
    beast::string_view served = pathPart; // the path of the file that answers
    auto found = look(pathPart, looked_up);
    if ((found == file_cache::result::not_found || found == file_cache::result::failed) &&
        has_decoded && decoded != pathPart) {
        slash = !decoded.empty() && decoded.back() == '/';
        served = decoded;
        found = look(decoded, looked_up);
    }
    std::string rewritten;
    if (found == file_cache::result::not_found && rules) {
        auto const asked = without_query(pathPart);
        if (auto const to = rules->redirect_for(asked, pathPart.substr(asked.size()))) {
            if (to->status != 200)
                return redirect(static_cast<http::status>(to->status), to->location);
            // A rewrite: the file the rule names answers, under the path asked for.
            if (!decoded_path(to->location, rewritten) || !is_safe_path(rewritten))
                return refusal(http::status::bad_request, "Illegal request-target");
            served = rewritten;
            found = names_rules_file(rewritten) ? file_cache::result::not_found
                                                : look(rewritten, looked_up);
            if (found == file_cache::result::folder)
                found = file_cache::result::not_found;
            slash = true;
        }
    }
    switch (found) {
    case file_cache::result::not_found:
        return not_found(pathPart);
    case file_cache::result::folder:
        if (!slash)
            return redirect(http::status::moved_permanently, folder_location(target));
        [[fallthrough]];
    case file_cache::result::failed:
        report_file_failure(looked_up, message);
        return refusal(http::status::internal_server_error,
                       "An error occurred: '" + html_escape(message) + "'");
    case file_cache::result::ok:
        break;
    }

    // A gzip copy beside the file (at least as new) answers a client that accepts gzip.
    bool const vary = files.companion && gzip_copy_counts(*files.companion, *files.file);
    bool const gzipped = vary && accepts_gzip(req[http::field::accept_encoding]);
    if (gzipped)
        files.file = std::move(files.companion);
    bool const conditional = req.method() != http::verb::post;
    bool const current =
        conditional && client_copy_is_current(req.base(), *files.file, std::time(nullptr));
    http_route route;
    route.what = http_route::kind::file;
    file_response& res = route.file;
    res.file = files.file;
    res.version = req.version();
    res.keep_alive = req.keep_alive();
    res.with_body = req.method() != http::verb::head && !current;
    res.not_modified = current;
    res.vary = vary;
    if (rules && !rules->headers.empty())
        add_rule_fields(*rules, without_query(pathPart), served, gzipped, res);
    byte_range part;
    auto const asked = req.method() == http::verb::get && !current
                           ? range_asked(req.base(), *files.file, part)
                           : range_verdict::whole;
    if (asked == range_verdict::unsatisfiable) {
        auto refused = refusal(http::status::range_not_satisfiable,
                               "The range asked for lies outside the resource.");
        refused.field = http::field::content_range;
        refused.field_value = unsatisfiable_range(*files.file);
        return refused;
    }
    if (asked == range_verdict::part)
        res.send_part(part);
    return route;
}

} // namespace

http_route handle_request(http_site const& site, request_type& req) {
    // The request line's rules for a target come first: printable ASCII, no fragment.
    if (!is_strict_target(req.target()))
        return refusal(http::status::bad_request, "Illegal request-target");

    if (req.method() != http::verb::get && req.method() != http::verb::head &&
        req.method() != http::verb::post)
        return refusal(http::status::bad_request, "Unknown HTTP-method");

    if (req.target().empty() || req.target()[0] != '/' ||
        req.target().find("..") != beast::string_view::npos)
        return refusal(http::status::bad_request, "Illegal request-target");

    // Split off the service prefix: a plain character prefix.
    beast::string_view const target = req.target();
    beast::string_view const prefix = site.command_prefix;
    bool const prefixed = target.substr(0, prefix.size()) == prefix;
    beast::string_view pathPart = prefixed ? target.substr(prefix.size()) : target;

    if (req.method() == http::verb::post && prefixed)
        return serve_command(req);

    // "/VelmoraX" names a file inside the root, never one beside it ("<root>X").
    if (!pathPart.empty() && pathPart[0] != '/')
        pathPart = target;
    return serve_file(site, target, pathPart, req);
}

bool is_cross_origin(std::size_t origins, beast::string_view origin, std::size_t hosts,
                     beast::string_view host, std::size_t fetch_sites,
                     beast::string_view fetch_site) {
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
    host_and_port from, to;
    if (!parse_authority(origin.substr(scheme_end + 3), from) || !parse_authority(host, to))
        return true;
    return !beast::iequals(from.host, to.host) || from.port != to.port;
}
