#include "HttpCommand.h"

namespace http = boost::beast::http;

http::response<http::buffer_body> command_reply(command_result const& result,
                                                std::string const& type, bool keep_alive) {
    http::response<http::buffer_body> res;
    res.set(http::field::content_type, type);
    res.keep_alive(keep_alive);
    res.body().data = result.size > 0 ? result.bytes.get() : nullptr;
    res.body().size = result.size > 0 ? result.size : 0;
    res.body().more = false;
    return res;
}
