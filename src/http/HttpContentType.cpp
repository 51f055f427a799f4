/*
 * Maps a file path to the Content-Type sent for it. The text from the path's last dot is matched
 * against a fixed table without regard to case.
 */
#include "HttpContentType.h"

namespace beast = boost::beast;

beast::string_view mime_type(beast::string_view path) {
    using beast::iequals;
    // The extension includes its dot and is empty when there is none. The last dot counts even
    // inside a directory name, so "a.d/file" gives ".d/file", which matches no row.
    auto const ext = [&path] {
        auto const pos = path.rfind(".");
        if (pos == beast::string_view::npos)
            return beast::string_view{};
        return path.substr(pos);
    }();
    static constexpr struct {
        char const* ext;
        char const* type;
    } table[] = {
        {".htm", "text/html"},
        {".html", "text/html"},
        {".php", "text/html"},
        {".css", "text/css"},
        {".txt", "text/plain"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".xml", "application/xml"},
        {".swf", "application/x-shockwave-flash"},
        {".flv", "video/x-flv"},
        {".png", "image/png"},
        {".jpe", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
        {".bmp", "image/bmp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".tiff", "image/tiff"},
        {".tif", "image/tiff"},
        {".svg", "image/svg+xml"},
        {".svgz", "image/svg+xml"},
        // What a web screen built with today's tools ships, as the IANA registry names it.
        {".mjs", "text/javascript"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".apng", "image/apng"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".webmanifest", "application/manifest+json"},
        {".map", "application/json"},
        {".pdf", "application/pdf"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".ogv", "video/ogg"},
        {".csv", "text/csv"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".opus", "audio/ogg"},
        {".zip", "application/zip"},
        {".md", "text/markdown"},
        {".xhtml", "application/xhtml+xml"},
    };
    // Rows are tried in order and the first match wins: "PIC.JPG" gives image/jpeg.
    if (!ext.empty()) {
        for (auto const& row : table)
            if (iequals(ext, row.ext))
                return row.type;
    }
    // Unknown extensions and paths without a dot get this type.
    return "application/text";
}
