// Routing and static responses: what handle_request decides, captured as it would be sent.
#include "HttpDate.h"
#include "HttpRefusal.h"
#include "HttpRouting.h"
#include "Text.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace http = boost::beast::http;
using testsupport::TempDir;
using testsupport::WithoutValidators;
using testsupport::WriteFile;

namespace {

struct Captured {
    int calls = 0;
    std::string head;
    std::string body;
    std::optional<command_request> command; // a command handed on
};

// What routing decided, as the connection would send it: a refusal's response made for the
// request, a file's header lines (the Date and the blank line follow when sent) and the file, a
// command as it is handed on.
template <class Request> Captured Capture(http_route& route, Request const& req) {
    Captured c;
    c.calls = 1;
    switch (route.what) {
    case http_route::kind::command:
        c.command = std::move(route.command);
        break;
    case http_route::kind::refusal: {
        auto msg = text_response<std::allocator<char>>(
            route.status, req.version(), req.keep_alive(), req.method() == http::verb::head,
            std::move(route.text));
        if (route.field != http::field::unknown)
            msg.set(route.field, route.field_value);
        std::ostringstream os;
        os << msg.base();
        c.head = os.str();
        c.body = msg.body();
        break;
    }
    case http_route::kind::file: {
        auto const& res = route.file;
        c.head = res.head() + "\r\n";
        if (res.with_body) {
            auto const& file = res.file->file;
            auto const first = res.partial ? res.range.first : 0;
            c.body.assign(res.partial ? res.range.length : file.size(), '\0');
            EXPECT_EQ(pread(file.native_handle(), c.body.data(), c.body.size(), off_t(first)),
                      ssize_t(c.body.size()));
        }
        break;
    }
    }
    return c;
}

} // namespace

class HttpRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(root_.File("index.html"), "<h1>root</h1>");
        WriteFile(root_.File("app.js"), "var a=1;");
        WriteFile(root_.File("VelmoraX.html"), "xx");
        // Beside the root, where "<root>" followed by the rest of a "/Velmora..." target would
        // lead: never served.
        std::filesystem::create_directory(root_.path() + "Secret");
        WriteFile(root_.path() + "Secret/pw.txt", "secret");
        WriteFile(root_.path() + ".bak", "secret");
        WriteFile(root_.path() + "X.html", "secret");
        WriteFile(root_.File("q.txt?v=1"), "query");
        std::filesystem::create_directory(root_.File("sub"));
        std::filesystem::create_directories(root_.File("idx/index.html"));
        mkfifo(root_.File("pipe").c_str(), 0600);
    }

    void TearDown() override {
        for (const char* name : {"Secret", ".bak", "X.html"})
            std::filesystem::remove_all(root_.path() + name);
    }

    using Fields = std::vector<std::pair<std::string, std::string>>;

    Captured Send(http::verb verb, std::string target, unsigned version = 11, bool keepAlive = true,
                  std::string body = "", const Fields& fields = {}) {
        request_reader::request_type req{verb, target, version};
        for (auto& [name, value] : fields)
            req.insert(name, value);
        req.keep_alive(keepAlive);
        req.body() = body;
        // Nothing cached between calls.
        http_site const site(root_.path(), allowed_hosts("", ""),
                             http_commands{"/Velmora", "application/octet-stream", {}});
        auto route = handle_request(site, req);
        return Capture(route, req);
    }

    static std::string ErrorHead(const char* status, size_t length, const char* connection = "") {
        return std::string("HTTP/1.1 ") + status +
               "\r\nServer: Boost.Beast/356\r\nContent-Type: text/html\r\n" + connection +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    TempDir root_;
};

TEST_F(HttpRequestTest, RefusalsAndFailures) {
    struct Case {
        http::verb verb;
        const char* target;
        const char* status;
        std::string body;
    } cases[] = {
        {http::verb::delete_, "/index.html", "400 Bad Request", "Unknown HTTP-method"},
        {http::verb::put, "/index.html", "400 Bad Request", "Unknown HTTP-method"},
        {http::verb::get, "/a/../b", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/name..txt", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "http://host/index.html", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/missing.js", "404 Not Found",
         "The resource '/missing.js' was not found."},
        {http::verb::head, "/missing.js", "404 Not Found",
         "The resource '/missing.js' was not found."},
        {http::verb::head, "/a/../b", "400 Bad Request", "Illegal request-target"},
        // The request line's rules: printable ASCII, no fragment; before the method is looked at.
        {http::verb::get, "/index.html#top", "400 Bad Request", "Illegal request-target"},
        {http::verb::post, "/Velmora#x", "400 Bad Request", "Illegal request-target"},
        {http::verb::delete_, "/a#b", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/caf\xc3\xa9.txt", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/a b", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/a\x7f", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/a\x01", "400 Bad Request", "Illegal request-target"},
        // Decoded, the path must not leave the root or hold a control byte.
        {http::verb::get, "/%2e%2e/secret", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/sub/%2E%2E", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/Velmora/%2e%2e%2fSecret/pw.txt", "400 Bad Request",
         "Illegal request-target"},
        {http::verb::get, "/app.js%00.txt", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/a%0d%0aSet-Cookie:x", "400 Bad Request", "Illegal request-target"},
        {http::verb::get, "/a%7f", "400 Bad Request", "Illegal request-target"},
        // A "/Velmora" prefix followed by anything but '/' names a path inside the root.
        {http::verb::get, "/VelmoraSecret/pw.txt", "404 Not Found",
         "The resource '/VelmoraSecret/pw.txt' was not found."},
        {http::verb::get, "/Velmora.bak", "404 Not Found",
         "The resource '/Velmora.bak' was not found."},
        {http::verb::get, "/Velmora/missing.js", "404 Not Found",
         "The resource '/missing.js' was not found."},
        {http::verb::get, "/missing.js?v=2", "404 Not Found",
         "The resource '/missing.js?v=2' was not found."},
        {http::verb::get, "/app.js%zz", "404 Not Found",
         "The resource '/app.js%zz' was not found."},
        {http::verb::get, "/a%2e%2eb", "404 Not Found", "The resource '/a%2e%2eb' was not found."},
        {http::verb::get, "/sub/", "404 Not Found", "The resource '/sub/' was not found."},
        {http::verb::post, "/velmora", "404 Not Found", "The resource '/velmora' was not found."},
        {http::verb::get, "/app.js/x", "500 Internal Server Error",
         "An error occurred: 'Not a directory'"},
        // Only regular files are served; a FIFO is refused without waiting for a writer.
        {http::verb::get, "/idx/", "500 Internal Server Error",
         "An error occurred: 'Is a directory'"},
        {http::verb::get, "/pipe", "500 Internal Server Error",
         "An error occurred: 'Not a regular file'"},
    };
    for (auto& c : cases) {
        auto r = Send(c.verb, c.target);
        // HEAD: the text's length, and no body (the client expects none).
        EXPECT_EQ(r.head, ErrorHead(c.status, c.body.size())) << c.target;
        EXPECT_EQ(r.body, c.verb == http::verb::head ? "" : c.body) << c.target;
    }
    // A name longer than the file system holds names no file.
    std::string const long_name = "/" + std::string(4000, 'n');
    auto r = Send(http::verb::get, long_name);
    EXPECT_EQ(r.head.substr(0, 22), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r.body, "The resource '" + long_name + "' was not found.");
}

TEST_F(HttpRequestTest, FilesWithTypeAndLength) {
    struct Case {
        http::verb verb;
        const char* target;
        const char* type;
        std::string body;
    } cases[] = {
        {http::verb::get, "/", "text/html", "<h1>root</h1>"},
        {http::verb::get, "/Velmora/", "text/html", "<h1>root</h1>"},
        {http::verb::get, "/app.js", "application/javascript", "var a=1;"},
        {http::verb::get, "/Velmora/app.js", "application/javascript", "var a=1;"},
        {http::verb::get, "/VelmoraX.html", "text/html", "xx"},
        {http::verb::get, "/q.txt?v=1", "application/text", "query"},
        {http::verb::post, "/index.html", "text/html", "<h1>root</h1>"},
    };
    for (auto& c : cases) {
        auto r = Send(c.verb, c.target, 11, true, "ignored body");
        EXPECT_EQ(WithoutValidators(r.head),
                  std::string("HTTP/1.1 200 OK\r\nServer: Boost.Beast/356\r\nContent-Type: ") +
                      c.type + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                      "\r\nAccept-Ranges: bytes\r\n\r\n")
            << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

TEST_F(HttpRequestTest, HeadHasLengthButNoBody) {
    auto r = Send(http::verb::head, "/app.js");
    EXPECT_EQ(WithoutValidators(r.head),
              "HTTP/1.1 200 OK\r\nServer: Boost.Beast/356\r\nContent-Type: "
              "application/javascript\r\nContent-Length: 8\r\nAccept-Ranges: bytes\r\n\r\n");
    EXPECT_EQ(r.body, "");
}

TEST_F(HttpRequestTest, VersionAndKeepAliveFollowTheRequest) {
    auto r10 = Send(http::verb::get, "/app.js", 10, false);
    EXPECT_EQ(WithoutValidators(r10.head),
              "HTTP/1.0 200 OK\r\nServer: Boost.Beast/356\r\nContent-Type: "
              "application/javascript\r\nContent-Length: 8\r\nAccept-Ranges: bytes\r\n\r\n");
    auto r11 = Send(http::verb::get, "/app.js", 11, false);
    EXPECT_EQ(WithoutValidators(r11.head),
              "HTTP/1.1 200 OK\r\nServer: Boost.Beast/356\r\nContent-Type: "
              "application/javascript\r\nContent-Length: 8\r\nAccept-Ranges: bytes\r\n"
              "Connection: close\r\n\r\n");
    auto e11 = Send(http::verb::get, "/nope", 11, false);
    EXPECT_EQ(e11.head, ErrorHead("404 Not Found", 35, "Connection: close\r\n"));
    auto e10 = Send(http::verb::get, "/nope", 10, true);
    EXPECT_EQ(e10.head, "HTTP/1.0 404 Not Found\r\nServer: Boost.Beast/356\r\nContent-Type: "
                        "text/html\r\nConnection: keep-alive\r\nContent-Length: 35\r\n\r\n");
}

// A POST under the prefix hands its body on as a command, with what its reply copies; the reply
// is HTTP/1.1 200 of the command channel's type, without a length, whatever the request.
TEST_F(HttpRequestTest, PostUnderThePrefixIsACommand) {
    std::string const body("AC\0\0pay\xffload", 12);
    for (const char* target : {"/Velmora", "/VelmoraApi", "/Velmora/anything"}) {
        auto r = Send(http::verb::post, target, 11, true, body);
        ASSERT_TRUE(r.command) << target;
        EXPECT_EQ(r.command->body, body) << target;
        EXPECT_EQ(r.command->version, 11u);
        EXPECT_TRUE(r.command->keep_alive);
    }
    auto r10 = Send(http::verb::post, "/Velmora", 10, false, "AD");
    ASSERT_TRUE(r10.command);
    EXPECT_EQ(r10.command->version, 10u);
    EXPECT_FALSE(r10.command->keep_alive);
    EXPECT_FALSE(Send(http::verb::post, "/velmora", 11, true, "AD").command); // a file's name

    struct Case {
        bool keepAlive;
        const char* bytes; // nullptr: the empty reply
        std::string head;
    } cases[] = {
        {true, "IPv4:::1|", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"},
        {false, "IPv4:::1|",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n"},
        {true, nullptr, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"},
    };
    for (auto& c : cases) {
        CCommandAnswer result;
        if (c.bytes) {
            result.nSize = std::strlen(c.bytes);
            result.pBytes.reset(new char[result.nSize]);
            std::memcpy(result.pBytes.get(), c.bytes, result.nSize);
        }
        auto reply = command_reply(result, "application/octet-stream", c.keepAlive);
        std::ostringstream head;
        head << reply.base();
        EXPECT_EQ(head.str(), c.head);
        EXPECT_EQ(reply.body().size, c.bytes ? std::strlen(c.bytes) : 0u);
        EXPECT_EQ(reply.body().data, c.bytes ? static_cast<void*>(result.pBytes.get()) : nullptr);
        EXPECT_FALSE(reply.body().more);
        EXPECT_TRUE(reply.need_eof()); // no length: the reply ends with the connection
    }
}

// A page of another origin must not drive the runtime: the browser says where a request comes
// from (Origin, Sec-Fetch-Site), and a request from elsewhere is refused before any command is
// decoded or the link is used. Clients that send neither field are not browsers.
TEST_F(HttpRequestTest, CommandsFromAnotherOriginAreRefused) {
    const std::string refused = "Cross-origin request refused";
    struct Case {
        const char* what;
        Fields fields;
        bool allowed;
    } cases[] = {
        {"no Origin, no Sec-Fetch-Site", {}, true},
        {"no Origin, no Host", {}, true},
        {"same origin", {{"Host", "plc:42341"}, {"Origin", "http://plc:42341"}}, true},
        {"host in other case", {{"Host", "plc:42341"}, {"Origin", "http://PLC:42341"}}, true},
        {"behind a TLS proxy", {{"Host", "plc.example"}, {"Origin", "https://plc.example"}}, true},
        {"IPv6 host", {{"Host", "[::1]:42341"}, {"Origin", "http://[::1]:42341"}}, true},
        {"same origin, Sec-Fetch-Site same-origin",
         {{"Host", "plc:42341"}, {"Origin", "http://plc:42341"}, {"Sec-Fetch-Site", "same-origin"}},
         true},
        {"Sec-Fetch-Site none (typed by the user)", {{"Sec-Fetch-Site", "none"}}, true},
        {"another host", {{"Host", "plc:42341"}, {"Origin", "http://evil.example:42341"}}, false},
        {"another port", {{"Host", "plc:42341"}, {"Origin", "http://plc:8080"}}, false},
        {"a port where none is", {{"Host", "plc"}, {"Origin", "http://plc:80"}}, false},
        {"null", {{"Host", "plc:42341"}, {"Origin", "null"}}, false},
        {"Origin without Host", {{"Origin", "http://plc:42341"}}, false},
        {"Origin with a path", {{"Host", "plc:42341"}, {"Origin", "http://plc:42341/x"}}, false},
        {"user info", {{"Host", "plc:42341"}, {"Origin", "http://evil@plc:42341"}}, false},
        {"two Origins",
         {{"Host", "plc:42341"}, {"Origin", "http://plc:42341"}, {"Origin", "http://evil"}},
         false},
        {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"Sec-Fetch-Site same-site", {{"Sec-Fetch-Site", "same-site"}}, false},
        {"same Origin, Sec-Fetch-Site cross-site",
         {{"Host", "plc:42341"}, {"Origin", "http://plc:42341"}, {"Sec-Fetch-Site", "cross-site"}},
         false},
    };
    for (auto& c : cases) {
        for (const char* body : {"AB", "ACxxpayload"}) {
            auto r = Send(http::verb::post, "/Velmora", 11, true, body, c.fields);
            if (c.allowed) {
                EXPECT_TRUE(r.command) << c.what;
            } else {
                EXPECT_EQ(r.head, ErrorHead("403 Forbidden", refused.size())) << c.what;
                EXPECT_EQ(r.body, refused) << c.what;
                EXPECT_FALSE(r.command) << c.what; // never handed on
            }
        }
    }
    // The static side is not affected: a page may load the visualisation's files from anywhere.
    auto r = Send(http::verb::get, "/app.js", 11, true, "", {{"Origin", "null"}});
    EXPECT_EQ(r.body, "var a=1;");
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// What a refusal quotes from the request is HTML-escaped; its length follows the escaped text.
TEST_F(HttpRequestTest, QuotedTargetsAreEscaped) {
    struct Case {
        std::string target;
        std::string quoted;
    } cases[] = {
        {"/plain-name.js", "/plain-name.js"},
        {"/a&b", "/a&amp;b"},
        {"/a<b", "/a&lt;b"},
        {"/a>b", "/a&gt;b"},
        {"/a\"b", "/a&quot;b"},
        {"/a'b", "/a&#39;b"},
        {"/<script>alert('x')</script>", "/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {Repeat("/<a>", 750), Repeat("/&lt;a&gt;", 750)},
    };
    for (auto& c : cases) {
        std::string body = "The resource '" + c.quoted + "' was not found.";
        auto r = Send(http::verb::get, c.target);
        EXPECT_EQ(r.head, ErrorHead("404 Not Found", body.size())) << c.target.substr(0, 40);
        EXPECT_TRUE(r.body == body) << c.target.substr(0, 40) << ": " << r.body.substr(0, 80);
    }
    // The 500 text quotes the system's message the same way (none of them holds markup, so the
    // bytes stay as they were).
    auto e = Send(http::verb::get, "/idx/");
    EXPECT_EQ(e.body, "An error occurred: 'Is a directory'");
}

// Conditional GET and HEAD: If-None-Match when there is one (a list, weak comparison, "*"), else
// If-Modified-Since; a match is answered 304 with the validators and without body or length.
TEST_F(HttpRequestTest, ConditionalRequestsGet304WhenTheCopyIsCurrent) {
    // Modified an hour ago, so that a second later is not in the future.
    timespec const hourAgo[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root_.File("app.js").c_str(), hourAgo, 0), 0);
    auto const plain = Send(http::verb::get, "/app.js");
    auto const field = [&plain](const std::string& name) {
        auto const at = plain.head.find("\r\n" + name + ": ");
        EXPECT_NE(at, std::string::npos) << name;
        auto const start = at + name.size() + 4;
        return plain.head.substr(start, plain.head.find("\r\n", start) - start);
    };
    std::string const etag = field("ETag"), modified = field("Last-Modified");
    std::time_t when = 0;
    ASSERT_TRUE(parse_http_date(modified, when));
    std::string const older = format_http_date(when - 86400), newer = format_http_date(when + 1);
    struct Case {
        Fields fields;
        bool notModified;
    } cases[] = {
        {{{"If-None-Match", etag}}, true},
        {{{"If-None-Match", "\"other\""}}, false},
        {{{"If-None-Match", "\"a\", " + etag + ",\"b\""}}, true},
        {{{"If-None-Match", "\"a\""}, {"If-None-Match", etag}}, true},
        {{{"If-None-Match", "W/" + etag}}, true},
        {{{"If-None-Match", "*"}}, true},
        {{{"If-None-Match", etag.substr(0, etag.size() - 1)}}, false},
        {{{"If-Modified-Since", modified}}, true},
        {{{"If-Modified-Since", older}}, false},
        {{{"If-Modified-Since", newer}}, true},
        {{{"If-Modified-Since", "yesterday"}}, false},
        // A date in the future is none the server gave: the field is ignored.
        {{{"If-Modified-Since", format_http_date(std::time(nullptr) + 3600)}}, false},
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", newer}}, false},
        {{{"If-None-Match", etag}, {"If-Modified-Since", older}}, true},
    };
    std::string const notModified = "HTTP/1.1 304 Not Modified\r\nServer: Boost.Beast/356\r\n"
                                    "Last-Modified: " +
                                    modified + "\r\nETag: " + etag + "\r\n\r\n";
    for (auto& c : cases) {
        for (auto verb : {http::verb::get, http::verb::head}) {
            auto const r = Send(verb, "/app.js", 11, true, "", c.fields);
            auto const what = c.fields[0].first + ": " + c.fields[0].second;
            if (c.notModified) {
                EXPECT_EQ(r.head, notModified) << what;
                EXPECT_EQ(r.body, "") << what;
            } else {
                EXPECT_EQ(r.head, plain.head) << what;
                EXPECT_EQ(r.body, verb == http::verb::head ? "" : "var a=1;") << what;
            }
        }
    }
    // A POST outside the prefix is answered like a GET, without conditions.
    EXPECT_EQ(Send(http::verb::post, "/app.js", 11, true, "", {{"If-None-Match", "*"}}).head,
              plain.head);
}

// A gzip copy beside a file answers clients that accept gzip: its bytes, length and validators,
// the file's type, "Content-Encoding: gzip"; every response of such a file says "Vary".
TEST_F(HttpRequestTest, PrecompressedCopiesAnswerClientsThatAcceptGzip) {
    WriteFile(root_.File("app.js.gz"), "GZIP BYTES");
    WriteFile(root_.File("style.css"), "p{}");
    WriteFile(root_.File("dir.js"), "var d;");
    std::filesystem::create_directory(root_.File("dir.js.gz"));
    // A copy older than its file: left over from an earlier version, never served.
    WriteFile(root_.File("old.js"), "var o=2;");
    WriteFile(root_.File("old.js.gz"), "OLD GZIP");
    timespec const times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root_.File("old.js.gz").c_str(), times, 0), 0);
    struct Case {
        const char* target;
        const char* acceptEncoding; // nullptr: no field
        const char* body;
        bool gzip, vary;
    } cases[] = {
        {"/app.js", "gzip, deflate, br", "GZIP BYTES", true, true},
        {"/app.js", "br;q=1, GZIP;q=0.5", "GZIP BYTES", true, true},
        {"/app.js", "*", "GZIP BYTES", true, true},
        {"/app.js", "gzip;q=0, *", "var a=1;", false, true},
        {"/app.js", "gzip;q=0.000", "var a=1;", false, true},
        {"/app.js", "br", "var a=1;", false, true},
        {"/app.js", "", "var a=1;", false, true},
        {"/app.js", nullptr, "var a=1;", false, true},
        {"/style.css", "gzip", "p{}", false, false},        // no copy
        {"/dir.js", "gzip", "var d;", false, false},        // the copy is a folder
        {"/old.js", "gzip", "var o=2;", false, false},      // the copy is older
        {"/app.js.gz", "gzip", "GZIP BYTES", false, false}, // the copy by its own name
    };
    for (auto& c : cases) {
        Fields fields;
        if (c.acceptEncoding)
            fields.push_back({"Accept-Encoding", c.acceptEncoding});
        auto const r = Send(http::verb::get, c.target, 11, true, "", fields);
        auto const what = std::string(c.target) + " " + (c.acceptEncoding ? c.acceptEncoding : "-");
        EXPECT_EQ(r.body, c.body) << what;
        EXPECT_EQ(r.head.find("Content-Encoding: gzip\r\n") != std::string::npos, c.gzip) << what;
        EXPECT_EQ(r.head.find("Vary: Accept-Encoding\r\n") != std::string::npos, c.vary) << what;
        EXPECT_NE(r.head.find("Content-Length: " + std::to_string(std::strlen(c.body)) + "\r\n"),
                  std::string::npos)
            << what;
        std::string const type = std::string(c.target) == "/app.js.gz"   ? "application/text"
                                 : std::string(c.target) == "/style.css" ? "text/css"
                                                                         : "application/javascript";
        EXPECT_NE(r.head.find("Content-Type: " + type + "\r\n"), std::string::npos) << what;
    }
    // HEAD: the copy's header, no body; a conditional request compares the copy's validators.
    auto const head =
        Send(http::verb::head, "/app.js", 11, true, "", {{"Accept-Encoding", "gzip"}});
    EXPECT_NE(head.head.find("Content-Length: 10\r\n"), std::string::npos) << head.head;
    EXPECT_EQ(head.body, "");
    auto const at = head.head.find("ETag: ") + 6;
    std::string const copyTag = head.head.substr(at, head.head.find("\r\n", at) - at);
    EXPECT_EQ(Send(http::verb::get, "/app.js", 11, true, "",
                   {{"Accept-Encoding", "gzip"}, {"If-None-Match", copyTag}})
                  .head.rfind("HTTP/1.1 304", 0),
              0u);
    auto const plain = Send(http::verb::get, "/app.js", 11, true, "", {{"If-None-Match", copyTag}});
    EXPECT_EQ(plain.head.rfind("HTTP/1.1 200", 0), 0u) << plain.head;
    EXPECT_NE(plain.head.find("Vary: Accept-Encoding\r\n"), std::string::npos);
}

// What a browser writes for a file: a cache-busting query, escaped spaces and non-ASCII names.
// The file the whole target names comes first (a name may hold '?' or '%'), then the path
// before the query, decoded.
TEST_F(HttpRequestTest, QueriesAndEscapesNameTheFileABrowserMeans) {
    WriteFile(root_.File("my file.txt"), "spaced");
    WriteFile(root_.File("\xc3\xbc"
                         "berblick.txt"),
              "umlaut");
    WriteFile(root_.File("100%.txt"), "percent");
    WriteFile(root_.File("q.txt"), "plain q");
    std::filesystem::create_directory(root_.File("my dir"));
    WriteFile(root_.File("my dir/index.html"), "<p>dir</p>");
    struct Case {
        const char* target;
        const char* type;
        const char* body;
    } cases[] = {
        {"/app.js?v=3", "application/javascript", "var a=1;"},
        {"/?lang=de", "text/html", "<h1>root</h1>"},
        {"/index.html?x", "text/html", "<h1>root</h1>"},
        {"/Velmora/app.js?v=3&x=%2F", "application/javascript", "var a=1;"},
        {"/my%20file.txt", "text/plain", "spaced"},
        {"/%C3%BCberblick.txt", "text/plain", "umlaut"},
        {"/%c3%bcberblick.txt?v=1", "text/plain", "umlaut"},
        {"/my%20dir/", "text/html", "<p>dir</p>"},
        {"/my%20dir/?tab=2", "text/html", "<p>dir</p>"},
        // A file that really has the query or the escape in its name.
        {"/q.txt?v=1", "application/text", "query"},
        {"/q.txt?v=2", "text/plain", "plain q"},
        {"/100%.txt", "text/plain", "percent"},
        {"/100%25.txt", "text/plain", "percent"},
    };
    for (auto& c : cases) {
        auto r = Send(http::verb::get, c.target);
        EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.target << "\n" << r.head;
        EXPECT_NE(r.head.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos)
            << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

// A folder named without its slash: 301 to the name with one, before the query, as the client
// wrote it; the connection kept.
TEST_F(HttpRequestTest, FoldersWithoutTheirSlashAreRedirected) {
    std::filesystem::create_directory(root_.File("my dir"));
    std::filesystem::create_directory(root_.File("\\sub"));
    struct Case {
        http::verb verb;
        const char* target;
        const char* location;
    } cases[] = {
        {http::verb::get, "/sub", "/sub/"},
        {http::verb::head, "/sub", "/sub/"},
        {http::verb::get, "/sub?x=1&y", "/sub/?x=1&y"},
        {http::verb::get, "/my%20dir", "/my%20dir/"},
        {http::verb::get, "/Velmora", "/Velmora/"},
        {http::verb::get, "/Velmora/sub", "/Velmora/sub/"},
        {http::verb::post, "/sub", "/sub/"},
        // Always a path here, never a reference to another server ("//sub/", "/\\sub/").
        {http::verb::get, "//sub", "/sub/"},
        {http::verb::get, "///sub?x", "/sub/?x"},
        {http::verb::get, "/\\sub", "/%5Csub/"},
    };
    for (auto& c : cases) {
        auto const r = Send(c.verb, c.target);
        std::string const text = "Moved to '" + html_escape(c.location) + "'."; // quoted escaped
        EXPECT_EQ(r.head,
                  std::string("HTTP/1.1 301 Moved Permanently\r\nServer: Boost.Beast/356\r\n"
                              "Content-Type: text/html\r\nContent-Length: ") +
                      std::to_string(text.size()) + "\r\nLocation: " + c.location + "\r\n\r\n")
            << c.target;
        EXPECT_EQ(r.body, c.verb == http::verb::head ? "" : text) << c.target;
    }
    auto const r10 = Send(http::verb::get, "/sub", 10, true);
    EXPECT_NE(r10.head.find("Connection: keep-alive\r\n"), std::string::npos) << r10.head;
}

// One range of bytes (first-last, first-, -suffix) answers 206 with its Content-Range; a range
// the file doesn't have answers 416; several ranges, or one that can't be read, the whole file.
// If-Range must name this version (its ETag or Last-Modified); a gzip copy's bytes are ranged
// when the copy is what is sent; a 304 comes first.
TEST_F(HttpRequestTest, RangesOfAFile) {
    WriteFile(root_.File("digits.txt"), "0123456789");
    WriteFile(root_.File("app.js.gz"), "GZIP BYTES");
    auto const plain = Send(http::verb::get, "/digits.txt");
    auto const field = [](std::string const& head, std::string const& name) {
        auto const at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return std::string();
        auto const start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    };
    std::string const etag = field(plain.head, "ETag"),
                      modified = field(plain.head, "Last-Modified");
    ASSERT_FALSE(etag.empty());
    std::time_t when = 0;
    ASSERT_TRUE(parse_http_date(modified, when));
    struct Case {
        Fields fields;
        const char* status; // "206", "200" or "416"
        const char* body;   // of a 206 or 200
        const char* range;  // Content-Range
    } cases[] = {
        {{{"Range", "bytes=0-3"}}, "206", "0123", "bytes 0-3/10"},
        {{{"Range", "bytes=7-"}}, "206", "789", "bytes 7-9/10"},
        {{{"Range", "bytes=-3"}}, "206", "789", "bytes 7-9/10"},
        {{{"Range", "bytes=5-100"}}, "206", "56789", "bytes 5-9/10"},
        {{{"Range", "bytes=-100"}}, "206", "0123456789", "bytes 0-9/10"},
        {{{"Range", "BYTES=9-9"}}, "206", "9", "bytes 9-9/10"},
        {{{"Range", " bytes=2-3 , "}}, "206", "23", "bytes 2-3/10"},
        {{{"Range", "bytes=10-"}}, "416", "", "bytes */10"},
        {{{"Range", "bytes=99999999999999999999999-"}}, "416", "", "bytes */10"},
        {{{"Range", "bytes=-0"}}, "416", "", "bytes */10"},
        {{{"Range", "bytes=0-1,4-5"}}, "200", "0123456789", ""},
        {{{"Range", "bytes=3-1"}}, "200", "0123456789", ""},
        {{{"Range", "bytes=x-1"}}, "200", "0123456789", ""},
        {{{"Range", "items=0-1"}}, "200", "0123456789", ""},
        {{{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}, "200", "0123456789", ""},
        {{{"Range", "bytes=0-1"}, {"If-Range", etag}}, "206", "01", "bytes 0-1/10"},
        {{{"Range", "bytes=0-1"}, {"If-Range", modified}}, "206", "01", "bytes 0-1/10"},
        {{{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}, "200", "0123456789", ""},
        {{{"Range", "bytes=0-1"}, {"If-Range", "W/" + etag}}, "200", "0123456789", ""},
        {{{"Range", "bytes=0-1"}, {"If-Range", format_http_date(when - 1)}},
         "200",
         "0123456789",
         ""},
        {{{"Range", "bytes=0-1"}, {"If-Range", "soon"}}, "200", "0123456789", ""},
    };
    for (auto& c : cases) {
        auto const r = Send(http::verb::get, "/digits.txt", 11, true, "", c.fields);
        auto const what =
            c.fields[0].second + (c.fields.size() > 1 ? " + " + c.fields[1].second : "");
        EXPECT_EQ(r.head.substr(9, 3), c.status) << what << "\n" << r.head;
        EXPECT_EQ(field(r.head, "Content-Range"), c.range) << what;
        if (std::string(c.status) != "416") {
            EXPECT_EQ(r.body, c.body) << what;
            EXPECT_EQ(field(r.head, "Content-Length"), std::to_string(std::strlen(c.body))) << what;
            EXPECT_EQ(field(r.head, "Accept-Ranges"), "bytes") << what;
            EXPECT_EQ(field(r.head, "ETag"), etag) << what;
        }
    }
    // HEAD and a current copy are not ranged.
    auto const head = Send(http::verb::head, "/digits.txt", 11, true, "", {{"Range", "bytes=0-1"}});
    EXPECT_EQ(head.head, plain.head);
    auto const current = Send(http::verb::get, "/digits.txt", 11, true, "",
                              {{"Range", "bytes=0-1"}, {"If-None-Match", etag}});
    EXPECT_EQ(current.head.rfind("HTTP/1.1 304", 0), 0u) << current.head;
    // The gzip copy is what is ranged when it is what is sent.
    auto const gz = Send(http::verb::get, "/app.js", 11, true, "",
                         {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}});
    EXPECT_EQ(gz.head.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << gz.head;
    EXPECT_EQ(gz.body, "GZIP");
    EXPECT_EQ(field(gz.head, "Content-Range"), "bytes 0-3/10");
    EXPECT_EQ(field(gz.head, "Content-Encoding"), "gzip");
    EXPECT_EQ(field(gz.head, "Vary"), "Accept-Encoding");
}

// "_redirects" in the root: where no file answers, the first rule that matches redirects or
// names the file that answers instead; a file shadows every rule, commands and folders keep
// their ways, and the rules files themselves are never served.
TEST_F(HttpRequestTest, RedirectRulesApplyWhereNoFileAnswers) {
    WriteFile(root_.File("_redirects"), "/old/:id  /new/:id?from=old  302\n"
                                        "/go/*     /:splat\n"
                                        "/gone     https://elsewhere.example/  301\n"
                                        "/help/*   /sub/  200\n"
                                        "/*        /index.html  200\n");
    WriteFile(root_.File("_headers"), "/*\n  X-Frame-Options: DENY\n");
    struct Case {
        http::verb verb;
        const char* target;
        const char* status;
        const char* location; // or the body
    } cases[] = {
        {http::verb::get, "/trend/42", "200 OK", "<h1>root</h1>"},
        {http::verb::head, "/trend", "200 OK", ""},
        {http::verb::get, "/app.js", "200 OK", "var a=1;"},
        {http::verb::get, "/old/7?x=1", "302 Found", "/new/7?from=old"},
        {http::verb::get, "/go//elsewhere.example/", "301 Moved Permanently",
         "/elsewhere.example/"},
        {http::verb::get, "/gone", "200 OK", "<h1>root</h1>"},       // that rule is left out
        {http::verb::get, "/sub", "301 Moved Permanently", "/sub/"}, // a folder answers
        {http::verb::get, "/help/x", "404 Not Found", "The resource '/help/x' was not found."},
        {http::verb::get, "/_redirects", "404 Not Found",
         "The resource '/_redirects' was not found."},
        {http::verb::get, "/%5fheaders", "404 Not Found",
         "The resource '/%5fheaders' was not found."},
        {http::verb::get, "//./_headers?v=1", "404 Not Found",
         "The resource '//./_headers?v=1' was not found."},
    };
    for (auto& c : cases) {
        auto const r = Send(c.verb, c.target);
        EXPECT_EQ(r.head.substr(9, r.head.find("\r\n") - 9), c.status) << c.target;
        if (r.head.find("Location: ") != std::string::npos)
            EXPECT_NE(r.head.find(std::string("Location: ") + c.location + "\r\n"),
                      std::string::npos)
                << c.target << "\n"
                << r.head;
        else
            EXPECT_EQ(r.body, c.location) << c.target;
    }
    // The page answering for a route has its own type and validators, and the header rules.
    auto const page = Send(http::verb::get, "/trend/42");
    EXPECT_EQ(WithoutValidators(page.head), WithoutValidators(Send(http::verb::get, "/").head));
    EXPECT_NE(page.head.find("X-Frame-Options: DENY\r\n"), std::string::npos) << page.head;
    // A command is never a rule's.
    EXPECT_TRUE(Send(http::verb::post, "/Velmora", 11, true, "AD").command);
}

// "_headers" in the root: the fields of every matching path on a file's 200, HEAD, 206 and 304;
// a Content-Type set there replaces the one of the extension; without the files, nothing changes.
TEST_F(HttpRequestTest, HeaderRulesAddFieldsToFiles) {
    std::filesystem::create_directory(root_.File("assets"));
    WriteFile(root_.File("assets/app-3f2a.js"), "var b=2;");
    WriteFile(root_.File("data.bin"), "plant");
    auto const before = Send(http::verb::get, "/assets/app-3f2a.js");
    WriteFile(root_.File("_headers"), "/*\n"
                                      "  X-Frame-Options: DENY\n"
                                      "/assets/*\n"
                                      "  Cache-Control: public, max-age=31536000, immutable\n"
                                      "  Date: never\n"
                                      "/data.bin\n"
                                      "  Content-Type: application/x-plant\n");
    std::string const fields = "X-Frame-Options: DENY\r\n"
                               "Cache-Control: public, max-age=31536000, immutable\r\n";
    auto const get = Send(http::verb::get, "/assets/app-3f2a.js");
    EXPECT_EQ(get.head, before.head.substr(0, before.head.size() - 2) + fields + "\r\n");
    EXPECT_EQ(get.body, "var b=2;");
    auto const etag = [](std::string const& head) {
        auto const at = head.find("ETag: ") + 6;
        return head.substr(at, head.find("\r\n", at) - at);
    };
    struct Case {
        http::verb verb;
        Fields fields;
        const char* status;
    } cases[] = {
        {http::verb::head, {}, "200 OK"},
        {http::verb::get, {{"Range", "bytes=1-2"}}, "206 Partial Content"},
        {http::verb::get, {{"If-None-Match", etag(get.head)}}, "304 Not Modified"},
    };
    for (auto& c : cases) {
        auto const r = Send(c.verb, "/assets/app-3f2a.js", 11, true, "", c.fields);
        EXPECT_EQ(r.head.substr(9, std::strlen(c.status)), c.status) << r.head;
        EXPECT_NE(r.head.find(fields), std::string::npos) << r.head;
        EXPECT_EQ(testsupport::Count(r.head, "Date:"), 0u) << r.head;
    }
    auto const data = Send(http::verb::get, "/data.bin");
    EXPECT_NE(data.head.find("\r\nContent-Type: application/x-plant\r\n"), std::string::npos)
        << data.head;
    EXPECT_EQ(testsupport::Count(data.head, "Content-Type"), 1u) << data.head;
    auto const page = Send(http::verb::get, "/");
    EXPECT_NE(page.head.find("X-Frame-Options: DENY\r\n"), std::string::npos);
    EXPECT_EQ(page.head.find("Cache-Control"), std::string::npos);
}
