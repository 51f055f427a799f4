// The system library stand-in against a scripted service on a Unix socket.
#include "OvServiceWire.h"
#include "OvSystem.h"
#include "SocketIo.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A system string made by hand: length prefix, characters, NUL.
class SysString {
public:
    // The block is zero-filled, which supplies the trailing NUL. The length is copied as an
    // `int32_t` in host byte order into the first 4 bytes.
    explicit SysString(const std::string& text) : block_(4 + text.size() + 1, '\0') {
        int32_t n = static_cast<int32_t>(text.size());
        memcpy(&block_[0], &n, 4);
        memcpy(&block_[4], text.data(), text.size());
    }
    // Hands out a pointer to the characters, with the length 4 bytes before it. The pointer is
    // valid only while this object lives, which holds for a temporary passed straight into a call.
    operator char*() { return &block_[4]; }

private:
    std::string block_;
};

// The service's side of the socket; the script runs on a thread of its own.
class FakeService {
public:
    // Listens with a backlog of 1 in the service's own temp directory. It then publishes the path
    // through OV_SERVICE_SOCKET, which must be set before a queue is created so the library
    // connects here.
    FakeService() {
        listen_ = ovcommon::ListenUnix(Path(), 1);
        setenv("OV_SERVICE_SOCKET", Path().c_str(), 1);
    }
    // Joining comes first so the script finishes before its sockets close. Unsetting the variable
    // keeps the path from leaking into later tests.
    ~FakeService() {
        if (thread_.joinable())
            thread_.join();
        if (conn_ >= 0)
            close(conn_);
        close(listen_);
        unsetenv("OV_SERVICE_SOCKET");
    }
    std::string Path() const { return dir_.File("service.sock"); }

    // The thread accepts a single connection and runs the script only if one arrives within 5 s. A
    // client that never connects leaves the script unrun.
    void Run(std::function<void(FakeService&)> script) {
        thread_ = std::thread([this, script] {
            if (Accept())
                script(*this);
        });
    }
    void Join() { thread_.join(); }

    // Reads one frame (5 s at most); type 0 when none came.
    ovwire::Frame Read() {
        ovwire::Frame f;
        // Bytes already buffered are checked before reading again, so frames that arrived together
        // are handed out one per call.
        for (;;) {
            auto got = reader_.Next(f);
            if (got == ovwire::FrameReader::Got)
                return f;
            pollfd p{conn_, POLLIN, 0};
            char chunk[256];
            // After a Bad result, a 5 s poll time-out or a read error, `n` is 0, and the empty
            // frame returned has type 0.
            ssize_t n = got == ovwire::FrameReader::Bad || poll(&p, 1, 5000) <= 0
                            ? 0
                            : read(conn_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            reader_.Feed(chunk, static_cast<size_t>(n));
        }
    }
    void Send(uint32_t type, const std::string& payload) {
        std::string frame;
        ovwire::Encode(type, payload, frame);
        SendRaw(frame);
    }
    void SendRaw(const std::string& bytes) { ovcommon::SendAll(conn_, bytes.data(), bytes.size()); }
    // The ack payload is just the status as an I32.
    void Ack(int32_t status) { Send(ovwire::Ack, ovwire::I32(status)); }
    // Takes the queue announcement and the InitQueue, acking both with 0.
    void Register() {
        // The announcement byte 0 matches the false flag that `RegisteredQueue` passes, and "prog"
        // matches its InitQueue. The order must be the same as the client's calls.
        Expect(Read(), ovwire::Queue, std::string(1, '\0'));
        Ack(0);
        Expect(Read(), ovwire::Init, "prog");
        Ack(0);
    }
    // Closing lets the client see the end of the stream. Setting -1 keeps the destructor from
    // closing the descriptor again.
    void Hangup() {
        close(conn_);
        conn_ = -1;
    }
    // Uses gtest's EXPECT macros, so a mismatch is recorded even from the script thread.
    static void Expect(const ovwire::Frame& f, uint32_t type, const std::string& payload) {
        EXPECT_EQ(f.type, type);
        EXPECT_EQ(f.payload, payload);
    }

private:
    bool Accept() {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        conn_ = accept(listen_, nullptr, nullptr);
        return conn_ >= 0;
    }
    // Holds the socket file, which goes away with the service.
    testsupport::TempDir dir_;
    int listen_ = -1;
    int conn_ = -1;
    ovwire::FrameReader reader_;
    std::thread thread_;
};

// Asks for the factory by its class and interface identifiers and expects status 0. The caller
// gets the reference and must Release it.
IOvServerMessageQueueFactory* Factory() {
    void* p = nullptr;
    EXPECT_EQ(CreateOvSystemObject(CLSID_OvServerMessageQueueFactory,
                                   IID_IOvServerMessageQueueFactory, &p),
              0);
    return static_cast<IOvServerMessageQueueFactory*>(p);
}

// The queue pointer starts at 1, so a `nullptr` result shows that a failed creation wrote null.
// The factory is released before the queue is used, so the tests rely on the queue outliving it.
IOvServerMessageQueue* Queue(bool flag, int32_t* status = nullptr) {
    IOvServerMessageQueueFactory* factory = Factory();
    IOvServerMessageQueue* queue = reinterpret_cast<IOvServerMessageQueue*>(1);
    int32_t hr = factory->CreateMessageQueue(flag, &queue);
    factory->Release();
    if (status)
        *status = hr;
    return queue;
}

// Passes the false flag and the name "prog", which are exactly what `FakeService::Register`
// expects.
IOvServerMessageQueue* RegisteredQueue() {
    IOvServerMessageQueue* queue = Queue(false);
    if (queue) {
        EXPECT_EQ(queue->InitQueue(SysString("prog")), 0);
    }
    return queue;
}

// Flipping the lowest bit of the interface id's last byte gives an id one bit away from the right
// one. `p` starts at 1 so that each refusal can be seen to write null.
TEST(OvSystem, OnlyTheFactoryIdentifiersGiveAnObject) {
    _GUID other = IID_IOvServerMessageQueueFactory;
    other.Data4[7] ^= 1;
    struct Case {
        _GUID clsid, iid;
        bool ok;
    } cases[] = {
        {CLSID_OvServerMessageQueueFactory, IID_IOvServerMessageQueueFactory, true},
        {IID_IOvServerMessageQueueFactory, IID_IOvServerMessageQueueFactory, false},
        {CLSID_OvServerMessageQueueFactory, other, false},
        {CLSID_OvServerMessageQueueFactory, CLSID_OvServerMessageQueueFactory, false},
    };
    for (auto& c : cases) {
        void* p = reinterpret_cast<void*>(1);
        int32_t hr = CreateOvSystemObject(c.clsid, c.iid, &p);
        EXPECT_EQ(hr >= 0, c.ok);
        EXPECT_EQ(p != nullptr, c.ok);
        if (p)
            static_cast<IOvServerMessageQueueFactory*>(p)->Release();
    }
    // A null out-pointer is refused with a negative status.
    EXPECT_LT(CreateOvSystemObject(CLSID_OvServerMessageQueueFactory,
                                   IID_IOvServerMessageQueueFactory, nullptr),
              0);
}

TEST(OvSystem, QueueCreationFailsWhenNoServiceAnswers) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("plain"), "x");
    // Covers four cases: no variable set, a path that does not exist, a regular file that is not a
    // socket, and a 205-character path too long for a Unix socket address. Each must give a null
    // queue and a negative status.
    for (const char* path : {"", "/nonexistent/ov.sock", "plain", "long"}) {
        std::string p = path;
        if (p == "plain")
            p = dir.File("plain");
        if (p == "long")
            p = "/tmp/" + std::string(200, 'x');
        if (p.empty())
            unsetenv("OV_SERVICE_SOCKET");
        else
            setenv("OV_SERVICE_SOCKET", p.c_str(), 1);
        int32_t hr = 0;
        EXPECT_EQ(Queue(true, &hr), nullptr) << path;
        EXPECT_LT(hr, 0) << path;
    }
    // Leaves no socket path behind for the tests that follow.
    unsetenv("OV_SERVICE_SOCKET");
}

// The script mirrors the client calls below, in the same order. The announcement carries byte 1
// for the true flag, and Param carries the name's length, the name, then the value.
TEST(OvSystem, QueueCarriesSetUpMessagesAndReplies) {
    FakeService service;
    service.Run([](FakeService& s) {
        FakeService::Expect(s.Read(), ovwire::Queue, std::string(1, '\1'));
        s.Ack(0);
        // 7 is the length of "Address". The value runs to the end of the payload with its trailing
        // space kept.
        FakeService::Expect(s.Read(), ovwire::Param, ovwire::I32(7) + "Address" + "10.1.2.3.1.1 ");
        s.Ack(0);
        FakeService::Expect(s.Read(), ovwire::Init, "/usr/bin/VelmoraServer");
        s.Ack(0);
        // The first message arrives byte by byte.
        std::string frame;
        ovwire::Encode(ovwire::Message, ovwire::I32(2), frame);
        // Writing one byte at a time makes ReceiveMessage assemble the frame from pieces.
        for (char c : frame)
            s.SendRaw(std::string(1, c));
        // A reply frame carries the received code followed by the status passed to ReplyMessage.
        FakeService::Expect(s.Read(), ovwire::Reply, ovwire::I32(2) + ovwire::I32(0));
        s.Send(ovwire::Message, ovwire::I32(-1));
        FakeService::Expect(s.Read(), ovwire::Reply, ovwire::I32(-1) + ovwire::I32(-3));
    });
    IOvServerMessageQueue* queue = Queue(true);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->SetParameter(SysString("Address"), SysString("10.1.2.3.1.1 ")), 0);
    EXPECT_EQ(queue->InitQueue(SysString("/usr/bin/VelmoraServer")), 0);
    int32_t code = 0;
    EXPECT_EQ(queue->ReceiveMessage(&code), 0);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(queue->ReplyMessage(0), 0);
    EXPECT_EQ(queue->ReceiveMessage(&code), 0);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(queue->ReplyMessage(-3), 0);
    service.Join();
    queue->Release();
}

// The service's ack status becomes the call's result. A refused announcement makes creation fail
// with -5 and a null queue.
TEST(OvSystem, TheServicesRefusalIsTheStatus) {
    {
        FakeService service;
        service.Run([](FakeService& s) {
            s.Read();
            s.Ack(-5);
        });
        int32_t hr = 0;
        EXPECT_EQ(Queue(false, &hr), nullptr);
        EXPECT_EQ(hr, -5);
    }
    // Here each later call returns its own ack. SetParameter still gets -7 after InitQueue was
    // refused with -6.
    FakeService service;
    service.Run([](FakeService& s) {
        s.Read();
        s.Ack(0);
        s.Read();
        s.Ack(-6);
        s.Read();
        s.Ack(-7);
    });
    IOvServerMessageQueue* queue = Queue(false);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->InitQueue(SysString("prog")), -6);
    EXPECT_EQ(queue->SetParameter(SysString("Address"), SysString("X")), -7);
    service.Join();
    queue->Release();
}

TEST(OvSystem, ReceiveFailsWhenTheServiceGoesAwayOrBreaksTheFrames) {
    // Built by hand: the "OVSQ" magic, the Message type, and a length of 4097 that the client must
    // refuse.
    std::string oversize = "OVSQ" + ovwire::I32(ovwire::Message) + ovwire::I32(4097);
    std::string ackInstead;
    ovwire::Encode(ovwire::Ack, ovwire::I32(0), ackInstead);
    std::string shortCode;
    ovwire::Encode(ovwire::Message, "ab", shortCode);
    // The cases are: a hang-up with nothing sent, a 12-byte frame with the wrong magic, the
    // oversized length, an Ack where a Message was due, a 2-byte payload too short for a 4-byte
    // code, and a frame cut after "OVS".
    for (const std::string& bytes : {std::string(), std::string("XXXX\1\0\0\0\0\0\0\0", 12),
                                     oversize, ackInstead, shortCode, std::string("OVS")}) {
        FakeService service;
        service.Run([&bytes](FakeService& s) {
            s.Register();
            s.SendRaw(bytes);
            s.Hangup();
        });
        IOvServerMessageQueue* queue = RegisteredQueue();
        ASSERT_NE(queue, nullptr);
        // The 99 shows that a failed receive leaves the code untouched. The second receive shows
        // that the failure persists once the connection is gone.
        int32_t code = 99;
        EXPECT_LT(queue->ReceiveMessage(&code), 0) << bytes.size();
        EXPECT_EQ(code, 99);
        EXPECT_LT(queue->ReceiveMessage(&code), 0);
        service.Join();
        queue->Release();
    }
}

// The handler only bumps this atomic counter.
std::atomic<int> g_interrupts{0};
void OnUsr1(int) {
    ++g_interrupts;
}

// A signal cuts the wait; the queue still works afterwards.
TEST(OvSystem, SignalInterruptsTheWait) {
    // Without SA_RESTART, the blocking wait inside ReceiveMessage returns on the signal instead of
    // resuming, so the call is expected to fail.
    struct sigaction sa {};
    sa.sa_handler = OnUsr1;
    sa.sa_flags = 0; // no restart
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);

    std::atomic<bool> interrupted{false};
    FakeService service;
    service.Run([&interrupted](FakeService& s) {
        s.Register();
        // Holds the message back for up to 5 s (500 × 10 ms) until the test reports that the
        // interruption happened.
        for (int i = 0; i < 500 && !interrupted; ++i)
            std::this_thread::sleep_for(10ms);
        s.Send(ovwire::Message, ovwire::I32(5));
    });
    IOvServerMessageQueue* queue = RegisteredQueue();
    ASSERT_NE(queue, nullptr);
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    // Signals the waiting thread every 10 ms, because a single signal could land before the wait
    // begins.
    std::thread poker([&] {
        for (int i = 0; i < 500 && !done; ++i) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
    });
    int32_t code = 0;
    int32_t hr = queue->ReceiveMessage(&code);
    done = true;
    poker.join();
    // The flag is set only after the interrupted receive returns, so message 5 is picked up by the
    // second receive.
    interrupted = true;
    EXPECT_LT(hr, 0);
    EXPECT_GT(g_interrupts.load(), 0);
    // A receive after the interruption still works and delivers the held message.
    EXPECT_EQ(queue->ReceiveMessage(&code), 0);
    EXPECT_EQ(code, 5);
    service.Join();
    queue->Release();
    // Puts SIGUSR1 back to its default so later tests are not affected.
    signal(SIGUSR1, SIG_DFL);
}

} // namespace
