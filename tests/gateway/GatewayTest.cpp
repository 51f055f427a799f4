// The runtime link, the command channel and the registry reads, against a double of the link.
#include "CommandChannel.h"
#include "FakeZel.h"
#include "ZelCommunication.h"
#include "ZelCommunicationReg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using Calls = std::vector<std::string>;

// Each test starts from a fresh global link double, an all-zero global target address and a shared
// communicator with port 0; the tests read and set those globals directly.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fakeZel = FakeZel();
        Addr = ZelAddr{};
        communicator.nPort = 0;
    }
};

// An enabled port costs only the check and keeps nPort as it was, even 0. A disabled one is
// reopened: ZelPortClose comes first only when nPort is nonzero, and the double hands out port 7.
TEST_F(GatewayTest, OpenZelConnectionKeepsAnEnabledPortAndReopensOtherwise) {
    struct Case {
        int32_t enabled;
        int64_t portBefore;
        Calls calls;
        int64_t portAfter;
    } cases[] = {
        {0, 0, {"ZelKroPortEnabled", "ZelPortOpen"}, 7},
        {1, 0, {"ZelKroPortEnabled"}, 0},
        {1, 5, {"ZelKroPortEnabled"}, 5},
        {0, 5, {"ZelKroPortEnabled", "ZelPortClose", "ZelPortOpen"}, 7},
    };
    // The double and the link are remade for each case, so each case's call list holds only its
    // own calls.
    for (auto& c : cases) {
        g_fakeZel = FakeZel();
        g_fakeZel.portEnabled = c.enabled;
        ZelCommunicatior link;
        link.nPort = c.portBefore;
        link.OpenZelConnection();
        EXPECT_EQ(g_fakeZel.calls, c.calls) << c.enabled << " " << c.portBefore;
        EXPECT_EQ(link.nPort, c.portAfter);
    }
    // Closing always calls ZelPortClose and zeroes nPort, even when no port was held.
    g_fakeZel = FakeZel();
    ZelCommunicatior link;
    link.CloseZelConnection();
    EXPECT_EQ(g_fakeZel.calls, Calls{"ZelPortClose"});
    EXPECT_EQ(link.nPort, 0);
}

// Two refreshes in a row give the same target: the double's local net id and port 851.
TEST_F(GatewayTest, RefreshTargetAddressPointsAtTheLocalRuntime) {
    g_fakeZel.portEnabled = 1;
    communicator.RefreshTargetAddress();
    communicator.RefreshTargetAddress();
    EXPECT_EQ(std::memcmp(Addr.netId.b, g_fakeZel.localNetId.b, 6), 0);
    EXPECT_EQ(Addr.port, 851);

    // No enabled port: nothing changes, not even the all-zero record.
    Addr = ZelAddr{};
    // With the port off, the refresh stops after the enabled check and never asks for the local
    // address.
    g_fakeZel.portEnabled = 0;
    g_fakeZel.calls.clear();
    communicator.RefreshTargetAddress();
    EXPECT_EQ(g_fakeZel.calls, Calls{"ZelKroPortEnabled"});
    EXPECT_EQ(Addr.port, 0);
    EXPECT_EQ(Addr.netId.b[0], 0);

    // A failed address read leaves what the library wrote, and no port.
    g_fakeZel.portEnabled = 1;
    g_fakeZel.localStatus = 1;
    // Addr was zeroed just before, so a 9 in the first byte can only come from the double's failed
    // address read.
    communicator.RefreshTargetAddress();
    EXPECT_EQ(Addr.netId.b[0], 9);
    EXPECT_EQ(Addr.port, 0);
}

// The double's status 1861 comes back as the call's result. The count given in is left at 12345.
// The target seen by the link is the one SetUp zeroed.
TEST_F(GatewayTest, ZelReadWriteReturnsTheLinkStatusUnchanged) {
    g_fakeZel.rwStatus = 1861;
    char buf[8];
    char data[] = "xy";
    uint32_t n = 12345;
    EXPECT_EQ(communicator.ZelReadWrite(42, 43, 8, buf, 2, data, &n), 1861);
    EXPECT_EQ(n, 12345u);
    ASSERT_EQ(g_fakeZel.readWrites.size(), 1u);
    auto& rw = g_fakeZel.readWrites[0];
    EXPECT_EQ(rw.group, 42u);
    EXPECT_EQ(rw.offset, 43u);
    EXPECT_EQ(rw.readLength, 8u);
    EXPECT_EQ(rw.data, "xy");
    EXPECT_EQ(rw.addr.port, 0); // before any refresh: the all-zero target
}

// Letter pairs, byte forms and odd inputs such as the empty string, one letter or one high byte
// each map to a fixed number here.
TEST(CommandDecoder, LetterAndByteForms) {
    struct Case {
        std::string body;
        uint32_t number;
    } cases[] = {
        {"AB", 1},
        {std::string("\x01\x00\x00\x00", 4), 1},
        {"AD", 3},
        {"\x03", 3},
        {"ACxxpayload", 2},
        {"AC", 2},
        {"", 0},
        {"A", 0x7FFFFFBF}, // (0 - 65) with bit 31 cleared
        {"\xff", 0x7FFFFFFF},
        {"B2", 1},
        {"PP", 255},
    };
    for (auto& c : cases) {
        // DecodeCommand takes a C string, so a NUL is appended. Byte forms such as "\x01\0\0\0"
        // keep their bytes, and the embedded zeros end the text where the decoder expects.
        std::string copy = c.body + std::string(1, '\0');
        EXPECT_EQ(DecodeCommand(copy.c_str()), c.number) << c.body;
    }
}

// Run feeds a body through ReadCommand and CarryOutCommand with a COMMAND_BUFFER_SIZE exchange
// buffer. Every body must give a Reply outcome whose bytes are null exactly when its size is 0.
class CommandTest : public GatewayTest {
protected:
    std::string Run(const std::string& body) {
        auto answer = CarryOutCommand(ReadCommand(std::string(body)), exchange_.get());
        EXPECT_EQ(answer.eOutcome, ECommandOutcome::Reply);
        EXPECT_EQ(answer.pBytes == nullptr, answer.nSize == 0);
        return answer.pBytes ? std::string(answer.pBytes.get(), answer.nSize) : "";
    }
    std::unique_ptr<char[]> exchange_{new char[COMMAND_BUFFER_SIZE]};
};

// The enabled check runs twice: once for the port itself and once inside the target refresh, which
// does its own check (see the refresh test above).
const Calls kSessionOpenCalls = {"ZelKroPortEnabled", "ZelKroPortEnabled", "ZelGetLocalAddress"};

TEST_F(CommandTest, RepliesAndLinkTraffic) {
    std::string payload("p\0q", 3);
    struct Case {
        std::string body;
        std::string reply;
        Calls calls;
    } cases[] = {
        // Session-open: the port is checked (and found open), then the target refreshed.
        {"AB", "|50000|0|1|false|", kSessionOpenCalls},
        {std::string("\x01\x00\x00\x00", 4), "|50000|0|1|false|", kSessionOpenCalls},
        {"B2", "|50000|0|1|false|", kSessionOpenCalls},
        {"AD", "IPv4:::1|", {}},
        {"\x03", "IPv4:::1|", {}},
        {"ACxx" + payload, payload, {"ZelSyncReadWriteReqEx"}},
        {"ACxx", "", {"ZelSyncReadWriteReqEx"}},
        {"AC", "", {}}, // no whole command word: no link call
        {"", "", {}},
        {"A", "", {}},
        {"\xff", "", {}},
    };
    // Only the call list is cleared between cases. readWrites builds up, so the two "ACxx" bodies
    // are the only link exchanges that reach it.
    for (auto& c : cases) {
        g_fakeZel.calls.clear();
        g_fakeZel.portEnabled = 1;
        EXPECT_EQ(Run(c.body), c.reply) << c.body;
        EXPECT_EQ(g_fakeZel.calls, c.calls) << c.body;
    }
    // The first exchange carried the three-byte payload whole, its inner NUL included. It used
    // group and offset 42 and asked to read 50000 bytes; the empty "ACxx" exchange wrote 0.
    ASSERT_EQ(g_fakeZel.readWrites.size(), 2u);
    auto& rw = g_fakeZel.readWrites[0];
    EXPECT_EQ(rw.group, 42u);
    EXPECT_EQ(rw.offset, 42u);
    EXPECT_EQ(rw.readLength, 50000u);
    EXPECT_EQ(rw.writeLength, 3u);
    EXPECT_EQ(rw.data, payload);
    EXPECT_EQ(g_fakeZel.readWrites[1].writeLength, 0u);
}

// A port that could not be opened at start (no link then) is opened by the next session-open,
// which then points the target at the runtime.
TEST_F(CommandTest, SessionOpenOpensAMissingPort) {
    // The port is off, so the session-open opens it (port 7) before the refresh checks again and
    // reads the local address.
    g_fakeZel.portEnabled = 0;
    EXPECT_EQ(Run("AB"), "|50000|0|1|false|");
    EXPECT_EQ(g_fakeZel.calls, (Calls{"ZelKroPortEnabled", "ZelPortOpen", "ZelKroPortEnabled",
                                      "ZelGetLocalAddress"}));
    EXPECT_EQ(communicator.nPort, 7);
    EXPECT_EQ(Addr.port, 851);
}

// A negative link status and an empty answer both still come back as a Reply, just with no bytes.
TEST_F(CommandTest, ExchangeFailuresAndOversizedCounts) {
    g_fakeZel.rwStatus = -5;
    EXPECT_EQ(Run("ACxxdata"), "");
    g_fakeZel.rwStatus = 0;
    g_fakeZel.answer = "";
    EXPECT_EQ(Run("ACxxdata"), "");
    // A count beyond the exchange buffer is never copied past it.
    g_fakeZel.answer = std::string(50000, 'z');
    // The double claims 60000 bytes, but the reply stops at 50000, the read length the exchange
    // asked for.
    g_fakeZel.reportedCount = 60000;
    EXPECT_EQ(Run("ACxxdata").size(), 50000u);
}

// Only the local-machine root opens. Other roots are refused before any link call. A failure to
// make the client or the sync requester is also refused, and every client made is let go again.
// Closing an unopened key returns 0.
TEST_F(GatewayTest, RegistryOpenNeedsTheLocalMachineRoot) {
    COvReg<CZelRegKey> key;
    // The 32-bit value is sign-extended into the pointer-sized handle.
    auto other = reinterpret_cast<HKEY>(static_cast<intptr_t>(int32_t(0x80000001)));
    EXPECT_EQ(key.Open(other, "Software", KEY_READ), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key.pKey, nullptr);
    EXPECT_EQ(g_fakeZel.calls, Calls{});
    // The unextended value is a different handle.
    EXPECT_EQ(key.Open(reinterpret_cast<HKEY>(uintptr_t(0x80000002u)), "Software", KEY_READ),
              ERROR_ACCESS_DENIED);

    g_fakeZel.createClientStatus = -1;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "Software", KEY_READ), ERROR_ACCESS_DENIED);
    g_fakeZel.createClientStatus = 0;
    g_fakeZel.createSyncStatus = -1;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "Software", KEY_READ), ERROR_ACCESS_DENIED);
    EXPECT_EQ(g_fakeZel.clientsReleased, g_fakeZel.clientsMade);
    EXPECT_EQ(key.Close(), 0);
}

// The open talks to sync port 10000. Each query is a single read-write whose request is the key
// path, a NUL, the value name and a NUL: 24 + 1 + 14 + 1 = 40 bytes.
TEST_F(GatewayTest, RegistryQueriesAreOneReadWriteEach) {
    g_fakeZel.SetValue("Software\\Mervold\\Orvane3", "CurrentVersion", std::string("3.1\0", 4));
    COvReg<CZelRegKey> key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "Software\\Mervold\\Orvane3", KEY_READ), 0);
    EXPECT_EQ(g_fakeZel.syncPort, 10000);
    EXPECT_EQ(g_fakeZel.clientsReleased, 1); // the client is let go at once

    char buf[10];
    uint32_t n = sizeof(buf);
    EXPECT_EQ(key.QueryStringValue("CurrentVersion", buf, &n), 0);
    EXPECT_EQ(n, 4u); // with the NUL
    ASSERT_EQ(g_fakeZel.regRequests.size(), 1u);
    EXPECT_EQ(g_fakeZel.regRequests[0],
              std::string("Software\\Mervold\\Orvane3\0CurrentVersion\0", 40));
    // The read length asked for is the caller's buffer size, here 10.
    EXPECT_EQ(g_fakeZel.regReadLengths[0], 10u);

    n = sizeof(buf);
    // A missing value gives ERROR_NOT_FOUND and sets the count to 0.
    EXPECT_EQ(key.QueryStringValue("Missing", buf, &n), ERROR_NOT_FOUND);
    EXPECT_EQ(n, 0u);
    n = 0;
    // A zero-sized buffer still makes the request, with read length 0, and succeeds.
    EXPECT_EQ(key.QueryStringValue("CurrentVersion", buf, &n), 0);
    EXPECT_EQ(g_fakeZel.regReadLengths.back(), 0u);

    // A second open lets the first requester go.
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "Other", KEY_READ), 0);
    EXPECT_EQ(g_fakeZel.syncsReleased, 1);
    key.Close();
    EXPECT_EQ(g_fakeZel.syncsReleased, 2);
    // A second Close, with nothing open, still returns 0.
    EXPECT_EQ(key.Close(), 0);
}

// The version text "3.1" is stored with its NUL and joined to the root with a backslash, giving 24
// + 1 + 3 = 28 characters.
TEST_F(GatewayTest, VersionKeyName) {
    g_fakeZel.SetValue("Software\\Mervold\\Orvane3", "CurrentVersion", std::string("3.1\0", 4));
    EXPECT_EQ(GetCurrentVersionKeyName(), "Software\\Mervold\\Orvane3\\3.1");
    const size_t len = std::strlen("Software\\Mervold\\Orvane3\\3.1");
    char buf[64] = "untouched";
    // A buffer of exactly 28 has no room for the NUL, so it is refused and left untouched; 29 is
    // enough.
    EXPECT_EQ(GetCurrentVersionKeyName(buf, len), ERROR_MORE_DATA);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(GetCurrentVersionKeyName(buf, len + 1), 0);
    EXPECT_STREQ(buf, "Software\\Mervold\\Orvane3\\3.1");

    g_fakeZel.registry.clear();
    // With no version value, the buffer form reports ERROR_NOT_FOUND and the string form gives "".
    EXPECT_EQ(GetCurrentVersionKeyName(buf, sizeof(buf)), ERROR_NOT_FOUND);
    EXPECT_EQ(GetCurrentVersionKeyName(), "");
}

// BootDir wins and gets a trailing slash. Without it, InstallDir plus "Boot/" is used with no
// slash put between them, so "/opt/x" gives "/opt/xBoot/", while the install path itself gains its
// slash. Empty text stays empty, the text ends at its first NUL, and a missing value makes the
// path "" and the result false.
TEST_F(GatewayTest, BootAndInstallDirectories) {
    const std::string key = "Software\\Mervold\\Orvane3\\3.1";
    struct Case {
        std::optional<std::string> bootDir, installDir; // bytes as the service answers
        bool bootOk;
        std::string boot;
        bool installOk;
        std::string install;
    } cases[] = {
        {std::string("/usr/local/etc/x/Boot\0", 22), std::nullopt, true, "/usr/local/etc/x/Boot/",
         false, ""},
        {std::string("/a/Boot/\0", 9), std::string("/a/\0", 4), true, "/a/Boot/", true, "/a/"},
        {std::nullopt, std::string("/opt/x/\0", 8), true, "/opt/x/Boot/", true, "/opt/x/"},
        {std::nullopt, std::string("/opt/x\0", 7), true, "/opt/xBoot/", true, "/opt/x/"},
        {std::nullopt, std::nullopt, false, "", false, ""},
        {std::string("\0", 1), std::string("", 0), true, "", true, ""},
        // Bytes without a NUL: the text ends with the received bytes.
        {std::string("/no/nul"), std::nullopt, true, "/no/nul/", false, ""},
        {std::string("/x\0junk", 7), std::nullopt, true, "/x/", false, ""},
    };
    for (auto& c : cases) {
        g_fakeZel.registry.clear();
        g_fakeZel.SetValue("Software\\Mervold\\Orvane3", "CurrentVersion", std::string("3.1\0", 4));
        if (c.bootDir)
            g_fakeZel.SetValue(key, "BootDir", *c.bootDir);
        if (c.installDir)
            g_fakeZel.SetValue(key, "InstallDir", *c.installDir);
        // "stale" shows that each call overwrites the path, failures included.
        std::string path = "stale";
        EXPECT_EQ(communicator.GetOvBootPath(path), c.bootOk) << c.boot;
        EXPECT_EQ(path, c.boot);
        path = "stale";
        EXPECT_EQ(communicator.GetOvInstallPath(path), c.installOk) << c.install;
        EXPECT_EQ(path, c.install);
    }
}

// Without a version the key path is empty, so the request starts with a bare NUL: 1 + 10 + 1 = 12
// bytes.
TEST_F(GatewayTest, WithoutAVersionTheKeyPathIsEmpty) {
    g_fakeZel.SetValue("", "InstallDir", std::string("/i/\0", 4));
    std::string path;
    EXPECT_TRUE(communicator.GetOvInstallPath(path));
    EXPECT_EQ(path, "/i/");
    EXPECT_EQ(g_fakeZel.regRequests.back(), std::string("\0InstallDir\0", 12));
}
