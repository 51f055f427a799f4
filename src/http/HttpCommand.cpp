/*
 * Builds a command's HTTP reply whose buffer body points at the answer's bytes, so the answer must
 * outlive the response.
 */
#include "HttpCommand.h"

namespace http = boost::beast::http;

http::response<http::buffer_body> command_reply(CCommandAnswer const& answer,
                                                std::string const& type, bool keep_alive) {
    http::response<http::buffer_body> res;
    res.set(http::field::content_type, type);
    res.keep_alive(keep_alive);
    // An empty answer gets a null pointer and size zero.
    res.body().data = answer.nSize > 0 ? answer.pBytes.get() : nullptr;
    res.body().size = answer.nSize;
    res.body().more = false;
    return res;
}
