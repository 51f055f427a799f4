// Content types by extension, and paths joined under the document root.
#include "HttpContentType.h"
#include "HttpPath.h"

#include <gtest/gtest.h>

// The extension is compared without regard to case, and only the last one counts: "app.js.map" is
// JSON, and "archive.tar.gz" falls back because "gz" is unknown. A trailing dot, no extension, a
// dot-file, an empty string or a query after the extension all give "application/text", so the
// query is not stripped first. ".php" is served as text/html.
TEST(MimeType, ExtensionDecides) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/srv/Plc/INDEX.HTM", "text/html"},
        {"/a.html", "text/html"},
        {"/a.php", "text/html"},
        {"/a.css", "text/css"},
        {"/a.txt", "text/plain"},
        {"/a.js", "application/javascript"},
        {"/a.json", "application/json"},
        {"/a.xml", "application/xml"},
        {"/a.swf", "application/x-shockwave-flash"},
        {"/a.flv", "video/x-flv"},
        {"/logo.PNG", "image/png"},
        {"/a.jpe", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.jpg", "image/jpeg"},
        {"/a.gif", "image/gif"},
        {"/a.bmp", "image/bmp"},
        {"/a.ico", "image/vnd.microsoft.icon"},
        {"/a.tiff", "image/tiff"},
        {"/a.tif", "image/tiff"},
        {"/a.svg", "image/svg+xml"},
        {"/a.SvGz", "image/svg+xml"},
        {"/app.mjs", "text/javascript"},
        {"/lib/engine.WASM", "application/wasm"},
        {"/a.webp", "image/webp"},
        {"/a.avif", "image/avif"},
        {"/a.apng", "image/apng"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/fonts/a.woff", "font/woff"},
        {"/a.ttf", "font/ttf"},
        {"/a.otf", "font/otf"},
        {"/site.webmanifest", "application/manifest+json"},
        {"/app.js.map", "application/json"},
        {"/manual.pdf", "application/pdf"},
        {"/clip.mp4", "video/mp4"},
        {"/clip.webm", "video/webm"},
        {"/clip.ogv", "video/ogg"},
        {"/log.csv", "text/csv"},
        {"/beep.wav", "audio/wav"},
        {"/beep.mp3", "audio/mpeg"},
        {"/beep.ogg", "audio/ogg"},
        {"/beep.opus", "audio/ogg"},
        {"/backup.zip", "application/zip"},
        {"/README.md", "text/markdown"},
        {"/a.xhtml", "application/xhtml+xml"},
        {"/archive.tar.gz", "application/text"},
        {"/file.", "application/text"},
        {"/usr/local/etc/Orvane/3.1/Boot/Plc/README", "application/text"},
        {"/.htaccess", "application/text"},
        {"", "application/text"},
        {"/index.html?v=2", "application/text"},
    };
    // Each failure names the path that produced it.
    for (auto& c : cases)
        EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

// `path_cat` is plain concatenation. Trailing slashes on the base stay (giving "//a"), a path
// without a leading slash is glued on ("/srv/Plca"), and an empty side returns the other side
// unchanged.
TEST(PathCat, JoinsWithoutAddingSeparators) {
    struct Case {
        const char* base;
        const char* path;
        const char* want;
    } cases[] = {
        {"", "/a", "/a"},
        {"/srv/Plc", "", "/srv/Plc"},
        {"/srv/Plc/", "/a", "/srv/Plc/a"},
        {"/srv/Plc//", "/a", "/srv/Plc//a"},
        {"/srv/Plc", "a", "/srv/Plca"},
        {"/srv/Plc", "/x/y.js", "/srv/Plc/x/y.js"},
    };
    // Both inputs are streamed into a failure message so that it names the pair.
    for (auto& c : cases)
        EXPECT_EQ(path_cat(c.base, c.path), c.want) << c.base << " + " << c.path;
}
