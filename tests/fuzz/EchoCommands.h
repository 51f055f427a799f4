// The command channel as the HTTP fuzz targets have it, in place of the runtime gateway: every
// command is answered at once, on the caller's thread, with the bytes of its body.
#pragma once

#include "CommandCall.h"

#include <cstring>
#include <string_view>

namespace fuzzsupport {

inline CCommandAnswer EchoOf(std::string_view body) {
    CCommandAnswer result;
    result.nSize = body.size();
    if (!body.empty()) {
        result.pBytes.reset(new char[body.size()]);
        std::memcpy(result.pBytes.get(), body.data(), body.size());
    }
    return result;
}

inline CommandSink EchoCommands() {
    return [](std::string&& body, std::shared_ptr<CCommandCall> call) {
        if (call->Take())
            call->Answer(EchoOf(body));
    };
}

} // namespace fuzzsupport
