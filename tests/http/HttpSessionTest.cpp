// Connections over real loopback sockets: limits, pipelining, closing and failure reports.
#include "CerrCapture.h"
#include "HttpDate.h"
#include "HttpListener.h"
#include "HttpMemory.h"
#include "HttpSession.h"
#include "Log.h"
#include "TcpClient.h"
#include "TempDir.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <sstream>
#include <thread>

namespace net = boost::asio;
using namespace std::chrono_literals;
using testsupport::TcpClient;
using testsupport::TempDir;
using testsupport::WithoutDate;
using testsupport::WithoutValidators;
using testsupport::WriteFile;

namespace {

// The bytes after the first response's header (npos without a header).
size_t BodySize(const std::string& response) {
    auto const head = response.find("\r\n\r\n");
    return head == std::string::npos ? std::string::npos : response.size() - head - 4;
}

// A site whose host is named "plc", its commands carried out by `handler` (none: refused).
std::shared_ptr<http_site const> Site(std::string const& root, CommandSink handler = {},
                                      http_limits limits = {}) {
    return std::make_shared<http_site const>(
        root, allowed_hosts("", "plc"),
        http_commands{"/Velmora", "application/octet-stream", std::move(handler)}, limits);
}

CCommandAnswer Reply(std::string const& bytes) {
    CCommandAnswer r;
    r.nSize = bytes.size();
    r.pBytes.reset(new char[bytes.size()]);
    bytes.copy(r.pBytes.get(), bytes.size());
    return r;
}

// Commands as these tests answer them, in place of the runtime gateway: "AD" with the address
// text at once; an exchange ("AC", two bytes, a payload) with its payload, from a thread of its
// own once the test lets it (at once unless the gate is held); with `throws`, handing a command
// on throws.
class FakeCommands {
public:
    ~FakeCommands() { Finish(); }
    // Lets every exchange answer and waits for them all.
    void Finish() {
        Open();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            t.join();
    }
    CommandSink Handler() {
        return [this](std::string&& body, std::shared_ptr<CCommandCall> waiter) {
            if (throws)
                throw std::length_error("field value too large");
            if (body == "AD") {
                if (waiter->Take())
                    waiter->Answer(Reply("IPv4:::1|"));
                return;
            }
            std::string const payload(body.substr(std::min<size_t>(4, body.size())));
            std::lock_guard<std::mutex> lock(m_);
            threads_.emplace_back([this, waiter, payload] {
                std::unique_lock<std::mutex> lock(m_);
                opened_.wait_for(lock, 10s, [this] { return !held_; });
                lock.unlock();
                if (waiter->Take())
                    waiter->Answer(Reply(payload));
            });
        };
    }
    void Hold() {
        std::lock_guard<std::mutex> lock(m_);
        held_ = true;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        held_ = false;
        opened_.notify_all();
    }
    std::atomic<bool> throws{false};

private:
    std::mutex m_;
    std::condition_variable opened_;
    bool held_ = false;
    std::vector<std::thread> threads_;
};

// Standard error, captured for the whole test; each test's reports start a fresh window of the
// limit on connection reports.
class CerrCapture : public testsupport::CerrCapture {
public:
    CerrCapture() { connection_reports().reset(); }
};

class HttpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // as the program does: sendfile to a closed client raises it
        WriteFile(root_.File("index.html"), "<h1>root</h1>");
        for (int i = 0; i < 10; ++i)
            WriteFile(root_.File("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
        WriteFile(root_.File("big.bin"), std::string(4 << 20, 'b'));
        thread_ = std::thread([this] {
            auto work = net::make_work_guard(ioc_);
            ioc_.run();
        });
        Listen({});
    }
    void TearDown() override {
        commands_.Finish(); // while the connections can still take their answers
        ioc_.stop();
        thread_.join();
    }

    // A listener (in place of the one before) whose connections have these limits.
    void Listen(http_limits limits) {
        if (listener_)
            listener_->stop(nullptr);
        listener_ = std::make_shared<listener>(
            ioc_, net::ip::tcp::endpoint{net::ip::make_address("127.0.0.1"), 0},
            Site(root_.path(), commands_.Handler(), limits));
        listener_->run();
        port_ = listener_->port();
    }

    // Writes "large.bin" (16 MiB) and listens with these read and write limits; returns its size.
    size_t LargeFileWithLimits(std::chrono::milliseconds limit) {
        http_limits limits;
        limits.read = limits.write = limit;
        Listen(limits);
        const size_t size = 16 << 20;
        WriteFile(root_.File("large.bin"), std::string(size, 'l'));
        return size;
    }

    static std::string Get(const std::string& target, const char* extra = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
    }

    CerrCapture cerr_;
    TempDir root_;
    FakeCommands commands_;
    net::io_context ioc_;
    std::shared_ptr<listener> listener_;
    unsigned short port_ = 0;
    std::thread thread_;
};

TEST_F(HttpSessionTest, PipelinedRequestsAreAnsweredInOrder) {
    TcpClient c(port_);
    std::string burst;
    for (int i = 0; i < 10; ++i)
        burst += Get("/f" + std::to_string(i) + ".txt");
    c.Send(burst);
    std::string all = c.ReadUntil("file 9");
    size_t pos = 0;
    for (int i = 0; i < 10; ++i) {
        size_t next = all.find("file " + std::to_string(i), pos);
        ASSERT_NE(next, std::string::npos) << i;
        pos = next;
    }
    // The connection stays open for more.
    c.Send(Get("/index.html"));
    EXPECT_NE(c.ReadUntil("<h1>root</h1>").find("<h1>root</h1>"), std::string::npos);
}

// With eight responses pending the session reads no further request until one has gone out.
TEST_F(HttpSessionTest, ReadingPausesAtEightPendingResponses) {
    WriteFile(root_.File("huge.bin"), std::string(32 << 20, 'h'));
    TcpClient c(port_, 30s);
    std::string burst;
    for (int i = 0; i < 8; ++i)
        burst += Get("/huge.bin");
    // The ninth request reports itself when it is read.
    burst += Get("/", "Connection: Upgrade\r\nUpgrade: websocket\r\n");
    c.Send(burst);
    std::this_thread::sleep_for(500ms); // the client reads nothing: the first write can't finish
    EXPECT_EQ(cerr_.Text(), "");
    std::string all = c.ReadAtLeast(8 * (32u << 20));
    EXPECT_GE(all.size(), 8 * (32u << 20));
    EXPECT_TRUE(cerr_.WaitFor("Needs a Websocket upgrade. Not implemented."));
}

TEST_F(HttpSessionTest, BodyLimitIs10000Bytes) {
    {
        TcpClient c(port_);
        c.Send("POST /f1.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000\r\n\r\n" +
               std::string(10000, 'a'));
        EXPECT_NE(c.ReadUntil("file 1").find("200 OK"), std::string::npos);
    }
    // One byte more: answered 413 before the close, the body never read.
    TcpClient c(port_);
    c.Send("POST /f1.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10001\r\n\r\n" +
           std::string(10001, 'a'));
    auto const reply = c.ReadAll();
    EXPECT_EQ(reply.substr(0, 30), "HTTP/1.1 413 Payload Too Large") << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(cerr_.WaitFor("read: body limit exceeded\n"));
}

TEST_F(HttpSessionTest, ReadFailuresAreReportedWithoutResponse) {
    struct Case {
        std::string bytes;
        const char* report;
    } cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50\r\n\r\nabc",
         "read: partial message\n"},
        {Get("/", "Connection: Upgrade\r\nUpgrade: websocket\r\n"),
         "Needs a Websocket upgrade. Not implemented.: Success\n"},
    };
    for (auto& c : cases) {
        TcpClient client(port_);
        client.Send(c.bytes);
        client.ShutdownSend();
        EXPECT_EQ(client.ReadAll(), "") << c.report;
        EXPECT_TRUE(cerr_.WaitFor(c.report)) << c.report << " in " << cerr_.Text();
    }
}

// Requests that a proxy in front could frame otherwise than the server, that break the syntax
// or that pass a limit are answered with a refusal and the connection closes (a limit with a
// report too). Empty lines before a request line are skipped, a few. Read by RFC 9112: framing
// (section 6), Host (section 3.2).
TEST_F(HttpSessionTest, RequestsAreReadStrictly) {
    auto const chunked = [](const std::string& te, const std::string& rest) {
        return "POST /f1.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + te + "\r\n\r\n" +
               rest;
    };
    auto const host = [](const std::string& fields) {
        return "GET /f1.txt HTTP/1.1\r\n" + fields + "\r\n";
    };
    struct Case {
        std::string bytes;
        const char* status; // the status line's start; "" for no answer
        bool closes;
        const char* report;    // the line on standard error, if any
        std::string more = {}; // sent after a pause, so that it arrives in a read of its own
    } cases[] = {
        // Framing: exactly one "chunked", last, and no Content-Length beside it.
        {chunked("chunked", "2\r\nab\r\n0\r\nX-Sum: 1\r\n\r\n"), "HTTP/1.1 200", false, nullptr},
        {chunked("gzip", "5\r\nhello"), "HTTP/1.1 501", true, nullptr},
        {chunked("xchunked", ""), "HTTP/1.1 501", true, nullptr},
        {chunked("gzip, chunked", "0\r\n\r\n"), "HTTP/1.1 501", true, nullptr},
        {chunked("identity", ""), "HTTP/1.1 400", true, nullptr},
        {chunked("", ""), "HTTP/1.1 400", true, nullptr},
        {chunked("chunked, gzip", ""), "HTTP/1.1 400", true, nullptr},
        {chunked("chunked, chunked", "0\r\n\r\n"), "HTTP/1.1 400", true, nullptr},
        {chunked("chunked,", "0\r\n\r\n"), "HTTP/1.1 400", true, nullptr},
        {chunked("chunked\r\nTransfer-Encoding: chunked", "0\r\n\r\n"), "HTTP/1.1 400", true,
         "read: bad Transfer-Encoding\n"},
        {chunked("gzip\r\nContent-Length: 2", "ab"), "HTTP/1.1 400", true, nullptr},
        {chunked("chunked\r\nContent-Length: 2", "ab"), "HTTP/1.1 400", true,
         "read: bad Content-Length\n"},
        {"POST /f1.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.0 400",
         true, nullptr},
        {chunked("\r\n chunked", "0\r\n\r\n"), "HTTP/1.1 400", true, "read: bad obs-fold\n"},
        // A bare LF in the framing is refused at once, not waited on.
        {chunked("chunked", "5\nhello"), "HTTP/1.1 400", true, "read: bad line ending\n"},
        {chunked("chunked", "zz\r\n"), "HTTP/1.1 400", true, "read: bad chunk\n"},
        // Host: exactly one, an authority and nothing else.
        {host(""), "HTTP/1.1 400", true, nullptr},
        {host("Host: a\r\nHost: a\r\n"), "HTTP/1.1 400", true, nullptr},
        {host("Host: \r\n"), "HTTP/1.1 400", true, nullptr},
        {host("Host: user@localhost\r\n"), "HTTP/1.1 400", true, nullptr},
        {host("Host: localhost/f1.txt\r\n"), "HTTP/1.1 400", true, nullptr},
        {host("Host: a, b\r\n"), "HTTP/1.1 400", true, nullptr},
        {host("Host: localhost:80x\r\n"), "HTTP/1.1 400", true, nullptr},
        {host("Host: [fe80::1%eth0]\r\n"), "HTTP/1.1 400", true, nullptr},
        {host("Host: [::1]:42341\r\n"), "HTTP/1.1 200", false, nullptr},
        {host("Host: 127.0.0.1:42341\r\n"), "HTTP/1.1 200", false, nullptr},
        {"GET /f1.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200", true, nullptr},
        // Only names the server answers to (DNS rebinding).
        {host("Host: evil.example:42341\r\n"), "HTTP/1.1 421", true, nullptr},
        {host("Host: PLC.:42341\r\n"), "HTTP/1.1 200", false, nullptr},
        // Syntax the parser refuses.
        {host("Host : localhost\r\n"), "HTTP/1.1 400", true, "read: bad field\n"},
        {host("Host: localhost\r\nX-A: a\r\n b\r\n"), "HTTP/1.1 400", true, "read: bad obs-fold\n"},
        {host("Host: localhost\r\nX-A: a\rb\r\n"), "HTTP/1.1 400", true, "read: bad line ending\n"},
        {"GET  /f1.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400", true,
         "read: bad target\n"},
        // Limits: chunk-size lines with extensions and the trailer count like a header.
        {chunked("chunked", "2;" + std::string(9000, 'e')), "HTTP/1.1 413", true,
         "read: chunk framing limit exceeded\n"},
        {chunked("chunked", "0\r\nX: " + std::string(65535, 't') + "\r\n\r\n"), "HTTP/1.1 413",
         true, "read: chunk framing limit exceeded\n"},
        {Get("/", ("X-Big: " + std::string(9000, 'h') + "\r\n").c_str()), "HTTP/1.1 431", true,
         "read: header limit exceeded\n"},
        {host("Host: localhost\r\n" +
              [] {
                  std::string fields; // with Host, one over the field cap
                  for (int i = 0; i < 100; ++i)
                      fields += "a:\r\n";
                  return fields;
              }()),
         "HTTP/1.1 431", true, "read: header limit exceeded\n"},
        {"GET /" + std::string(9000, 't') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414", true,
         "read: header limit exceeded\n"},
        // A header over the limit in two reads, each under it.
        {"GET /f1.txt HTTP/1.1\r\nHost: localhost\r\nA: " + std::string(4000, 'a') + "\r\n",
         "HTTP/1.1 431", true, "read: header limit exceeded\n",
         "B: " + std::string(4200, 'b') + "\r\n\r\n"},
        // Empty lines before a request line: skipped, a few.
        {"\r\n\n" + host("Host: localhost\r\n"), "HTTP/1.1 200", false, nullptr},
        {"\r\n\r\n\r\n\r\n\r\n" + host("Host: localhost\r\n"), "HTTP/1.1 400", true,
         "read: bad method\n"},
    };
    for (auto& c : cases) {
        connection_reports().reset(); // each case's report is written
        auto const before = cerr_.Text().size();
        TcpClient client(port_, 1s);
        client.Send(c.bytes);
        if (!c.more.empty()) {
            std::this_thread::sleep_for(50ms);
            client.Send(c.more);
        }
        std::string reply = c.closes ? client.ReadAll() : client.ReadUntil("file 1");
        auto const what = c.bytes.substr(0, 120);
        EXPECT_EQ(reply.substr(0, std::strlen(c.status)), c.status) << what << "\n" << reply;
        EXPECT_EQ(client.PeerClosed(), c.closes) << what;
        if (c.closes && reply.rfind("HTTP/1.1", 0) == 0) {
            EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << what;
        }
        if (c.report) {
            EXPECT_TRUE(cerr_.WaitFor(c.report)) << what;
            EXPECT_EQ(cerr_.Text().substr(before), c.report) << what;
        }
    }
}

// A malformed request behind good ones is answered in its turn, after theirs.
TEST_F(HttpSessionTest, MalformedRequestIsAnsweredAfterThoseBeforeIt) {
    TcpClient c(port_, 2s);
    c.Send(Get("/f1.txt") + Get("/f2.txt") + "GET /f3.txt HTTP/1.1\r\nHost : x\r\n\r\n");
    std::string all = WithoutDate(c.ReadAll());
    auto const first = all.find("file 1"), second = all.find("file 2");
    auto const refusal = all.find("HTTP/1.1 400 Bad Request\r\n");
    ASSERT_NE(refusal, std::string::npos) << all;
    EXPECT_LT(first, second);
    EXPECT_LT(second, refusal);
    EXPECT_EQ(all.substr(refusal), "HTTP/1.1 400 Bad Request\r\nServer: Boost.Beast/356\r\n"
                                   "Content-Type: text/html\r\nConnection: close\r\n"
                                   "Content-Length: 17\r\n\r\nMalformed request");
}

// Whatever a step of one connection throws ends that connection only, with one report; the
// others and the listener go on.
TEST_F(HttpSessionTest, AnExceptionEndsOnlyItsConnection) {
    TcpClient kept(port_, 2s);
    kept.Send(Get("/f1.txt"));
    EXPECT_NE(kept.ReadUntil("file 1").find("file 1"), std::string::npos);
    commands_.throws = true;
    {
        TcpClient c(port_, 2s);
        c.Send("POST /Velmora HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\nACxxab");
        EXPECT_EQ(c.ReadAll(), "");
        EXPECT_TRUE(c.PeerClosed());
    }
    EXPECT_TRUE(cerr_.WaitFor("exception: field value too large\n"));
    kept.Send(Get("/f2.txt"));
    EXPECT_NE(kept.ReadUntil("file 2").find("file 2"), std::string::npos);
    TcpClient fresh(port_, 2s);
    fresh.Send(Get("/f3.txt"));
    EXPECT_NE(fresh.ReadUntil("file 3").find("file 3"), std::string::npos);
    EXPECT_EQ(cerr_.Text(), "exception: field value too large\n");
}

// A command pipelined behind a file waits for the link while the file goes out; its reply
// follows the file, and the connection ends after it.
TEST_F(HttpSessionTest, CommandReplyFollowsTheResponsesBeforeIt) {
    TcpClient c(port_, 10s);
    commands_.Hold();
    c.Send(Get("/big.bin") +
           "POST /Velmora HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nACxxbehind");
    std::string all = c.ReadAtLeast(4 << 20);
    commands_.Open();
    all += c.ReadAll();
    ASSERT_GT(all.size(), size_t(4 << 20));
    auto const reply = all.find("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n");
    ASSERT_NE(reply, std::string::npos);
    EXPECT_GT(reply, size_t(4 << 20));
    EXPECT_EQ(all.substr(all.size() - 6), "behind");
}

// A request dripped a byte at a time is read at the deadlines' pace once it has proved slow
// (the session waiting meanwhile for nothing but its deadline), and answered all the same.
TEST_F(HttpSessionTest, DrippedRequestIsServed) {
    TcpClient c(port_, 5s);
    for (char byte : Get("/f1.txt")) {
        c.Send(std::string(1, byte));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_NE(c.ReadUntil("file 1").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    c.Send(Get("/f2.txt")); // the connection goes on as usual
    EXPECT_NE(c.ReadUntil("file 2").find("file 2"), std::string::npos);
    EXPECT_EQ(cerr_.Text(), "");
}

// Every response carries the date, as an IMF-fixdate.
TEST_F(HttpSessionTest, EveryResponseIsDated) {
    TcpClient c(port_, 2s);
    c.Send(Get("/f1.txt") + Get("/missing") +
           "POST /Velmora HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nAD");
    std::string all = c.ReadAll();
    EXPECT_EQ(testsupport::Count(all, "\r\nDate: "), 3u) << all;
    EXPECT_EQ(testsupport::Count(WithoutDate(all), "\r\nDate: "), 0u) << all;
}

// A 304 carries no body and no length: a kept connection stays in step across it, pipelined
// or not; one that asked to close ends after it. A file changed on disk gets a new validator
// within about a second.
TEST_F(HttpSessionTest, NotModifiedKeepsTheConnectionInStep) {
    auto const etagOf = [](const std::string& response) {
        auto const at = response.find("ETag: ");
        return at == std::string::npos
                   ? std::string()
                   : response.substr(at + 6, response.find("\r\n", at) - at - 6);
    };
    TcpClient c(port_, 2s);
    c.Send(Get("/f1.txt"));
    std::string const etag = etagOf(c.ReadUntil("file 1"));
    ASSERT_FALSE(etag.empty());
    std::string const ifNoneMatch = "If-None-Match: " + etag + "\r\n";
    c.Send(Get("/f1.txt", ifNoneMatch.c_str()) + Get("/f2.txt") +
           "HEAD /f1.txt HTTP/1.1\r\nHost: localhost\r\n" + ifNoneMatch + "\r\n" + Get("/f3.txt"));
    std::string const all = c.ReadUntil("file 3");
    auto const first = all.find("HTTP/1.1 304 Not Modified\r\n");
    auto const second = all.find("HTTP/1.1 200 OK\r\n");
    auto const third = all.find("HTTP/1.1 304 Not Modified\r\n", second);
    auto const fourth = all.find("HTTP/1.1 200 OK\r\n", third);
    ASSERT_EQ(first, 0u) << all;
    EXPECT_LT(second, third);
    EXPECT_LT(third, fourth);
    EXPECT_NE(fourth, std::string::npos) << all;
    EXPECT_EQ(testsupport::Count(all, "Content-Length"), 2u) << all; // the 200s only
    EXPECT_EQ(all.substr(all.size() - 6), "file 3");

    // Replaced on disk: within about a second the old tag no longer matches.
    WriteFile(root_.File("f1.new"), "file one, changed");
    std::filesystem::rename(root_.File("f1.new"), root_.File("f1.txt"));
    std::string changed;
    for (int i = 0; i < 30 && changed.find("file one, changed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        c.Send(Get("/f1.txt", ifNoneMatch.c_str()));
        changed = c.ReadUntil("\r\n\r\n");
        if (changed.rfind("HTTP/1.1 200", 0) == 0 && changed.find("changed") == std::string::npos)
            changed += c.ReadUntil("changed");
    }
    EXPECT_NE(changed.find("file one, changed"), std::string::npos) << changed;
    EXPECT_NE(etagOf(changed), etag);

    TcpClient closing(port_, 2s);
    closing.Send(Get("/f2.txt", ("Connection: close\r\nIf-Modified-Since: " +
                                 format_http_date(std::time(nullptr)) + "\r\n")
                                    .c_str()));
    std::string const last = closing.ReadAll();
    EXPECT_EQ(last.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << last;
    EXPECT_TRUE(closing.PeerClosed());
}

TEST_F(HttpSessionTest, IdleConnectionTimesOut) {
    http_limits limits;
    limits.read = 200ms;
    Listen(limits);
    TcpClient c(port_);
    EXPECT_TRUE(c.PeerClosed());
    EXPECT_TRUE(cerr_.WaitFor("read: The socket was closed due to a timeout\n"));
}

// A connection that sent requests back to back waits for the next with a receive buffer, for a
// while; then it waits holding nothing. It is served either way, and the read limit counts from
// the start of the wait, not from the change.
TEST_F(HttpSessionTest, BackToBackConnectionCoolsDownWithinTheReadLimit) {
    http_limits limits;
    limits.read = 600ms;
    limits.hot_wait = 100ms;
    Listen(limits);
    TcpClient c(port_, 3s);
    for (const char* file : {"/f1.txt", "/f2.txt"}) {
        c.Send(Get(file));
        c.ReadUntil(std::string("file ") + file[2]);
    }
    std::this_thread::sleep_for(300ms); // past the hot wait, within the read limit
    c.Send(Get("/f3.txt"));
    EXPECT_NE(c.ReadUntil("file 3").find("file 3"), std::string::npos);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.PeerClosed());
    auto const idle = std::chrono::steady_clock::now() - start;
    EXPECT_GE(idle, 450ms);
    EXPECT_LT(idle, 1500ms);
    EXPECT_TRUE(cerr_.WaitFor("read: The socket was closed due to a timeout\n"));
}

TEST_F(HttpSessionTest, Http10WithoutKeepAliveClosesAfterTheResponse) {
    TcpClient c(port_);
    c.Send("GET /f2.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(WithoutValidators(WithoutDate(c.ReadAll())),
              "HTTP/1.0 200 OK\r\nServer: Boost.Beast/356\r\nContent-Type: "
              "text/plain\r\nContent-Length: 6\r\nAccept-Ranges: bytes\r\n\r\nfile 2");
}

// A client that sends its requests and then half-closes still gets every response.
TEST_F(HttpSessionTest, HalfClosingClientGetsAllResponses) {
    TcpClient c(port_);
    c.Send(Get("/big.bin") + Get("/f3.txt"));
    c.ShutdownSend();
    std::string all = c.ReadAll();
    EXPECT_GT(all.size(), size_t(4 << 20));
    EXPECT_EQ(all.substr(all.size() - 6), "file 3");
    EXPECT_EQ(cerr_.Text(), "");
}

// Nothing pipelined behind a response that closes the connection is read or answered.
TEST_F(HttpSessionTest, NothingIsProcessedBehindAClosingResponse) {
    struct Case {
        std::string first;
        const char* firstReply;
    } cases[] = {
        {Get("/f4.txt", "Connection: close\r\n"), "file 4"},
        {"POST /Velmora HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nAD", "IPv4:::1|"},
    };
    for (auto& c : cases) {
        TcpClient client(port_);
        client.Send(c.first + Get("/f5.txt"));
        std::string all = client.ReadAll();
        EXPECT_NE(all.find(c.firstReply), std::string::npos) << all;
        EXPECT_EQ(all.find("file 5"), std::string::npos) << all;
        EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all; // one response only
    }
}

// The response to a HEAD carries no body, also when it is a refusal: the next response on the
// connection begins right after its header.
TEST_F(HttpSessionTest, HeadRefusalsCarryNoBodyOnAKeptConnection) {
    TcpClient c(port_);
    c.Send("HEAD /missing HTTP/1.1\r\nHost: localhost\r\n\r\n" + Get("/f1.txt"));
    std::string const expected =
        "HTTP/1.1 404 Not Found\r\nServer: Boost.Beast/356\r\nContent-Type: text/html\r\n"
        "Content-Length: 38\r\n\r\n"
        "HTTP/1.1 200 OK\r\nServer: Boost.Beast/356\r\nContent-Type: text/plain\r\n"
        "Content-Length: 6\r\nAccept-Ranges: bytes\r\n\r\nfile 1";
    // Each response carries a Date too, the file its validators.
    EXPECT_EQ(WithoutValidators(WithoutDate(c.ReadUntil("file 1"))), expected);
}

// A request that arrives after the server stopped reading (behind a closing response) must
// not reset the connection while the response is still in flight.
TEST_F(HttpSessionTest, LateRequestBehindAClosingResponseDoesNotCutItShort) {
    const size_t size = 6 << 20;
    WriteFile(root_.File("six.bin"), std::string(size, 's'));
    struct Case {
        std::string first;
        size_t body;
    } cases[] = {
        {Get("/six.bin", "Connection: close\r\n"), size},
        {"GET /six.bin HTTP/1.0\r\n\r\n", size},
    };
    for (auto& c : cases) {
        TcpClient client(port_, 10s, 64 * 1024);
        client.Send(c.first);
        std::thread late([&] {
            std::this_thread::sleep_for(50ms);
            client.Send(Get("/f1.txt"));
        });
        std::string all = client.ReadPaced(256 * 1024, 5ms);
        late.join();
        EXPECT_EQ(BodySize(all), c.body);
    }
    EXPECT_EQ(cerr_.Text(), "");
}

// After a closing response the client's data is read and dropped, but not for ever: 5 s
// without data or 30 s in all (both shortened here). The server's close shows as a failing send
// (its close answers further data with a reset).
TEST_F(HttpSessionTest, LingeringAfterTheLastResponseIsBounded) {
    http_limits limits;
    limits.linger_idle = 200ms;
    limits.linger_total = 800ms;
    Listen(limits);
    auto const sendFails = [](TcpClient& c) {
        return send(c.fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
    };
    struct Case {
        std::chrono::milliseconds pause; // between the client's sends
        std::chrono::milliseconds atLeast, below;
    } cases[] = {
        {400ms, 150ms, 3000ms}, // quiet: the idle limit ends it
        {50ms, 700ms, 3000ms},  // chatty: only the total limit ends it
    };
    for (auto& c : cases) {
        TcpClient client(port_);
        client.Send(Get("/f1.txt", "Connection: close\r\n"));
        EXPECT_NE(client.ReadAll().find("file 1"), std::string::npos); // up to the server's FIN
        auto const start = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - start < 5s) {
            std::this_thread::sleep_for(c.pause);
            closed = sendFails(client) || (std::this_thread::sleep_for(20ms), sendFails(client));
        }
        auto const took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(closed);
        EXPECT_GE(took, c.atLeast) << c.pause.count();
        EXPECT_LT(took, c.below) << c.pause.count();
    }
}

// A response that takes longer than the time limit to write goes out whole as long as the
// client keeps reading; the limits only end connections that make no progress.
TEST_F(HttpSessionTest, SlowReaderGetsTheWholeFile) {
    const size_t size = LargeFileWithLimits(300ms);
    TcpClient c(port_, 10s, 64 * 1024);
    c.Send(Get("/large.bin", "Connection: close\r\n"));
    std::string all = c.ReadPaced(512 * 1024, 50ms); // about 1.6 s
    EXPECT_EQ(BodySize(all), size);
    EXPECT_EQ(cerr_.Text(), "");
}

// A client that stops reading is cut off once a write made no progress within the limit.
TEST_F(HttpSessionTest, StalledReaderIsCutOff) {
    http_limits limits;
    limits.write = 300ms;
    Listen(limits);
    WriteFile(root_.File("large.bin"), std::string(16 << 20, 'l'));
    TcpClient c(port_, 10s, 64 * 1024);
    c.Send(Get("/large.bin"));
    EXPECT_TRUE(cerr_.WaitFor("write: The socket was closed due to a timeout\n"));
}

// A kept connection older than the read limit carries no stale deadline into a later write.
TEST_F(HttpSessionTest, KeptConnectionHasNoStaleWriteDeadline) {
    const size_t size = LargeFileWithLimits(400ms);
    TcpClient c(port_, 10s, 64 * 1024);
    c.Send(Get("/f1.txt"));
    EXPECT_NE(c.ReadUntil("file 1").find("file 1"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    c.Send(Get("/large.bin", "Connection: close\r\n"));
    std::string all = c.ReadPaced(512 * 1024, 50ms);
    EXPECT_EQ(BodySize(all), size);
    EXPECT_EQ(cerr_.Text(), "");
}

// What connections held goes back to the system once the last one has gone for a while.
TEST_F(HttpSessionTest, ConnectionMemoryIsReturnedWhenAllHaveClosed) {
    {
        std::vector<std::unique_ptr<TcpClient>> clients;
        for (int i = 0; i < 200; ++i) {
            clients.push_back(std::make_unique<TcpClient>(port_));
            clients.back()->Send(Get("/f1.txt"));
        }
        for (auto& c : clients)
            EXPECT_NE(c->ReadUntil("file 1").find("file 1"), std::string::npos);
        EXPECT_GT(connection_memory::reserved_bytes(), 0u);
    }
    bool returned = false;
    for (int i = 0; i < 100 && !returned; ++i) {
        std::this_thread::sleep_for(50ms);
        returned = connection_memory::reserved_bytes() == 0;
    }
    EXPECT_TRUE(returned) << connection_memory::reserved_bytes();
}

} // namespace

// A listener whose set-up failed reports once and starts no accept loop.
TEST(Listener, FailedBindReportsOnceAndDoesNotSpin) {
    CerrCapture cerr;
    net::io_context ioc;
    auto first = std::make_shared<listener>(
        ioc, net::ip::tcp::endpoint{net::ip::make_address("127.0.0.1"), 0}, Site("/nonexistent"));
    first->run();
    // Without reuse-port, a second listening socket on a listening port fails to bind.
    auto second = std::make_shared<listener>(
        ioc, net::ip::tcp::endpoint{net::ip::make_address("127.0.0.1"), first->port()},
        Site("/nonexistent"));
    second->run();
    ioc.run_for(300ms);
    EXPECT_EQ(cerr.Text(), "bind: Address already in use\n");
}

// Ranges go out the ways whole files do: a small file's from the cache's copy in one send with
// the header, a large file's by send_file from an offset; one after another on a kept connection.
TEST_F(HttpSessionTest, RangesGoOutFromMemoryAndFromTheFile) {
    std::string large(300 * 1024, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    WriteFile(root_.File("large.bin"), large);
    struct Case {
        const char* target;
        const char* range;
        std::string body;
    } cases[] = {
        {"/f1.txt", "bytes=2-", "le 1"},
        {"/large.bin", "bytes=100000-100099", large.substr(100000, 100)},
        {"/large.bin", "bytes=-70000", large.substr(large.size() - 70000)},
        {"/large.bin", "bytes=1-", large.substr(1)},
        {"/f2.txt", "bytes=-1", "2"},
    };
    TcpClient c(port_);
    for (auto& k : cases) {
        c.Send(Get(k.target, (std::string("Range: ") + k.range + "\r\n").c_str()));
        std::string response = c.ReadUntil("\r\n\r\n");
        auto const end = response.find("\r\n\r\n") + 4;
        ASSERT_EQ(response.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << k.target << k.range;
        ASSERT_NE(response.find("Content-Length: " + std::to_string(k.body.size()) + "\r\n"),
                  std::string::npos)
            << response.substr(0, end);
        if (response.size() < end + k.body.size())
            response += c.ReadAtLeast(end + k.body.size() - response.size());
        EXPECT_EQ(response.size(), end + k.body.size()) << k.target << " " << k.range;
        EXPECT_TRUE(response.substr(end) == k.body) << k.target << " " << k.range;
    }
    EXPECT_EQ(cerr_.Text(), "");
}

// Making room when the connections' budget is used up: first the connection that has waited
// longest for a request (or lingers), from the start of that wait; then the one whose request
// arrives slowest; never one whose response is being written or whose command is under way,
// nor one just accepted.
TEST_F(HttpSessionTest, RoomIsMadeByTheTrulyIdleFirst) {
    commands_.Hold();
    TcpClient idleOld(port_, 300ms);
    TcpClient begunSlow(port_, 300ms);
    begunSlow.Send("G");
    TcpClient begunFast(port_, 300ms);
    begunFast.Send("GET /index.html HTTP/1.1\r\nHost: plc\r\nX-Padding: " + std::string(4000, 'p'));
    TcpClient writing(port_, 300ms, 16 * 1024);
    writing.Send(Get("/big.bin"));
    TcpClient command(port_, 300ms);
    command.Send("POST /Velmora HTTP/1.1\r\nHost: plc\r\nContent-Length: 6\r\n\r\nACxx!!");
    // A connection that had requests served: its wait counts from its last response.
    TcpClient served(port_, 300ms);
    served.Send(Get("/f1.txt"));
    EXPECT_NE(served.ReadUntil("file 1").find("file 1"), std::string::npos);
    std::this_thread::sleep_for(400ms);
    served.Send(Get("/f2.txt"));
    EXPECT_NE(served.ReadUntil("file 2").find("file 2"), std::string::npos);
    TcpClient idleYoung(port_, 300ms);
    std::this_thread::sleep_for(50ms);

    struct Step {
        const char* what;
        TcpClient* closes; // none: no connection may make room
    } steps[] = {
        {"the one idle longest", &idleOld},
        {"the slowest request", &begunSlow},
        {"the faster request", &begunFast},
        {"no more: the others are busy, or new, or have just been served", nullptr},
    };
    for (auto& s : steps) {
        EXPECT_EQ(http_session::make_room(ioc_, 1), s.closes ? 1u : 0u) << s.what;
        if (s.closes) {
            EXPECT_TRUE(s.closes->PeerClosed()) << s.what;
        }
    }
    // The ones kept are still served.
    served.Send(Get("/f3.txt"));
    EXPECT_NE(served.ReadUntil("file 3").find("file 3"), std::string::npos);
    commands_.Open();
    EXPECT_NE(command.ReadUntil("!!").find("\r\n\r\n!!"), std::string::npos);
    EXPECT_GE(writing.ReadAtLeast(1 << 20).size(), size_t(1) << 20);
}
