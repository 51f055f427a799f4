// A command as the HTTP side hands it on, and the reply it makes of the answer. Who carries
// commands out is given to the site by the server's start: a command sink (CommandCall.h). So the
// HTTP side never waits for the link: the connection reads, writes and closes as usual while its
// command waits for its turn.
#pragma once

#include "CommandCall.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include <string>

// A command request as routing finds it: the body and what its reply copies.
struct command_request {
    std::string body;
    unsigned version = 11;
    bool keep_alive = true;
};

// The reply to a command: HTTP/1.1 200 of type `type`, without a length (the reply ends with the
// connection), with the answer's bytes as its body; its keep-alive setting copied from the
// request.
boost::beast::http::response<boost::beast::http::buffer_body>
command_reply(CCommandAnswer const& answer, std::string const& type, bool keep_alive);
