// The link library stand-in against a zel-router started by each test.
#include "OvZel.h"
#include "RunningRouter.h"
#include "SocketIo.h"
#include "TempDir.h"
#include "Text.h"
#include "UnixSocket.h"
#include "ZelWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::Hex;

namespace {

// The fill byte for buffer space the library must not write.
constexpr uint8_t kCanary = 0xAA;

// Points the library at the router and sets the time-out for the calls that follow.
void UseRouter(const std::string& socket, int timeoutMs = 5000) {
    // Both variables are overwritten, so calling this again in the same test changes the time-out
    // for the calls after it.
    setenv("ZEL_ROUTER_SOCKET", socket.c_str(), 1);
    setenv("ZEL_TIMEOUT_MS", std::to_string(timeoutMs).c_str(), 1);
}

struct Answer {
    int32_t status;
    std::string data;
    bool canaryIntact; // nothing written past the bytes read
};

// One read-write through ZelSyncReadWriteReqEx into a buffer larger than readLength.
Answer ReqEx(ZelAddr addr, uint32_t group, uint32_t offset, uint32_t readLength,
             std::string write) {
    // Sixteen spare canary bytes catch writes past `readLength`. `bytesRead` starts at 12345 so
    // that a call which never sets it fails EXPECT_LE. The `min` keeps the copy in range even when
    // the count is too large.
    std::vector<uint8_t> buf(readLength + 16, kCanary);
    uint32_t bytesRead = 12345;
    int32_t st = ZelSyncReadWriteReqEx(&addr, group, offset, readLength, buf.data(),
                                       uint32_t(write.size()), write.data(), &bytesRead);
    EXPECT_LE(bytesRead, readLength);
    bool intact = true;
    for (size_t i = bytesRead; i < buf.size(); ++i)
        intact = intact && buf[i] == kCanary;
    return {st, std::string(buf.begin(), buf.begin() + std::min(bytesRead, readLength)), intact};
}

// The net id is all zero and the port is as given. The router logs this address as 0.0.0.0.0.0.
ZelAddr Local(uint16_t port) {
    ZelAddr a{};
    a.port = port;
    return a;
}

// A requester for the registry service, made the way the program makes it.
IZelSync* RegistrySync() {
    // Creates a requester for net id zero, port 10000. Releasing the client must return 0, yet the
    // requester stays usable afterwards.
    IZelClient* client = nullptr;
    EXPECT_EQ(CreateZelClient(&client), 0);
    if (!client)
        return nullptr;
    ZelNetId zero{};
    IZelSync* sync = nullptr;
    EXPECT_GE(client->CreateSync(&zero, 10000, 0, &sync, 0, vtMissing, vtMissing), 0);
    EXPECT_EQ(client->Release(), 0u);
    return sync;
}

// Group 200 and offset 0 are fixed here, and the router logs them for every registry read.
Answer SyncRead(IZelSync* sync, uint32_t readLength, const std::string& write) {
    std::vector<uint8_t> buf(readLength + 16, kCanary);
    uint32_t bytesRead = 12345;
    int32_t st = sync->ReadWrite(200, 0, readLength, buf.data(), uint32_t(write.size()),
                                 write.data(), &bytesRead);
    EXPECT_LE(bytesRead, readLength);
    bool intact = true;
    for (size_t i = bytesRead; i < buf.size(); ++i)
        intact = intact && buf[i] == kCanary;
    return {st, std::string(buf.begin(), buf.begin() + std::min(bytesRead, readLength)), intact};
}

// Builds the key, a NUL, the name and a NUL. With the 24-character key and "CurrentVersion" that
// is 24 + 1 + 14 + 1 = 40 bytes, the write=40 in the log.
std::string ValueRequest(const std::string& key, const std::string& name) {
    return key + '\0' + name + '\0';
}

} // namespace

// The port is reported enabled only between open and close. The local address takes its net id
// from --net-id and leaves the caller's port 77 untouched.
TEST(ZelStandIn, PortAndLocalAddress) {
    RunningRouter router({"--net-id", "10.1.2.3.4.5"});
    UseRouter(router.Socket());

    int32_t enabled = 7;
    ZelKroPortEnabled(&enabled);
    EXPECT_EQ(enabled, 0);
    int32_t port = ZelPortOpen();
    ASSERT_GT(port, 0);
    ZelKroPortEnabled(&enabled);
    EXPECT_NE(enabled, 0);
    EXPECT_EQ(ZelPortClose(), 0);
    ZelKroPortEnabled(&enabled);
    EXPECT_EQ(enabled, 0);

    ZelAddr addr{};
    addr.port = 77;
    ASSERT_EQ(ZelGetLocalAddress(&addr), 0);
    const uint8_t want[6] = {10, 1, 2, 3, 4, 5};
    EXPECT_EQ(std::memcmp(addr.netId.b, want, 6), 0);
    EXPECT_EQ(addr.port, 77);

    EXPECT_EQ(router.Log(),
              "port-open port=" + std::to_string(port) + "\nport-close\nlocal-address status=0\n");
}

TEST(ZelStandIn, RegistryValues) {
    const std::string key = "Software\\Mervold\\Orvane3";
    const std::string boot = "/usr/local/etc/Orvane/3.1/Boot/";
    // The registry is handed to the router as INI text; its ';' line is a comment.
    RunningRouter router({}, "; test registry\n[" + key +
                                 "]\nCurrentVersion=3.1\nBootDir=\n"
                                 "LongDir=" +
                                 boot + "\n");
    UseRouter(router.Socket());
    IZelSync* sync = RegistrySync();
    ASSERT_NE(sync, nullptr);

    // A value comes back with its NUL. A read length shorter than the value cuts it without error
    // and without the NUL, as in the first 10 bytes of `boot`. A read length of 0 succeeds with no
    // data. Missing names or keys fail, and keys are matched with case.
    struct Case {
        const char* what;
        std::string key, name;
        uint32_t readLength;
        bool ok;
        std::string data;
    } cases[] = {
        {"value and its NUL", key, "CurrentVersion", 64, true, std::string("3.1\0", 4)},
        {"empty value", key, "BootDir", 64, true, std::string(1, '\0')},
        {"exactly fits", key, "LongDir", uint32_t(boot.size() + 1), true, boot + '\0'},
        {"longer than read length", key, "LongDir", 10, true, boot.substr(0, 10)},
        {"read length 0", key, "CurrentVersion", 0, true, ""},
        {"missing value", key, "Nope", 64, false, ""},
        {"missing key", key + "\\9.9", "CurrentVersion", 64, false, ""},
        {"key differs in case", "software\\mervold\\orvane3", "CurrentVersion", 64, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = SyncRead(sync, c.readLength, ValueRequest(c.key, c.name));
        EXPECT_EQ(a.status >= 0, c.ok) << a.status;
        EXPECT_EQ(a.data, c.data);
        EXPECT_TRUE(a.canaryIntact);
    }
    EXPECT_EQ(sync->Release(), 0u);

    // "answer=4" is "3.1" plus its NUL. Each request adds exactly one log line, failed ones
    // included.
    std::string log = router.Log();
    std::string first = log.substr(0, log.find('\n'));
    EXPECT_EQ(first,
              "read-write target=0.0.0.0.0.0:10000 group=200 offset=0 read=64 write=40 data=" +
                  Hex(ValueRequest(key, "CurrentVersion")) + " status=0 answer=4");
    // `std::count` returns a signed difference type, so the case count is cast to match it.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), long(std::size(cases)));
}

// With no registry text given to the router, every read fails.
TEST(ZelStandIn, RegistryWithoutFileFails) {
    RunningRouter router;
    UseRouter(router.Socket());
    IZelSync* sync = RegistrySync();
    ASSERT_NE(sync, nullptr);
    EXPECT_LT(SyncRead(sync, 64, ValueRequest("Software", "X")).status, 0);
    sync->Release();
}

// The runtime at port 851, group 42, offset 42 echoes what was written. The NUL and 0xff bytes
// show that the payload is treated as bytes, not as a C string.
TEST(ZelStandIn, RuntimeEcho) {
    RunningRouter router;
    UseRouter(router.Socket());
    ZelAddr self{};
    ASSERT_EQ(ZelGetLocalAddress(&self), 0);
    self.port = 851;
    const std::string payload("a\0\0b\xff\0", 6);

    Answer full = ReqEx(self, 42, 42, 100, payload);
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.data, payload);
    EXPECT_TRUE(full.canaryIntact);

    // The router cuts the echo to the 3 bytes asked for (answer=3), so the call succeeds.
    Answer cut = ReqEx(Local(851), 42, 42, 3, payload);
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(cut.data, payload.substr(0, 3));
    EXPECT_TRUE(cut.canaryIntact);

    Answer none = ReqEx(self, 42, 42, 100, "");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.data, "");

    // The router's own address is logged as 127.0.0.1.1.1. The zero target is logged as given and
    // still reaches the runtime.
    EXPECT_EQ(router.Log(),
              "local-address status=0\n"
              "read-write target=127.0.0.1.1.1:851 group=42 offset=42 read=100 write=6 "
              "data=61000062ff00 status=0 answer=6\n"
              "read-write target=0.0.0.0.0.0:851 group=42 offset=42 read=3 write=6 "
              "data=61000062ff00 status=0 answer=3\n"
              "read-write target=127.0.0.1.1.1:851 group=42 offset=42 read=100 write=0 "
              "data= status=0 answer=0\n");
}

// Every case must fail with no data and an intact canary: a foreign net id, port 0, an unused
// port, and the runtime or registry asked with another group or offset.
TEST(ZelStandIn, TargetsWithoutService) {
    RunningRouter router({"--net-id", "5.5.5.5.1.1"});
    UseRouter(router.Socket());
    ZelAddr foreign{{{5, 5, 5, 5, 1, 2}}, 851};
    ZelAddr routerOwn{{{5, 5, 5, 5, 1, 1}}, 851};
    struct Case {
        const char* what;
        ZelAddr addr;
        uint32_t group, offset;
    } cases[] = {
        {"other net id", foreign, 42, 42},
        {"the all-zero target", Local(0), 42, 42},
        {"port without service", Local(12345), 42, 42},
        {"runtime, other group", routerOwn, 43, 42},
        {"runtime, other offset", routerOwn, 42, 0},
        {"registry, other group", Local(10000), 201, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = ReqEx(c.addr, c.group, c.offset, 16, "x");
        EXPECT_NE(a.status, 0);
        EXPECT_EQ(a.data, "");
        EXPECT_TRUE(a.canaryIntact);
    }
    // The router's own id with group 42 and offset 42 does work, so the failures above come from
    // the group or offset.
    EXPECT_EQ(ReqEx(routerOwn, 42, 42, 16, "x").data, "x");
    // Checks only that the port-0 request was logged; its status is left open.
    EXPECT_NE(
        router.Log().find("read-write target=0.0.0.0.0.0:0 group=42 offset=42 read=16 write=1 "
                          "data=78 status="),
        std::string::npos);
}

// The runtime's error comes back unchanged as the status, whether positive or negative, with
// nothing read.
TEST(ZelStandIn, RuntimeErrors) {
    for (int32_t n : {7, -5}) {
        SCOPED_TRACE(n);
        RunningRouter router({"--runtime", "error=" + std::to_string(n)});
        UseRouter(router.Socket());
        Answer a = ReqEx(Local(851), 42, 42, 16, "ab");
        EXPECT_EQ(a.status, n);
        EXPECT_EQ(a.data, "");
        EXPECT_EQ(router.Log(), "read-write target=0.0.0.0.0.0:851 group=42 offset=42 read=16 "
                                "write=2 data=6162 status=" +
                                    std::to_string(n) + " answer=0\n");
    }
}

// With a 300 ms time-out, a silent runtime makes both the plain call and `IZelSync::ReadWrite`
// fail. The second also resets the read count to 0.
TEST(ZelStandIn, SilentRuntimeTimesOut) {
    RunningRouter router({"--runtime", "silent"});
    UseRouter(router.Socket(), 300);
    Answer a = ReqEx(Local(851), 42, 42, 16, "ab");
    EXPECT_EQ(a.status, zelwire::kErrTimeout);
    EXPECT_EQ(a.data, "");
    EXPECT_TRUE(a.canaryIntact);

    ZelNetId zero{};
    IZelClient* client = nullptr;
    ASSERT_EQ(CreateZelClient(&client), 0);
    IZelSync* sync = nullptr;
    ASSERT_EQ(client->CreateSync(&zero, 851, 0, &sync, 0, vtMissing, vtMissing), 0);
    client->Release();
    uint8_t buf[4];
    uint32_t n = 9;
    EXPECT_LT(sync->ReadWrite(42, 42, sizeof buf, buf, 1, "z", &n), 0);
    EXPECT_EQ(n, 0u);
    sync->Release();

    // The router still serves other services on the same socket.
    ZelAddr addr{};
    // A silent service does not block others: the local-address request is still answered.
    EXPECT_EQ(ZelGetLocalAddress(&addr), 0);
    EXPECT_NE(router.Log().find("status=-2 answer=0\n"), std::string::npos);
}

// The answer is delayed 600 ms against a 150 ms time-out, and the sleep gives it time to arrive.
// The untouched buffer and the "next" echo show that the stale "late" answer was neither written
// nor handed to the next call.
TEST(ZelStandIn, LateAnswerIsDropped) {
    RunningRouter router({"--delay-ms", "600"});
    UseRouter(router.Socket(), 150);
    std::vector<uint8_t> buf(32, kCanary);
    uint32_t n = 0;
    ZelAddr rt = Local(851);
    EXPECT_NE(ZelSyncReadWriteReqEx(&rt, 42, 42, 32, buf.data(), 4, (void*)"late", &n), 0);
    // Give the late answer time to arrive; it must not land in the buffer.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(buf, std::vector<uint8_t>(32, kCanary));

    UseRouter(router.Socket(), 5000);
    Answer next = ReqEx(rt, 42, 42, 32, "next");
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.data, "next");
}

// Both a missing path and a socket file nobody listens at count as no router.
TEST(ZelStandIn, NoRouter) {
    testsupport::TempDir dir;
    // A socket file that nobody listens at.
    const std::string stale = dir.File("stale.sock");
    ASSERT_TRUE(testsupport::MakeStaleUnixSocket(stale));

    for (const std::string& path : {dir.File("missing.sock"), stale}) {
        SCOPED_TRACE(path);
        UseRouter(path, 1000);
        // ZelPortOpen gives 0 rather than a port. The failed local-address call leaves `addr` as
        // it was, so its first byte is still 1.
        EXPECT_EQ(ZelPortOpen(), 0);
        int32_t enabled = 1;
        ZelKroPortEnabled(&enabled);
        EXPECT_EQ(enabled, 0);
        ZelAddr addr{{{1, 2, 3, 4, 5, 6}}, 9};
        EXPECT_NE(ZelGetLocalAddress(&addr), 0);
        EXPECT_EQ(addr.netId.b[0], 1);
        Answer a = ReqEx(Local(851), 42, 42, 8, "x");
        EXPECT_NE(a.status, 0);
        EXPECT_EQ(a.data, "");
        // Creating the requester still succeeds without a router; only its reads fail.
        IZelSync* sync = RegistrySync();
        ASSERT_NE(sync, nullptr);
        EXPECT_LT(SyncRead(sync, 8, ValueRequest("k", "v")).status, 0);
        sync->Release();
        EXPECT_NE(ZelPortClose(), 0);
    }
}

// A call made while the router is down fails, and the next one after a restart succeeds.
TEST(ZelStandIn, RouterRestartedBetweenCalls) {
    RunningRouter router;
    UseRouter(router.Socket());
    EXPECT_EQ(ReqEx(Local(851), 42, 42, 8, "one").data, "one");
    ASSERT_EQ(router.Stop(), 0);
    EXPECT_NE(ReqEx(Local(851), 42, 42, 8, "down").status, 0);
    ASSERT_TRUE(router.Start());
    Answer a = ReqEx(Local(851), 42, 42, 8, "two");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.data, "two");
}

// A call right after a restart succeeds, with no failing call in between to discover the new
// router.
TEST(ZelStandIn, RouterRestartedUnderKeptConnection) {
    RunningRouter router;
    UseRouter(router.Socket());
    EXPECT_EQ(ReqEx(Local(851), 42, 42, 8, "one").data, "one");
    ASSERT_EQ(router.Stop(), 0);
    ASSERT_TRUE(router.Start());
    EXPECT_EQ(ReqEx(Local(851), 42, 42, 8, "two").data, "two");
}

// Two threads make 200 calls each, one to the runtime and one to the registry. Any crossed or
// failed answer adds to `wrong`.
TEST(ZelStandIn, TwoThreadsAtOnce) {
    RunningRouter router({}, "[K]\nV=value\n");
    UseRouter(router.Socket());
    std::atomic<int> wrong{0};
    auto runtime = [&] {
        for (int i = 0; i < 200; ++i) {
            std::string p = "runtime-" + std::to_string(i);
            Answer a = ReqEx(Local(851), 42, 42, 64, p);
            // The bool adds 0 or 1.
            wrong += a.status != 0 || a.data != p;
        }
    };
    auto registry = [&] {
        IZelSync* sync = RegistrySync();
        for (int i = 0; sync && i < 200; ++i) {
            Answer a = SyncRead(sync, 64, ValueRequest("K", "V"));
            wrong += a.status != 0 || a.data != std::string("value\0", 6);
        }
        if (sync)
            sync->Release();
    };
    std::thread a(runtime), b(registry);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A peer at the socket that answers every request with bytes made by `reply`.
class FakeRouter {
public:
    using Reply = std::function<std::string(const zelwire::Header& request)>;
    // Each connection gets one request, one reply built by `reply_` and a close. The thread starts
    // here and serves until destruction.
    FakeRouter(const std::string& path, Reply reply) : reply_(std::move(reply)) {
        listen_ = ovcommon::ListenUnix(path, 4);
        thread_ = std::thread([this] { Serve(); });
    }
    // The accept loop polls every 50 ms, so it notices `stop_` soon after it is set.
    ~FakeRouter() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }

private:
    // Each wait for a request's bytes is bounded at 5 s.
    static bool RecvAll(int fd, void* p, size_t n) {
        return ovcommon::RecvAll(fd, p, n, ovcommon::Clock::now() + 5s) == ovcommon::IoResult::Done;
    }
    void Serve() {
        while (!stop_) {
            pollfd pf{listen_, POLLIN, 0};
            if (poll(&pf, 1, 50) != 1)
                continue;
            int fd = accept(listen_, nullptr, nullptr);
            uint8_t head[zelwire::kHeaderSize];
            zelwire::Header h;
            // The whole request is read before replying. A header that does not decode gets no
            // reply, only the close.
            if (RecvAll(fd, head, sizeof head) && zelwire::DecodeHeader(head, h)) {
                std::vector<uint8_t> payload(h.length);
                if (RecvAll(fd, payload.data(), payload.size())) {
                    std::string out = reply_(h);
                    ovcommon::SendAll(fd, out.data(), out.size());
                }
            }
            close(fd);
        }
    }
    Reply reply_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Overwrites the header's length with the payload size, then appends the payload to the encoded
// header.
std::string Frame(zelwire::Header h, const std::string& payload) {
    h.length = uint32_t(payload.size());
    std::string out(zelwire::kHeaderSize, '\0');
    zelwire::EncodeHeader(h, reinterpret_cast<uint8_t*>(out.data()));
    return out + payload;
}

// Each reply is malformed in one way, and the call must fail without writing into the buffer: a
// truncated header or payload, an oversized length, version 2, a bad magic byte, another request's
// id, or 10 bytes answering an 8-byte read.
TEST(ZelStandIn, BadAnswersAreRefused) {
    using zelwire::Header;
    struct Case {
        const char* what;
        FakeRouter::Reply reply;
    } cases[] = {
        {"short header", [](Header h) { return Frame(h, "abcd").substr(0, 10); }},
        {"short payload", [](Header h) { return Frame(h, "abcdefgh").substr(0, 24); }},
        {"oversized",
         [](Header h) {
             std::string f = Frame(h, "");
             // Writes kMaxPayload + 1 at byte 16, where this header holds the length, and sends 64
             // bytes after it.
             zelwire::PutU32(reinterpret_cast<uint8_t*>(f.data()) + 16, zelwire::kMaxPayload + 1);
             return f + std::string(64, 'x');
         }},
        {"wrong version",
         [](Header h) {
             h.version = 2;
             return Frame(h, "abcd");
         }},
        {"wrong magic",
         [](Header h) {
             std::string f = Frame(h, "abcd");
             f[0] = 'X';
             return f;
         }},
        {"other request id",
         [](Header h) {
             h.id += 1;
             return Frame(h, "abcd");
         }},
        {"longer than read length", [](Header h) { return Frame(h, "0123456789"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        // A fresh directory and fake router for each case keep one case's socket from serving the
        // next.
        FakeRouter fake(dir.File("fake.sock"), c.reply);
        UseRouter(dir.File("fake.sock"), 2000);
        Answer a = ReqEx(Local(851), 42, 42, 8, "x");
        EXPECT_NE(a.status, 0);
        EXPECT_EQ(a.data, "");
        EXPECT_TRUE(a.canaryIntact);
    }
}
