// Request routing: what a request asks of the server, decided once it has been read: a static
// file, a command, or a refusal (a short text response). The connection carries it out.
#pragma once

#include "HttpCommand.h"
#include "HttpFileResponse.h"
#include "HttpRequestReader.h"
#include "HttpSite.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <cstddef>
#include <string>

// What to do with one request.
struct http_route {
    enum class kind {
        refusal, // a text/html response of `status` with `text` (and `field` when set)
        file,    // `file`
        command, // `command`, handed to the site's command sink
    };
    kind what = kind::refusal;
    boost::beast::http::status status = boost::beast::http::status::bad_request;
    std::string text;
    // One more field of a refusal: a redirect's Location, a 416's Content-Range.
    boost::beast::http::field field = boost::beast::http::field::unknown;
    std::string field_value;
    file_response file;
    command_request command;
};

// Routes a request that has been read whole: the target's rules and the method first; a POST
// under the command prefix is a command (unless a page of another origin sent it); everything
// else a static file from the site's document root. A command takes the request's body.
http_route handle_request(http_site const& site, request_reader::request_type& req);

// Whether a command request comes from a page of another origin: an Origin field whose host
// and port differ from the Host field's (the scheme is not compared, so a TLS proxy in front
// keeps working; "null" never matches), or a Sec-Fetch-Site field other than "same-origin" or
// "none". A request with neither field (no browser sent it) is not refused.
bool is_cross_origin(std::size_t origins, boost::beast::string_view origin, std::size_t hosts,
                     boost::beast::string_view host, std::size_t fetch_sites,
                     boost::beast::string_view fetch_site);
