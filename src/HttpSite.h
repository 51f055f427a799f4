// What a listener serves: the document root, the host names it answers to, the cache of the
// files served, and who carries commands out. Made once per server start, shared by the
// listener and every session; only the cache changes, and it locks for itself.
#pragma once

#include "HttpAllowedHosts.h"
#include "HttpCommand.h"
#include "HttpFileCache.h"

#include <string>

struct http_site {
    http_site(std::string root, allowed_hosts names, command_handler handler = {})
        : doc_root(std::move(root)), hosts(std::move(names)), commands(std::move(handler)) {}

    std::string const doc_root;
    allowed_hosts const hosts;
    mutable file_cache files;
    // Without one, every command is answered 503.
    command_handler const commands;
};
