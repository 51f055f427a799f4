// The short text responses that refuse a request or report a failure.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

// The "Server" field of every response but the command replies.
constexpr char server_name[] = "Boost.Beast/356";

// The text with &, <, >, " and ' written as HTML character references, so that it shows as
// text wherever it is quoted into a page.
std::string html_escape(boost::beast::string_view text);

// A text/html response with its length. A HEAD response keeps the length of the text but
// carries no body. The text is sent as it is: quote a request's parts HTML-escaped.
template <class Allocator>
boost::beast::http::response<boost::beast::http::string_body,
                             boost::beast::http::basic_fields<Allocator>>
text_response(boost::beast::http::status status, unsigned version, bool keep_alive, bool head,
              std::string text) {
    namespace http = boost::beast::http;
    http::response<http::string_body, http::basic_fields<Allocator>> res{status, version};
    res.set(http::field::server, server_name);
    res.set(http::field::content_type, "text/html");
    res.keep_alive(keep_alive);
    res.body() = std::move(text);
    res.prepare_payload();
    if (head)
        res.body().clear();
    return res;
}

// 503 to a command that can't be carried out now (too many wait for the runtime, it waited too
// long, the server stops): the client may try again in a second. Like every command reply, it
// ends the connection.
inline boost::beast::http::response<boost::beast::http::string_body>
unavailable_response(unsigned version, std::string text) {
    auto res = text_response<std::allocator<char>>(boost::beast::http::status::service_unavailable,
                                                   version, false, false, std::move(text));
    res.set(boost::beast::http::field::retry_after, "1");
    return res;
}
