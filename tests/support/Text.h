// Small text helpers of the tests: hex dumps, counting occurrences, the registry file.
#pragma once

#include "Hex.h"

#include <cstddef>
#include <string>

namespace testsupport {

using ovcommon::Hex;

// How often `what` occurs in `text` (e.g. lines of one kind in a log).
inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// The responses in `text` without their Date fields, each checked to be one IMF-fixdate:
// "Date: Sun, 06 Nov 1994 08:49:37 GMT". A Date that is not one is left in, so a comparison
// shows it.
std::string WithoutDate(std::string text);

// The responses in `text` without the validators of a file response (the Last-Modified field,
// an IMF-fixdate, and the ETag field after it, a strong entity-tag); others are left in.
std::string WithoutValidators(std::string text);

// The registry file of the demo with `values` ("Name=value" lines) in the current version's
// key.
std::string RegistryIni(const std::string& values);

} // namespace testsupport
