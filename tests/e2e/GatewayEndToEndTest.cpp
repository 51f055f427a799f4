// The program in stand-alone mode against zel-router: commands, the runtime and the registry.
#include "HttpPort.h"
#include "Process.h"
#include "RunningRouter.h"
#include "TcpClient.h"
#include "TempDir.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <thread>

using namespace std::chrono_literals;
using testsupport::Built;
using testsupport::Count;
using testsupport::Hex;
using testsupport::HttpExchange;
using testsupport::kHttpPort;
using testsupport::Process;
using testsupport::RegistryIni;
using testsupport::TcpClient;
using testsupport::TempDir;
using testsupport::WithoutDate;
using testsupport::WriteFile;

namespace {

std::string PostRequest(const std::string& body, const char* version = "1.1") {
    return std::string("POST /Velmora HTTP/") + version +
           "\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// The body of a command reply (read until the server closes).
std::string Command(const std::string& body) {
    std::string reply = HttpExchange(kHttpPort, PostRequest(body));
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "<no reply>" : reply.substr(end + 4);
}

class Server {
public:
    // The link's time-out is 2 s unless `timeoutMs` says otherwise.
    explicit Server(const std::string& routerSocket, const char* timeoutMs = "2000")
        : portWasFree_(!testsupport::WaitForTcpPort(kHttpPort, 0ms)),
          process_({Built("VelmoraServer"), "-t"},
                   {{"ZEL_ROUTER_SOCKET", routerSocket}, {"ZEL_TIMEOUT_MS", timeoutMs}}) {
        EXPECT_TRUE(portWasFree_) << "the HTTP port is held by another process";
        ready_ = portWasFree_ && testsupport::WaitForTcpPort(kHttpPort, 10s);
    }
    ~Server() {
        process_.Signal(SIGTERM);
        EXPECT_EQ(process_.WaitExit(10s), 0);
    }
    bool ready() const { return ready_; }
    Process& process() { return process_; }

private:
    bool portWasFree_;
    Process process_;
    bool ready_ = false;
};

TEST(GatewayEndToEnd, CommandsReachTheRuntime) {
    TempDir tree;
    RunningRouter router({}, RegistryIni("BootDir=" + tree.path() + "/\n"));
    Server server(router.Socket());
    ASSERT_TRUE(server.ready());

    // Before any session-open the target is all zero, where no runtime answers.
    EXPECT_EQ(Command("ACxxearly"), "");
    EXPECT_NE(router.Log().find("read-write target=0.0.0.0.0.0:0 group=42 offset=42 read=50000 "
                                "write=5 data=" +
                                Hex("early")),
              std::string::npos)
        << router.Log();

    EXPECT_EQ(Command("AB"), "|50000|0|1|false|");
    EXPECT_NE(router.Log().find("local-address status=0\n"), std::string::npos);

    for (std::string payload : {std::string("ab\0\0cd\0", 7), std::string(9996, '\x7f')}) {
        EXPECT_EQ(Command("ACxx" + payload), payload);
        std::string n = std::to_string(payload.size());
        EXPECT_NE(router.Log().find("read-write target=127.0.0.1.1.1:851 group=42 offset=42 "
                                    "read=50000 write=" +
                                    n + " data=" + Hex(payload) + " status=0 answer=" + n + "\n"),
                  std::string::npos);
    }

    std::string before = router.Log();
    EXPECT_EQ(Command("AD"), "IPv4:::1|");
    EXPECT_EQ(router.Log(), before); // no link traffic

    // The reply's exact form: HTTP/1.1 whatever the request, no length, the end is the close.
    EXPECT_EQ(WithoutDate(HttpExchange(kHttpPort, PostRequest("AD", "1.0"))),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: "
              "close\r\n\r\nIPv4:::1|");
    EXPECT_EQ(WithoutDate(HttpExchange(kHttpPort, PostRequest("AD"))),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nIPv4:::1|");

    // A command pipelined behind a command reply is not carried out.
    size_t exchanges = Count(router.Log(), "group=42 ");
    std::string both = HttpExchange(kHttpPort, PostRequest("AB") + PostRequest("ACxxbehind"));
    EXPECT_EQ(Count(both, "HTTP/1.1 200 OK"), 1u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Count(router.Log(), "group=42 "), exchanges);
}

// A page whose own name was pointed at the controller (DNS rebinding) sends Host and Origin of
// that name: refused with 421 before anything reaches the link, static files too. A name listed
// in the registry is answered.
TEST(GatewayEndToEnd, ForeignHostNamesNeverReachTheRuntime) {
    TempDir tree;
    std::filesystem::create_directories(tree.File("Plc"));
    WriteFile(tree.File("Plc/index.html"), "<h1>plant</h1>");
    RunningRouter router(
        {}, RegistryIni("BootDir=" + tree.path() + "/\nVelmoraAllowedHosts=hmi.example, line3\n"));
    Server server(router.Socket());
    ASSERT_TRUE(server.ready());
    auto const request = [](const std::string& host, const std::string& head,
                            const std::string& body = "") {
        return head + " HTTP/1.1\r\nHost: " + host + ":42341\r\nOrigin: http://" + host +
               ":42341\r\nSec-Fetch-Site: same-origin\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    for (std::string body : {"AB", "ACxxpump-off", "AD"}) {
        std::string reply = HttpExchange(kHttpPort, request("evil.example", "POST /Velmora", body));
        EXPECT_EQ(reply.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("'evil.example'"), std::string::npos) << reply;
        EXPECT_NE(reply.find("VelmoraAllowedHosts"), std::string::npos) << reply;
    }
    std::string page = HttpExchange(kHttpPort, request("evil.example", "GET /"));
    EXPECT_EQ(page.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u) << page;
    EXPECT_EQ(router.Log().find("group=42 "), std::string::npos) << router.Log();
    EXPECT_EQ(router.Log().find("local-address"), std::string::npos) << router.Log();

    for (std::string host : {"hmi.example", "LINE3", "127.0.0.1", "localhost"}) {
        EXPECT_NE(HttpExchange(kHttpPort, request(host, "GET /")).find("<h1>plant</h1>"),
                  std::string::npos)
            << host;
        EXPECT_NE(HttpExchange(kHttpPort, request(host, "POST /Velmora", "AB")).find("|50000|"),
                  std::string::npos)
            << host;
    }
}

TEST(GatewayEndToEnd, ClientsExchangingAtOnceGetTheirOwnAnswers) {
    RunningRouter router({"--delay-ms", "20"}, RegistryIni(""));
    Server server(router.Socket());
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(Command("AB"), "|50000|0|1|false|");
    std::vector<std::string> answers(8);
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([i, &answers] {
            for (int round = 0; round < 3 && answers[i].empty(); ++round)
                answers[i] = Command("ACxx" + std::string(100 + i, char('a' + i)));
        });
    for (auto& t : clients)
        t.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(answers[i], std::string(100 + i, char('a' + i))) << i;
}

// A link that was not there when the program started comes back with the next session-open.
TEST(GatewayEndToEnd, LinkComesBackWithoutARestart) {
    RunningRouter router({}, RegistryIni(""), false);
    Server server(router.Socket());
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(Command("AB"), "|50000|0|1|false|");
    EXPECT_EQ(Command("ACxxnothing yet"), "");
    ASSERT_TRUE(router.Start());
    EXPECT_EQ(Command("AB"), "|50000|0|1|false|");
    EXPECT_EQ(Command("ACxxback again"), "back again");
    EXPECT_NE(router.Log().find("port-open"), std::string::npos);
}

TEST(GatewayEndToEnd, DocumentRootFollowsTheRegistry) {
    TempDir tree;
    std::filesystem::create_directories(tree.File("boot/Plc"));
    std::filesystem::create_directories(tree.File("inst/Boot/Plc"));
    WriteFile(tree.File("boot/Plc/index.html"), "from BootDir");
    WriteFile(tree.File("inst/Boot/Plc/index.html"), "from InstallDir");
    struct Case {
        std::string values;
        std::string body;
    } cases[] = {
        {"BootDir=" + tree.File("boot") + "\nInstallDir=" + tree.File("inst/") + "\n",
         "from BootDir"},
        {"InstallDir=" + tree.File("inst/") + "\n", "from InstallDir"},
    };
    for (auto& c : cases) {
        RunningRouter router({}, RegistryIni(c.values));
        Server server(router.Socket());
        ASSERT_TRUE(server.ready());
        std::string reply = HttpExchange(kHttpPort, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.substr(reply.size() - c.body.size()), c.body) << reply;
    }
    // Without a router: the fixed directory.
    if (!std::filesystem::exists("/usr/local/etc/Orvane/3.1/Boot/Plc")) {
        Server server(tree.File("no-router.sock"));
        ASSERT_TRUE(server.ready());
        std::string reply = HttpExchange(kHttpPort, "GET /Velmora HTTP/1.0\r\n\r\n");
        EXPECT_NE(reply.find("The resource '' was not found."), std::string::npos) << reply;
    }
}

// Whether the server has sent something (or closed) on this connection by now.
bool Answered(TcpClient& client) {
    pollfd p{client.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The wire of an exchange's empty reply (failed, or timed out on the link).
const char kEmptyReply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

// A plant whose runtime never answers: the exchanges wait for the link's time-out, one after the
// other, and nothing else waits for them.
struct HungPlant {
    HungPlant() {
        std::filesystem::create_directories(tree.File("Plc"));
        WriteFile(tree.File("Plc/f.txt"), std::string(1024, 'f'));
        WriteFile(tree.File("Plc/big.bin"), std::string(3 << 20, 'b'));
    }
    TempDir tree;
    RunningRouter router{{"--runtime", "silent"}, RegistryIni("BootDir=" + tree.path() + "/\n")};
    // Waits (bounded) until `n` exchanges have reached the runtime.
    bool WaitExchanges(size_t n) {
        for (int i = 0; i < 500; ++i) {
            if (Count(router.Log(), "group=42 ") >= n)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// While two exchanges hang, a file, the address command and a new connection are answered
// before either of them; an exchange whose client gave up before its turn never reaches the
// runtime; the hung ones end with the empty reply, as before.
TEST(GatewayEndToEnd, HungRuntimeHoldsUpOnlyTheExchanges) {
    HungPlant plant;
    Server server(plant.router.Socket());
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(Command("AB"), "|50000|0|1|false|");
    TcpClient first(kHttpPort), second(kHttpPort);
    first.Send(PostRequest("ACxxfirst"));
    ASSERT_TRUE(plant.WaitExchanges(1));
    second.Send(PostRequest("ACxxsecond"));
    {
        TcpClient gone(kHttpPort);
        gone.Send(PostRequest("ACxxgone"));
    }

    std::string const file = HttpExchange(kHttpPort, "GET /f.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(file.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << file;
    EXPECT_EQ(file.substr(file.size() - 1024), std::string(1024, 'f'));
    EXPECT_EQ(Command("AD"), "IPv4:::1|");
    EXPECT_FALSE(Answered(first));
    EXPECT_FALSE(Answered(second));

    EXPECT_EQ(WithoutDate(first.ReadAll()), kEmptyReply);
    EXPECT_EQ(WithoutDate(second.ReadAll()), kEmptyReply);
    std::string const log = plant.router.Log();
    EXPECT_EQ(Count(log, "group=42 "), 2u) << log;
    EXPECT_EQ(log.find(Hex("gone")), std::string::npos) << log;
}

// Forty exchanges at once against a hung runtime: one under way, sixteen wait, the rest are
// refused with 503 at once, before any exchange is answered; the waiting ones that don't get
// their turn within the link's time-out are refused too.
TEST(GatewayEndToEnd, FullQueueIsRefusedAtOnce) {
    HungPlant plant;
    Server server(plant.router.Socket());
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(Command("AB"), "|50000|0|1|false|");
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<TcpClient>(kHttpPort, 15s));
        clients.back()->Send(PostRequest("ACxx" + std::to_string(i)));
    }
    // The replies in the order they end.
    std::vector<std::string> replies;
    std::vector<bool> done(clients.size());
    auto const until = std::chrono::steady_clock::now() + 20s;
    while (replies.size() < clients.size() && std::chrono::steady_clock::now() < until) {
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!done[i] && Answered(*clients[i])) {
                done[i] = true;
                replies.push_back(WithoutDate(clients[i]->ReadAll()));
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(replies.size(), clients.size());
    size_t refused = 0;
    while (refused < replies.size() && replies[refused].rfind("HTTP/1.1 503 ", 0) == 0)
        ++refused;
    EXPECT_GE(refused, 20u);
    EXPECT_NE(replies[0].find("\r\nRetry-After: 1\r\n"), std::string::npos) << replies[0];
    EXPECT_NE(replies[0].find("Content-Type: text/html\r\n"), std::string::npos) << replies[0];
    EXPECT_EQ(Count(plant.router.Log(), "group=42 "),
              replies.size() - std::count_if(replies.begin(), replies.end(), [](auto& r) {
                  return r.rfind("HTTP/1.1 503 ", 0) == 0;
              }));
    // Files go on meanwhile.
    EXPECT_NE(HttpExchange(kHttpPort, "GET /f.txt HTTP/1.0\r\n\r\n").find("200 OK"),
              std::string::npos);
}

// SIGTERM with exchanges queued on a hung runtime: the waiting ones are answered 503 and never
// reach the runtime, the one under way ends with the link's time-out, a download in flight
// completes, and the program ends within the link's time-out and the grace for responses.
TEST(GatewayEndToEnd, StopIsPromptAndLetsResponsesFinish) {
    HungPlant plant;
    Server server(plant.router.Socket(), "5000");
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(Command("AB"), "|50000|0|1|false|");
    std::vector<std::unique_ptr<TcpClient>> exchanges;
    exchanges.push_back(std::make_unique<TcpClient>(kHttpPort, 15s));
    exchanges.back()->Send(PostRequest("ACxxunder-way"));
    ASSERT_TRUE(plant.WaitExchanges(1));
    for (int i = 0; i < 3; ++i) {
        exchanges.push_back(std::make_unique<TcpClient>(kHttpPort, 15s));
        exchanges.back()->Send(PostRequest("ACxxqueued"));
    }
    // A download read at about 2 MiB/s.
    TcpClient download(kHttpPort, 15s, 64 << 10);
    download.Send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string got = download.ReadAtLeast(1);
    ASSERT_FALSE(got.empty());

    auto const signalled = std::chrono::steady_clock::now();
    server.process().Signal(SIGTERM);
    got += download.ReadPaced(64 << 10, 30ms);
    EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, size_t(3 << 20));
    for (size_t i = 1; i < exchanges.size(); ++i) {
        std::string const reply = exchanges[i]->ReadAll();
        EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
        EXPECT_EQ(Answered(*exchanges[0]), false); // the one under way is still waiting
    }
    EXPECT_EQ(WithoutDate(exchanges[0]->ReadAll()), kEmptyReply);
    EXPECT_EQ(server.process().WaitExit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 9s);
    EXPECT_EQ(Count(plant.router.Log(), "group=42 "), 1u);
    EXPECT_EQ(TcpClient(kHttpPort, 1s).connected(), false); // nothing listens any more
}

} // namespace
