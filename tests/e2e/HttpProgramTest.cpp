// The HTTP service of the running program (stand-alone mode).
#include "HttpPort.h"
#include "Process.h"
#include "TcpClient.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Built;
using testsupport::Count;
using testsupport::kHttpPort;
using testsupport::Process;
using testsupport::TcpClient;

namespace {

const std::map<std::string, std::string> kNoRouter = {
    {"ZEL_ROUTER_SOCKET", "/nonexistent/zel.sock"}, {"ZEL_TIMEOUT_MS", "500"}};

// The program stand-alone with at most `descriptors` open files (soft and hard).
std::unique_ptr<Process> StartWithDescriptors(int descriptors) {
    return std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "ulimit -n " + std::to_string(descriptors) + "; exec " +
                                     Built("VelmoraServer") + " -t"},
        kNoRouter);
}

// `count` clients, each connected after `pause` and sending `first` (nothing when empty).
std::vector<std::unique_ptr<TcpClient>> Connect(int count, std::string const& first,
                                                std::chrono::milliseconds pause) {
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<TcpClient>(kHttpPort, 2s));
        if (!first.empty())
            clients.back()->Send(first);
        std::this_thread::sleep_for(pause);
    }
    return clients;
}

// The program answers a request, and ends with status 0 on SIGTERM.
void ExpectServingUntilSigterm(Process& p) {
    std::string reply = testsupport::HttpExchange(kHttpPort, "GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << reply;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10s), 0);
}

// Out of descriptors with every connection in the middle of a request (none to close), accepts
// fail; they are retried after a pause, not in a busy loop, and connections are served again
// once descriptors are free.
TEST(HttpProgram, FailedAcceptsPauseAndRecover) {
    auto const server = StartWithDescriptors(24);
    Process& p = *server;
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s));
    auto clients = Connect(40, "GET / HTTP/1.1\r\n", 0ms); // requests under way: not idle
    ASSERT_TRUE(p.WaitForOutput("accept: Too many open files", 10s, true));
    std::this_thread::sleep_for(1s);
    size_t reports = Count(p.Stderr(), "accept: ");
    EXPECT_GE(reports, 1u);
    EXPECT_LT(reports, 100u); // a busy loop would report thousands
    clients.clear();
    std::this_thread::sleep_for(300ms);
    ExpectServingUntilSigterm(p);
}

// With the descriptors taken by idle connections (no byte of a request yet), those idle longest
// are closed to make room: a new client is served at once, the newest idle ones stay.
TEST(HttpProgram, IdleConnectionsMakeRoomForNewClients) {
    auto const server = StartWithDescriptors(64);
    Process& p = *server;
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s));
    auto idle = Connect(100, "", 2ms); // one after the other: the first have waited longest
    std::string const reply = testsupport::HttpExchange(kHttpPort, "GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << reply;
    EXPECT_TRUE(idle.front()->PeerClosed());
    idle.back()->Send("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(idle.back()->ReadAll().rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
    idle.clear();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10s), 0);
}

// An operator polling on its keep-alive connection beside a flood of idle connections (more
// than the descriptors allow): the flood makes room for itself, the operator's connection is
// never closed under it.
TEST(HttpProgram, AnIdleFloodNeverCutsTheOperator) {
    auto const server = StartWithDescriptors(64);
    Process& p = *server;
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s));
    std::atomic<bool> flooding{true};
    std::atomic<int> opened{0};
    std::thread flood([&] {
        std::vector<std::unique_ptr<TcpClient>> idle;
        while (flooding) {
            idle.push_back(std::make_unique<TcpClient>(kHttpPort, 1s));
            if (idle.back()->connected())
                ++opened;
            if (idle.size() > 200)
                idle.erase(idle.begin());
            std::this_thread::sleep_for(3ms);
        }
    });
    TcpClient operatorScreen(kHttpPort, 2s);
    int answered = 0;
    for (int i = 0; i < 25; ++i) {
        operatorScreen.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (operatorScreen.ReadUntil("was not found.").find("404 Not Found") != std::string::npos)
            ++answered;
        std::this_thread::sleep_for(100ms);
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(answered, 25); // each poll on the one connection, never cut
    EXPECT_GT(opened.load(), 100);
    ExpectServingUntilSigterm(p);
}

// Every connection the descriptors allow holds a request begun and dripped no further: the
// slowest make room, so a new client is served at once; the program says little about it.
TEST(HttpProgram, BegunRequestsMakeRoomForANewClient) {
    auto const server = StartWithDescriptors(64);
    Process& p = *server;
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s));
    auto begun = Connect(100, "G", 1ms);
    std::this_thread::sleep_for(500ms);
    auto const start = std::chrono::steady_clock::now();
    std::string const file = testsupport::HttpExchange(kHttpPort, "GET /x HTTP/1.0\r\n\r\n");
    std::string const command = testsupport::HttpExchange(
        kHttpPort, "POST /Velmora HTTP/1.0\r\nContent-Length: 2\r\n\r\nAD");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(file.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << file;
    EXPECT_NE(command.find("\r\n\r\nIPv4:::1|"), std::string::npos) << command;
    EXPECT_LT(Count(p.Stderr(), "\n"), 20u) << p.Stderr();
    begun.clear();
    ExpectServingUntilSigterm(p);
}

// The soft limit on open files is raised to the hard one, so a few hundred kept connections
// don't exhaust it.
TEST(HttpProgram, RaisesItsOpenFileLimit) {
    Process p(
        {"/bin/sh", "-c",
         "[ \"$(ulimit -H -n)\" = unlimited ] || [ \"$(ulimit -H -n)\" -ge 1024 ] || exit 77; "
         "ulimit -S -n 64; exec " +
             Built("VelmoraServer") + " -t"},
        kNoRouter);
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s)) << "exit " << p.WaitExit(1s);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<TcpClient>(kHttpPort, 5s));
        clients.back()->Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    int answered = 0;
    for (auto& c : clients)
        answered += c->ReadUntil("was not found.").rfind("HTTP/1.1 404", 0) == 0;
    EXPECT_EQ(answered, 200);
    EXPECT_EQ(testsupport::Count(p.Stderr(), "\n"), 1u) << p.Stderr(); // the start line
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10s), 0);
}

// A standard error that nobody reads any more (its pipe's reader is gone) does not end the
// program when it reports a failure.
TEST(HttpProgram, StandardErrorWithoutReaderDoesNotEndIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    Process p({Built("VelmoraServer"), "-t"}, kNoRouter, false, fds[1]);
    close(fds[1]);
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s));
    testsupport::HttpExchange(kHttpPort, "NOT HTTP\r\n\r\n"); // reported as a failed read
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(p.Running());
    ExpectServingUntilSigterm(p);
}

// A chunked request whose trailer field is larger than Beast can store (it throws) ends only
// its own connection: the program goes on serving.
TEST(HttpProgram, HugeTrailerDoesNotEndTheProgram) {
    Process p({Built("VelmoraServer"), "-t"}, kNoRouter);
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s));
    {
        TcpClient c(kHttpPort, 5s);
        c.Send("GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
               std::string(65535, 'a') + "\r\n\r\n");
        c.ReadAll();
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(p.Running());
    ExpectServingUntilSigterm(p);
}

} // namespace
