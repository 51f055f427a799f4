// What the operator sees of the running program (stand-alone): the start line, the document
// root found after a late link, the access log and its rotation, a port that can't be had.
#include "HttpPort.h"
#include "PortHolder.h"
#include "Process.h"
#include "RunningRouter.h"
#include "TcpClient.h"
#include "TempDir.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using testsupport::Built;
using testsupport::HttpExchange;
using testsupport::kHttpPort;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::RegistryIni;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A boot directory with a page, and the registry values that point at it.
struct BootTree {
    TempDir dir;
    BootTree() {
        std::filesystem::create_directories(dir.File("Boot/Plc"));
        WriteFile(dir.File("Boot/Plc/index.html"), "<p>the screen</p>");
    }
    std::string Values(std::string const& more = "") const {
        return "BootDir=" + dir.File("Boot") + "\n" + more;
    }
};

std::string Get(std::string const& target, std::string const& host = "localhost") {
    return HttpExchange(kHttpPort, "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                       "\r\nConnection: close\r\n\r\n");
}

// Waits, bounded, until `file` holds `lines` lines; returns them.
std::vector<std::string> WaitForLines(std::string const& file, size_t lines,
                                      std::chrono::milliseconds limit = 5s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> out;
    do {
        out.clear();
        std::istringstream in(std::filesystem::exists(file) ? ReadFile(file) : "");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        if (out.size() >= lines)
            break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return out;
}

void StopServer(Process& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10s), 0);
}

} // namespace

// A port that can't be had ends the program: status 1, a message with the port and the cause.
TEST(Operator, PortTakenEndsTheProgramSayingWhy) {
    testsupport::PortHolder held(kHttpPort);
    ASSERT_TRUE(held.holding());
    Process p({Built("VelmoraServer"), "-t"}, {{"ZEL_ROUTER_SOCKET", "/nonexistent/zel.sock"}});
    EXPECT_EQ(p.WaitExit(10s), 1);
    EXPECT_NE(p.Stderr().find("error: cannot serve on port 42341: bind: Address already in use\n"),
              std::string::npos)
        << p.Stderr();
}

// One line says what is served, from where, on which port, to which names; a registry that
// answers without a boot directory is a configuration: the fallback stays and the line says why.
TEST(Operator, StartLineSaysWhatIsServedAndWhy) {
    BootTree tree;
    struct Case {
        std::string values;
        std::string root, why;
    } cases[] = {
        {tree.Values("VelmoraAllowedHosts=plc.example\n"), tree.dir.File("Boot/Plc"),
         "the registry's BootDir"},
        {"InstallDir=" + tree.dir.File("") + "\n", tree.dir.File("Boot/Plc"),
         "the registry's InstallDir followed by Boot/"},
        {"Other=1\n", "/usr/local/etc/Orvane/3.1/Boot/Plc",
         "the fallback: the registry has neither BootDir nor InstallDir"},
    };
    for (auto& c : cases) {
        RunningRouter router({}, RegistryIni(c.values));
        Process p({Built("VelmoraServer"), "-t"}, {{"ZEL_ROUTER_SOCKET", router.Socket()}});
        ASSERT_TRUE(p.WaitForOutput(" on port 42341, answering to ", 10s, true)) << p.Stderr();
        std::string const line = p.Stderr().substr(0, p.Stderr().find('\n'));
        EXPECT_EQ(line.rfind("VelmoraServer ", 0), 0u) << line;
        EXPECT_NE(line.find(": serving " + c.root + " (" + c.why), std::string::npos) << line;
        EXPECT_NE(line.find("answering to IP addresses, localhost"), std::string::npos) << line;
        if (c.why == "the registry's BootDir") {
            EXPECT_NE(line.find(", plc.example"), std::string::npos) << line;
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(testsupport::Count(p.Stderr(), "\n"), 1u) << p.Stderr();
        StopServer(p);
    }
}

// Started before its link: the fallback root first, then, once the registry answers, the
// registry's root, without a restart and within 5 s of the link, however long it was down; a
// connection kept open moves too, between requests.
TEST(Operator, LateLinkStillGetsTheRegistrysRoot) {
    BootTree tree;
    RunningRouter router({}, RegistryIni(tree.Values()), false);
    Process p({Built("VelmoraServer"), "-t"}, {{"ZEL_ROUTER_SOCKET", router.Socket()}});
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s));
    EXPECT_NE(p.Stderr().find("(the fallback: the registry does not answer yet; asking again"),
              std::string::npos)
        << p.Stderr();
    testsupport::TcpClient kept(kHttpPort);
    kept.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(kept.ReadUntil("was not found.").rfind("HTTP/1.1 404", 0), 0u);

    std::this_thread::sleep_for(9s);
    ASSERT_TRUE(router.Start());
    ASSERT_TRUE(
        p.WaitForOutput("the registry answers: now serving " + tree.dir.File("Boot/Plc"), 5s, true))
        << p.Stderr();
    EXPECT_NE(Get("/").find("<p>the screen</p>"), std::string::npos);
    std::string again;
    for (int i = 0; i < 20 && again.find("<p>the screen</p>") == std::string::npos; ++i) {
        kept.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        again = kept.ReadUntil("</p>");
        if (again.find("not found") != std::string::npos)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(again.find("<p>the screen</p>"), std::string::npos) << again;
    StopServer(p);
}

// The registry's answers told apart. A read the link dropped once is asked again and taken over
// within seconds; the start line says what is still asked for. Without "CurrentVersion" the
// values are read under the empty key path. A root that does not exist is said at once.
TEST(Operator, RegistryAnswersAreToldApart) {
    BootTree tree;
    std::string const log = tree.dir.File("access.log");
    std::string const values =
        tree.Values("VelmoraAllowedHosts=plc.example\nVelmoraAccessLog=" + log + "\n");
    struct Case {
        std::string ini;
        std::vector<std::string> args;
        std::string start, later; // in the start line; in the switch line ("": none comes)
    } cases[] = {
        {RegistryIni(values),
         {"--drop-first-read", "BootDir"},
         "asking again in the background for BootDir",
         "(the registry's BootDir)"},
        {RegistryIni(values),
         {"--drop-first-read", "VelmoraAllowedHosts"},
         "asking again in the background for VelmoraAllowedHosts",
         "plc.example"},
        {RegistryIni(values),
         {"--drop-first-read", "VelmoraAccessLog"},
         "asking again in the background for VelmoraAccessLog",
         "; access log " + log},
        {"[Software\\Mervold\\Orvane3]\n[]\n" + values,
         {},
         ": serving " + tree.dir.File("Boot/Plc") + " (the registry's BootDir) on port",
         ""},
        {RegistryIni("BootDir=" + tree.dir.File("Typo") + "\n"),
         {},
         "; warning: the document root does not exist",
         ""},
    };
    for (auto& c : cases) {
        std::filesystem::remove(log);
        RunningRouter router(c.args, c.ini);
        Process p({Built("VelmoraServer"), "-t"}, {{"ZEL_ROUTER_SOCKET", router.Socket()}});
        ASSERT_TRUE(p.WaitForOutput(" on port 42341, answering to ", 10s, true)) << p.Stderr();
        EXPECT_NE(p.Stderr().find(c.start), std::string::npos) << p.Stderr();
        if (!c.later.empty()) {
            ASSERT_TRUE(p.WaitForOutput("the registry answers: now serving", 10s, true))
                << p.Stderr();
            auto const line = p.Stderr().substr(p.Stderr().find("the registry answers"));
            EXPECT_NE(line.find(c.later), std::string::npos) << line;
            EXPECT_EQ(line.find("asking again"), std::string::npos) << line;
            // What was taken over serves.
            std::string page;
            for (int i = 0; i < 20 && page.find("<p>the screen</p>") == std::string::npos; ++i) {
                page = Get("/", "plc.example");
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_NE(page.find("<p>the screen</p>"), std::string::npos) << page;
            EXPECT_FALSE(WaitForLines(log, 1).empty());
        }
        StopServer(p);
    }
}

// Every routed request leaves one line, whatever ends its connection: an exchange whose client
// resets while the runtime works (499, the runtime's status), a download reset half-way (the
// bytes that went out).
TEST(Operator, AccessLogRecordsWhatEndedEarly) {
    BootTree tree;
    std::string const big(3 << 20, 'x');
    WriteFile(tree.dir.File("Boot/Plc/big.bin"), big);
    std::string const log = tree.dir.File("access.log");
    RunningRouter router({"--delay-ms", "1000"},
                         RegistryIni(tree.Values("VelmoraAccessLog=" + log + "\n")));
    Process p({Built("VelmoraServer"), "-t"}, {{"ZEL_ROUTER_SOCKET", router.Socket()}});
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s));
    // The session open points the link at the runtime, which takes a second for each exchange.
    HttpExchange(kHttpPort, std::string("POST /Velmora HTTP/1.1\r\nHost: localhost\r\n"
                                        "Content-Length: 2\r\n\r\nAB"));
    {
        testsupport::TcpClient c(kHttpPort);
        c.Send("POST /Velmora HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8\r\n\r\nAC" +
               std::string(2, '\0') + "ping");
        std::this_thread::sleep_for(300ms);
        c.Reset();
    }
    {
        testsupport::TcpClient c(kHttpPort, 10s, 64 * 1024);
        c.Send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_GE(c.ReadAtLeast(1 << 20).size(), size_t(1) << 20);
        c.Reset();
    }
    auto const lines = WaitForLines(log, 3, 10s);
    ASSERT_EQ(lines.size(), 3u) << ReadFile(log);
    std::regex const exchange(R"(.*"POST /Velmora HTTP/1\.1" 499 0 .* exchange 4 0)");
    std::regex const download(R"(.*"GET /big\.bin HTTP/1\.1" 200 (\d+) .*)");
    int exchanges = 0, downloads = 0;
    for (auto const& line : lines) {
        std::smatch m;
        if (std::regex_match(line, exchange))
            ++exchanges;
        if (std::regex_match(line, m, download)) {
            ++downloads;
            auto const sent = std::stoull(m[1]);
            EXPECT_GE(sent, 1u << 20) << line;
            EXPECT_LT(sent, big.size()) << line;
        }
    }
    EXPECT_EQ(exchanges, 1) << ReadFile(log);
    EXPECT_EQ(downloads, 1) << ReadFile(log);
    // The runtime got the write, as the link's log shows.
    EXPECT_NE(
        router.Log().find(":851 group=42 offset=42 read=50000 write=4 data=70696e67 status=0"),
        std::string::npos)
        << router.Log();
    StopServer(p);
}

// With "VelmoraAccessLog": a line per response in the combined format, then the milliseconds;
// a command's kind, payload bytes and runtime status; refusals too. SIGHUP opens the path
// again (after logrotate has renamed the file) and the program runs on.
TEST(Operator, AccessLogRecordsEveryResponseAndReopensOnHangup) {
    BootTree tree;
    std::string const log = tree.dir.File("access.log");
    RunningRouter router({}, RegistryIni(tree.Values("VelmoraAccessLog=" + log + "\n")));
    Process p({Built("VelmoraServer"), "-t"}, {{"ZEL_ROUTER_SOCKET", router.Socket()}});
    ASSERT_TRUE(testsupport::WaitForTcpPort(kHttpPort, 10s));
    EXPECT_NE(p.Stderr().find("; access log " + log), std::string::npos) << p.Stderr();

    Get("/index.html?v=1");
    HttpExchange(kHttpPort, std::string("POST /Velmora HTTP/1.1\r\nHost: localhost\r\n"
                                        "Content-Length: 2\r\n\r\nAB"));
    HttpExchange(kHttpPort, "POST /Velmora HTTP/1.1\r\nHost: localhost\r\nUser-Agent: screen "
                            "\"7\"\r\nContent-Length: 8\r\n\r\nAC" +
                                std::string(2, '\0') + "ping");
    HttpExchange(kHttpPort, std::string("POST /Velmora HTTP/1.1\r\nHost: localhost\r\n"
                                        "Content-Length: 2\r\n\r\nAD"));
    Get("/", "evil.example");
    auto const lines = WaitForLines(log, 5);
    ASSERT_EQ(lines.size(), 5u) << ReadFile(log);
    std::string const date = R"(\[\d\d/\w\w\w/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
    std::regex const expected[] = {
        std::regex(R"(127\.0\.0\.1 - - )" + date +
                   R"( "GET /index\.html\?v=1 HTTP/1\.1" 200 17 "-" "-" \d+\.\d{3})"),
        std::regex(R"(127\.0\.0\.1 - - )" + date +
                   R"( "POST /Velmora HTTP/1\.1" 200 17 "-" "-" \d+\.\d{3} session 0 -)"),
        std::regex(
            R"(127\.0\.0\.1 - - )" + date +
            R"( "POST /Velmora HTTP/1\.1" 200 4 "-" "screen \\x227\\x22" \d+\.\d{3} exchange 4 0)"),
        std::regex(R"(127\.0\.0\.1 - - )" + date +
                   R"( "POST /Velmora HTTP/1\.1" 200 9 "-" "-" \d+\.\d{3} address 0 -)"),
        std::regex(R"(127\.0\.0\.1 - - )" + date +
                   R"( "GET / HTTP/1\.1" 421 \d+ "-" "-" \d+\.\d{3})"),
    };
    for (size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], expected[i])) << lines[i];

    std::filesystem::rename(log, log + ".1");
    p.Signal(SIGHUP);
    std::this_thread::sleep_for(1500ms); // the log's thread opens the path again within a second
    Get("/index.html");
    auto const fresh = WaitForLines(log, 1);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find("\"GET /index.html HTTP/1.1\" 200 17"), std::string::npos) << fresh[0];
    EXPECT_EQ(WaitForLines(log + ".1", 5).size(), 5u);
    EXPECT_TRUE(p.Running());
    StopServer(p);
}

// A screen's own rules in its folder: a single-page app's routes answered by its page, its
// files by themselves, a bad line told with the file's name and number while the others apply,
// and an edit taken within a few seconds without a restart.
TEST(Operator, ScreenRulesApplyAndFollowEdits) {
    BootTree tree;
    std::string const plc = tree.dir.File("Boot/Plc/");
    WriteFile(plc + "app.js", "var a=1;");
    WriteFile(plc + "_redirects", "/old  https://elsewhere.example/\n/*  /index.html  200\n");
    WriteFile(plc + "_headers", "/*\n  X-Frame-Options: DENY\n");
    RunningRouter router({}, RegistryIni(tree.Values()));
    Process p({Built("VelmoraServer"), "-t"}, {{"ZEL_ROUTER_SOCKET", router.Socket()}});
    ASSERT_TRUE(p.WaitForOutput(", answering to ", 10s, true)) << p.Stderr();
    EXPECT_NE(p.Stderr().find("warning: " + plc +
                              "_redirects, line 1: a target on another host "
                              "is left out: https://elsewhere.example/\n"),
              std::string::npos)
        << p.Stderr();

    auto const route = Get("/trend/42");
    EXPECT_EQ(route.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << route;
    EXPECT_NE(route.find("X-Frame-Options: DENY\r\n"), std::string::npos) << route;
    EXPECT_NE(route.find("<p>the screen</p>"), std::string::npos) << route;
    EXPECT_NE(Get("/app.js").find("var a=1;"), std::string::npos);
    for (const char* file : {"/_redirects", "/_headers"})
        EXPECT_EQ(Get(file).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << file;

    // An edit: the route moves, without a restart, within a few seconds.
    WriteFile(plc + "_redirects", "/trend/*  /screens/:splat  301\n");
    std::string moved;
    auto const end = std::chrono::steady_clock::now() + 5s;
    do {
        std::this_thread::sleep_for(100ms);
        moved = Get("/trend/42");
    } while (moved.rfind("HTTP/1.1 301", 0) != 0 && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(moved.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << moved;
    EXPECT_NE(moved.find("Location: /screens/42\r\n"), std::string::npos) << moved;
    StopServer(p);
}
