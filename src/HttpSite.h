// What a listener serves: the document root and the host names it answers to. Made once per
// server start, shared read-only by the listener and every session.
#pragma once

#include "HttpAllowedHosts.h"

#include <string>

struct http_site {
    std::string doc_root;
    allowed_hosts hosts;
};
