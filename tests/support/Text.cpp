/*
 * Strips header fields that change between runs, using regexes built once per process, and fills
 * the demo's registry template.
 */
#include "Text.h"

#include "TempDir.h"

#include <regex>

namespace testsupport {

std::string WithoutDate(std::string text) {
    // A match starts at the CRLF before the field, and the lookahead leaves the CRLF after it, so
    // removing the match keeps the surrounding lines joined. Every match is removed.
    static const std::regex date("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                 "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                                 "GMT(?=\r\n)");
    return std::regex_replace(text, date, "");
}

std::string WithoutValidators(std::string text) {
    static const std::regex validators(
        "\r\nLast-Modified: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
        "GMT\r\nETag: \"[0-9a-f.-]+\"(?=\r\n)");
    return std::regex_replace(text, validators, "");
}

std::string RegistryIni(const std::string& values) {
    std::string text = ReadFile(std::string(VELMORA_SOURCE_DIR) + "/demo/registry.ini.in");
    const std::string placeholder = "@VALUES@";
    // Only the first @VALUES@ is replaced; without one the template comes back unchanged.
    auto at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), values);
    return text;
}

} // namespace testsupport
