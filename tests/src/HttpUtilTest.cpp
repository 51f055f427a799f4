/*
 * Tests the HTTP helpers. mime_type chooses a type from the path's last extension, whatever its
 * case, and falls back to application/text. path_cat joins two strings exactly as given. fail
 * writes one line to std::cerr. report_limit and fail_limited limit reports to a number per time
 * window and count the ones left out.
 */
#include "Diagnostics.h"
#include "HttpUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/error.hpp>
#include <iostream>
#include <sstream>

// Unknown extensions fall back to application/text, as do no extension, an empty one, and a
// trailing query string.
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
        {"/archive.tar.gz", "application/text"},
        {"/file.", "application/text"},
        {"/usr/local/etc/Orvane/3.1/Boot/Plc/README", "application/text"},
        {"/.htaccess", "application/text"},
        {"", "application/text"},
        {"/index.html?v=2", "application/text"},
    };
    for (auto& c : cases)
        EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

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
    // No separator is added or removed: "/srv/Plc" + "a" gives "/srv/Plca".
    for (auto& c : cases)
        EXPECT_EQ(path_cat(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(Fail, WritesOneLine) {
    std::ostringstream captured;
    // std::cerr is redirected through its buffer to capture fail's line. It is restored before the
    // check.
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    boost::system::error_code ec = boost::asio::error::connection_reset;
    fail(ec, "read");
    std::cerr.rdbuf(old);
    EXPECT_EQ(captured.str(), "read: " + ec.message() + "\n");
}

// Reports that any client can cause: a few in a window, the rest counted and said once.
TEST(Fail, ConnectionReportsAreLimited) {
    // Allows two admits per 50 ms window. left_out counts the refusals since the last admit: 99
    // becomes 0.
    report_limit limit(2, std::chrono::milliseconds(50));
    std::uint64_t left_out = 99;
    EXPECT_TRUE(limit.admit(left_out));
    EXPECT_EQ(left_out, 0u);
    EXPECT_TRUE(limit.admit(left_out));
    EXPECT_FALSE(limit.admit(left_out));
    EXPECT_FALSE(limit.admit(left_out));
    // A new window starts, and its first admit reports the 2 refusals.
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // the next window
    EXPECT_TRUE(limit.admit(left_out));
    EXPECT_EQ(left_out, 2u);

    std::ostringstream captured;
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    // Reset so that earlier reports do not use up this window.
    connection_reports().reset();
    for (int i = 0; i < 8; ++i)
        fail_limited("read", "The socket was closed due to a timeout");
    fail("accept", "Too many open files"); // the server's own: always
    std::cerr.rdbuf(old);
    std::string const line = "read: The socket was closed due to a timeout\n";
    // Eight limited reports give five lines. The plain fail call is printed without being counted.
    EXPECT_EQ(captured.str(), line + line + line + line + line + "accept: Too many open files\n");
}
