// The command channel as the HTTP fuzz targets have it, in place of the runtime gateway: every
// command is answered at once, on the caller's thread, with the bytes of its body.
#pragma once

#include "HttpCommand.h"

#include <cstring>

namespace fuzzsupport {

inline command_result EchoOf(std::string_view body) {
    command_result result;
    result.size = body.size();
    if (!body.empty()) {
        result.bytes.reset(new char[body.size()]);
        std::memcpy(result.bytes.get(), body.data(), body.size());
    }
    return result;
}

inline command_handler EchoCommands() {
    return [](std::string_view body, std::shared_ptr<command_waiter> waiter) {
        if (waiter->begin())
            waiter->finish(EchoOf(body));
    };
}

} // namespace fuzzsupport
