// HTTPS on the controller itself: the TLS port beside the plain one, its certificate made at
// first start, read again on SIGHUP, and every rule of the plain port kept.
#include "HttpPort.h"
#include "Process.h"
#include "RunningRouter.h"
#include "TcpClient.h"
#include "TempDir.h"
#include "Text.h"
#include "TlsClient.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Built;
using testsupport::HttpExchange;
using testsupport::kHttpPort;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::RegistryIni;
using testsupport::TempDir;
using testsupport::TlsClient;
using testsupport::TlsExchange;
using testsupport::WithoutDate;
using testsupport::WriteFile;

namespace {

constexpr int kTlsPort = 42342;

// A boot directory with a page, and TLS files at paths of this folder.
struct Site {
    TempDir dir;
    Site() {
        std::filesystem::create_directories(dir.File("Boot/Plc"));
        WriteFile(dir.File("Boot/Plc/index.html"), "<p>the screen</p>");
    }
    std::string Certificate() const { return dir.File("cert.pem"); }
    std::string Key() const { return dir.File("key.pem"); }
    std::string Values() const {
        return "BootDir=" + dir.File("Boot") + "\nVelmoraTlsCertificate=" + Certificate() +
               "\nVelmoraTlsKey=" + Key() + "\nVelmoraAllowedHosts=plc.test\n";
    }
};

std::unique_ptr<Process> Start(RunningRouter const& router) {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{Built("VelmoraServer"), "-t"},
        std::map<std::string, std::string>{{"ZEL_ROUTER_SOCKET", router.Socket()}});
    EXPECT_TRUE(p->WaitForOutput(", answering to ", 10s, true)) << p->Stderr();
    return p;
}

void Stop(Process& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10s), 0);
}

// The fingerprint the start line (or a reload line) names last.
std::string SaidFingerprint(std::string const& err) {
    auto const at = err.rfind("SHA-256 ");
    return at == std::string::npos ? "" : err.substr(at + 8, 95);
}

// A new pair made by openssl(1) (Debian's, which the set-up installs): key and certificate,
// for localhost.
void MakePair(std::string const& certificate, std::string const& key) {
    Process p({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", certificate, "-days",
               "30", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
    ASSERT_EQ(p.WaitExit(20s), 0) << p.Stderr();
}

std::string Get(std::string const& target, std::string const& host = "localhost") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

} // namespace

// No certificate yet: one is made (key readable by its owner only, names including localhost and
// 127.0.0.1), its fingerprint said in the start line; then the TLS port answers what the plain
// one does, over TLS 1.3 and 1.2 with ALPN http/1.1, and refuses TLS 1.1 and 1.0.
TEST(Tls, AMadeCertificateServesWhatThePlainPortServes) {
    Site site;
    RunningRouter router({}, RegistryIni(site.Values()));
    auto p = Start(router);
    std::string const err = p->Stderr();
    EXPECT_NE(err.find(" on port 42341 and 42342 (TLS, certificate made now, SHA-256 "),
              std::string::npos)
        << err;
    struct stat st {};
    ASSERT_EQ(stat(site.Key().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Process text({"/usr/bin/openssl", "x509", "-noout", "-text", "-in", site.Certificate()});
    EXPECT_EQ(text.WaitExit(10s), 0);
    for (const char* name : {"DNS:localhost", "IP Address:127.0.0.1", "DNS:plc.test"})
        EXPECT_NE(text.Stdout().find(name), std::string::npos) << name << "\n" << text.Stdout();

    std::string const plain = WithoutDate(HttpExchange(kHttpPort, Get("/index.html")));
    ASSERT_NE(plain.find("<p>the screen</p>"), std::string::npos) << plain;
    struct Case {
        int version;
        const char* name;
    } cases[] = {{TLS1_3_VERSION, "TLSv1.3"}, {TLS1_2_VERSION, "TLSv1.2"}};
    for (auto& c : cases) {
        TlsClient::Options o;
        o.caFile = site.Certificate();
        o.minVersion = o.maxVersion = c.version;
        TlsClient client(kTlsPort, o);
        ASSERT_TRUE(client.connected()) << c.name << ": " << client.error();
        EXPECT_EQ(client.version(), c.name);
        EXPECT_EQ(client.alpn(), "http/1.1");
        EXPECT_EQ(client.fingerprint(), SaidFingerprint(err));
        // Requests without waiting, each its own record, all in one segment: records read
        // ahead together are answered each in turn.
        std::string const keep =
            "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n";
        client.SendTogether({keep, keep, keep, Get("/index.html")});
        std::string const all = client.ReadAll();
        EXPECT_EQ(testsupport::Count(all, "<p>the screen</p>"), 4u) << c.name << ": " << all;
        EXPECT_EQ(WithoutDate(all.substr(all.rfind("HTTP/1.1 200"))), plain) << c.name;
        // The certificate names the server's other name too.
        o.serverName = "plc.test";
        EXPECT_TRUE(TlsClient(kTlsPort, o).connected()) << c.name;
    }
    for (int old : {TLS1_1_VERSION, TLS1_VERSION}) {
        TlsClient::Options o;
        o.minVersion = o.maxVersion = old;
        EXPECT_FALSE(TlsClient(kTlsPort, o).connected()) << old;
    }
    Stop(*p);
}

// SIGHUP reads the files again: new handshakes show the new certificate; a file that can't be
// read keeps the last good one, and says so.
TEST(Tls, ReloadsOnHangupAndKeepsTheLastGoodPair) {
    Site site;
    MakePair(site.Certificate(), site.Key());
    RunningRouter router({}, RegistryIni(site.Values()));
    auto p = Start(router);
    auto const first = TlsClient(kTlsPort, {}).fingerprint();
    ASSERT_FALSE(first.empty());
    TlsClient kept(kTlsPort, {});

    MakePair(site.dir.File("cert2.pem"), site.dir.File("key2.pem"));
    std::filesystem::rename(site.dir.File("cert2.pem"), site.Certificate());
    std::filesystem::rename(site.dir.File("key2.pem"), site.Key());
    p->Signal(SIGHUP);
    ASSERT_TRUE(p->WaitForOutput("certificate read again", 5s, true)) << p->Stderr();
    auto const second = TlsClient(kTlsPort, {}).fingerprint();
    EXPECT_NE(second, first);
    EXPECT_EQ(second, SaidFingerprint(p->Stderr()));
    // The connection under way goes on with its own.
    kept.Send(Get("/index.html"));
    EXPECT_NE(kept.ReadAll().find("<p>the screen</p>"), std::string::npos);

    WriteFile(site.Certificate(), "not a certificate");
    p->Signal(SIGHUP);
    ASSERT_TRUE(p->WaitForOutput("the last good certificate stays", 5s, true)) << p->Stderr();
    EXPECT_EQ(TlsClient(kTlsPort, {}).fingerprint(), second);
    Stop(*p);
}

// Half a pair, or a key that does not match: no TLS port, the plain port serves, the start line
// says why.
TEST(Tls, HalfAPairOrAMismatchKeepsTlsClosed) {
    struct Case {
        const char* what;
        bool certificate, key, mismatch;
        const char* why;
    } cases[] = {
        {"only the certificate", true, false, false, "key.pem is missing"},
        {"only the key", false, true, false, "cert.pem is missing"},
        {"a key of another pair", true, true, true, "the key does not match the certificate"},
    };
    for (auto& c : cases) {
        Site site;
        MakePair(site.Certificate(), site.Key());
        if (c.mismatch) {
            MakePair(site.dir.File("other.pem"), site.dir.File("other-key.pem"));
            std::filesystem::rename(site.dir.File("other-key.pem"), site.Key());
        }
        if (!c.certificate)
            std::filesystem::remove(site.Certificate());
        if (!c.key)
            std::filesystem::remove(site.Key());
        RunningRouter router({}, RegistryIni(site.Values()));
        auto p = Start(router);
        EXPECT_NE(p->Stderr().find("; no TLS: "), std::string::npos) << c.what << p->Stderr();
        EXPECT_NE(p->Stderr().find(c.why), std::string::npos) << c.what << p->Stderr();
        EXPECT_NE(HttpExchange(kHttpPort, Get("/index.html")).find("<p>the screen</p>"),
                  std::string::npos);
        EXPECT_FALSE(testsupport::TcpClient(kTlsPort, 1s).connected()) << c.what;
        Stop(*p);
    }
}

// Over TLS the plain port's rules hold: the Host allow-list (421) and the same-origin rule for
// commands, with https:// origins.
TEST(Tls, CommandsKeepTheirRules) {
    Site site;
    RunningRouter router({}, RegistryIni(site.Values()));
    auto p = Start(router);
    auto const command = [](std::string const& extra) {
        return "POST /Velmora HTTP/1.1\r\nHost: plc.test:42342\r\nConnection: close\r\n" + extra +
               "Content-Length: 2\r\n\r\nAD";
    };
    TlsClient::Options o;
    struct Case {
        std::string request;
        std::string expected;
    } cases[] = {
        {command(""), "\r\n\r\nIPv4:::1|"},
        {command("Origin: https://plc.test:42342\r\n"), "\r\n\r\nIPv4:::1|"},
        {command("Origin: https://evil.example\r\n"), "HTTP/1.1 403 Forbidden"},
        {Get("/", "evil.example"), "HTTP/1.1 421 Misdirected Request"},
    };
    for (auto& c : cases) {
        auto const reply = TlsExchange(kTlsPort, c.request, o);
        EXPECT_NE(reply.find(c.expected), std::string::npos) << c.request << "\n" << reply;
    }
    Stop(*p);
}

// Three hundred connections stalled in their handshake hold no one up: files over TLS and over
// the plain port are answered meanwhile (how fast: the tls-stall stress scenario).
TEST(Tls, StalledHandshakesStallNoOne) {
    Site site;
    RunningRouter router({}, RegistryIni(site.Values()));
    auto p = Start(router);
    std::vector<std::unique_ptr<testsupport::TcpClient>> stalled;
    for (int i = 0; i < 300; ++i) {
        stalled.push_back(std::make_unique<testsupport::TcpClient>(kTlsPort, 2s));
        if (i % 2) // the first bytes of a ClientHello, then nothing
            stalled.back()->Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(TlsExchange(kTlsPort, Get("/index.html"), {}).find("<p>the screen</p>"),
                  std::string::npos);
        EXPECT_NE(HttpExchange(kHttpPort, Get("/index.html")).find("<p>the screen</p>"),
                  std::string::npos);
    }
    Stop(*p);
}
