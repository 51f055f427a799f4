// The authority a request names: "uri-host [':' port]", as the Host field and an origin carry it.
#pragma once

#include <boost/beast/core/string.hpp>

struct host_and_port {
    boost::beast::string_view host; // a bracketed IP literal keeps its brackets
    boost::beast::string_view port; // the digits after ':', possibly none
};

// Splits an authority into host and port; false when it is not one. The host is an IP literal
// in brackets, or a name or IPv4 address of letters, digits and "-._~!$&'()*+;=" with %-escapes;
// no user information, path, query, comma or white space. The port is digits only.
bool parse_authority(boost::beast::string_view authority, host_and_port& out);
