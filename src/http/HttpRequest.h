// Request routing: every request becomes exactly one response, handed to `send`.
#pragma once

#include "HttpCommand.h"
#include "HttpConditions.h"
#include "HttpFileResponse.h"
#include "HttpRange.h"
#include "HttpRefusal.h"
#include "HttpSite.h"
#include "HttpTarget.h"
#include "HttpUtil.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include <ctime>
#include <string>

// Whether a command request comes from a page of another origin: an Origin field whose host
// and port differ from the Host field's (the scheme is not compared, so a TLS proxy in front
// keeps working; "null" never matches), or a Sec-Fetch-Site field other than "same-origin" or
// "none". A request with neither field (no browser sent it) is not refused.
bool is_cross_origin(std::size_t origins, boost::beast::string_view origin, std::size_t hosts,
                     boost::beast::string_view host, std::size_t fetch_sites,
                     boost::beast::string_view fetch_site);

template <class Fields> bool is_cross_origin(Fields const& fields) {
    namespace http = boost::beast::http;
    return is_cross_origin(fields.count(http::field::origin), fields[http::field::origin],
                           fields.count(http::field::host), fields[http::field::host],
                           fields.count("Sec-Fetch-Site"), fields["Sec-Fetch-Site"]);
}

// The refusal or failure response to `req`: on its version and keep-alive, HEAD without body.
template <class Body, class Allocator>
auto refusal_to(
    boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>> const& req,
    boost::beast::http::status status, std::string text) {
    return text_response<Allocator>(status, req.version(), req.keep_alive(),
                                    req.method() == boost::beast::http::verb::head,
                                    std::move(text));
}

// A POST under the service prefix: a command, unless a page of another origin sent it.
template <class Body, class Allocator, class Send>
void serve_command(
    boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>>&& req,
    Send& send) {
    // Before any command is decoded: a page of another origin must not reach the runtime.
    if (is_cross_origin(req.base()))
        return send(refusal_to(req, boost::beast::http::status::forbidden,
                               html_escape("Cross-origin request refused")));
    // The body goes with the command; its reply, now or once the link has answered, is queued
    // by the connection.
    send(command_request{std::move(req.body()), req.version(), req.keep_alive()});
}

// Whether a GET or HEAD finds the client's copy of `file` current: If-None-Match when there is
// one, else If-Modified-Since (`now`: the time now).
template <class Fields>
bool client_copy_is_current(Fields const& fields, cached_file const& file, std::time_t now) {
    namespace http = boost::beast::http;
    auto const tags = fields.equal_range(http::field::if_none_match);
    if (tags.first != tags.second) {
        for (auto it = tags.first; it != tags.second; ++it)
            if (none_match_matches(it->value(), head_of(file).etag))
                return true;
        return false;
    }
    return fields.count(http::field::if_modified_since) == 1 &&
           not_modified_since(fields[http::field::if_modified_since], file.modified.tv_sec, now);
}

// The part of `file` a GET asks for with one Range field, when an If-Range field (if any) names
// this version of it.
template <class Fields>
range_verdict range_asked(Fields const& fields, cached_file const& file, byte_range& part) {
    namespace http = boost::beast::http;
    if (fields.count(http::field::range) != 1)
        return range_verdict::whole;
    auto const if_range = fields.count(http::field::if_range);
    if (if_range > 1 ||
        (if_range == 1 &&
         !if_range_holds(fields[http::field::if_range], head_of(file).etag, file.modified.tv_sec)))
        return range_verdict::whole;
    return read_range(fields[http::field::range], file.file.size(), part);
}

// The file a path names under the document root: "index.html" for a path ending in '/'.
inline std::string file_path(std::string const& root, boost::beast::string_view path) {
    std::string out = path_cat(root, path);
    if (!path.empty() && path.back() == '/')
        out.append("index.html");
    return out;
}

// A static file: `pathPart` joined to the document root, "index.html" for a target ending in
// '/', from the site's cache. When the whole target names no file, the path before its query
// with its escapes decoded does (a decoded path that could leave the root, or holds a control
// byte, is refused before any file is looked at). A folder named without its slash is
// redirected to the name with one. The file's gzip copy for a client that accepts gzip; 304
// when the client's copy of it is current; one range of it for a GET that asks for one. A HEAD
// gets the header only.
template <class Body, class Allocator, class Send>
void serve_file(
    http_site const& site, boost::beast::string_view target, boost::beast::string_view pathPart,
    boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>>&& req,
    Send& send) {
    namespace http = boost::beast::http;
    std::string decoded;
    bool const has_decoded = decoded_path(pathPart, decoded);
    if (has_decoded && !is_safe_path(decoded))
        return send(refusal_to(req, http::status::bad_request, "Illegal request-target"));

    cached_entry files;
    std::string message;
    bool slash = !pathPart.empty() && pathPart.back() == '/';
    auto found = site.files.get(file_path(site.doc_root, pathPart), files, message);
    if ((found == file_cache::result::not_found || found == file_cache::result::failed) &&
        has_decoded && decoded != pathPart) {
        slash = !decoded.empty() && decoded.back() == '/';
        found = site.files.get(file_path(site.doc_root, decoded), files, message);
    }
    switch (found) {
    case file_cache::result::not_found:
        return send(refusal_to(req, http::status::not_found,
                               "The resource '" + html_escape(pathPart) + "' was not found."));
    case file_cache::result::folder:
        if (!slash) {
            auto const location = folder_location(target);
            auto res = refusal_to(req, http::status::moved_permanently,
                                  "Moved to '" + html_escape(location) + "'.");
            res.set(http::field::location, location);
            return send(std::move(res));
        }
        [[fallthrough]];
    case file_cache::result::failed:
        return send(refusal_to(req, http::status::internal_server_error,
                               "An error occurred: '" + html_escape(message) + "'"));
    case file_cache::result::ok:
        break;
    }

    // A gzip copy beside the file (at least as new) answers a client that accepts gzip.
    bool const vary = files.companion && gzip_copy_counts(*files.companion, *files.file);
    if (vary && accepts_gzip(req[http::field::accept_encoding]))
        files.file = std::move(files.companion);
    bool const conditional = req.method() != http::verb::post;
    bool const current =
        conditional && client_copy_is_current(req.base(), *files.file, std::time(nullptr));
    file_response res;
    res.file = files.file;
    res.version = req.version();
    res.keep_alive = req.keep_alive();
    res.with_body = req.method() != http::verb::head && !current;
    res.not_modified = current;
    res.vary = vary;
    byte_range part;
    auto const asked = req.method() == http::verb::get && !current
                           ? range_asked(req.base(), *files.file, part)
                           : range_verdict::whole;
    if (asked == range_verdict::unsatisfiable) {
        auto refused = refusal_to(req, http::status::range_not_satisfiable,
                                  "The range asked for lies outside the resource.");
        refused.set(http::field::content_range, unsatisfiable_range(*files.file));
        return send(std::move(refused));
    }
    if (asked == range_verdict::part)
        res.send_part(part);
    send(std::move(res));
}

template <class Body, class Allocator, class Send>
void handle_request(
    http_site const& site,
    boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>>&& req,
    Send& send) {
    namespace beast = boost::beast;
    namespace http = beast::http;

    // The request line's rules for a target come first: printable ASCII, no fragment.
    if (!is_strict_target(req.target()))
        return send(refusal_to(req, http::status::bad_request, "Illegal request-target"));

    if (req.method() != http::verb::get && req.method() != http::verb::head &&
        req.method() != http::verb::post)
        return send(refusal_to(req, http::status::bad_request, "Unknown HTTP-method"));

    if (req.target().empty() || req.target()[0] != '/' ||
        req.target().find("..") != beast::string_view::npos)
        return send(refusal_to(req, http::status::bad_request, "Illegal request-target"));

    // Split off the service prefix: a plain character prefix.
    beast::string_view const target = req.target();
    beast::string_view const prefix = site.command_prefix;
    bool const prefixed = target.substr(0, prefix.size()) == prefix;
    beast::string_view pathPart = prefixed ? target.substr(prefix.size()) : target;

    if (req.method() == http::verb::post && prefixed)
        return serve_command(std::move(req), send);

    // "/VelmoraX" names a file inside the root, never one beside it ("<root>X").
    if (!pathPart.empty() && pathPart[0] != '/')
        pathPart = target;
    // The views point into the request, which serve_file keeps until it has answered.
    serve_file(site, target, pathPart, std::move(req), send);
}
