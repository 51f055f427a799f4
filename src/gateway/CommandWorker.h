// The gateway's worker: the one thread that calls the link for the command channel. Commands
// that need the link wait for it, at most MAX_WAITING of them; everything else is answered at
// once on the caller's thread. So a slow or hung runtime holds up the commands that need it, and
// nothing else. How long a command may wait is its caller's to say: a caller that gives up
// withdraws it (CCommandCall::Withdraw), and it never reaches the link.
//
// The places are shared between clients (by CCommandCall::sClient): the worker takes one command
// of each client in turn, each client's in arrival order; when all places are taken, a newcomer
// whose client has fewer waiting than the client with the most takes the place of that client's
// newest command (answered Displaced), and any other newcomer is refused (Busy). So one client
// can't take every place from the others; with one client alone it is first come, first served.
#pragma once

#include "CommandCall.h"
#include "CommandChannel.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

class CCommandWorker {
public:
    // What carries a command out (the link calls included) with the exchange buffer; tests put a
    // double here.
    using Executor = std::function<CCommandAnswer(CCommand const&, char* commandBuffer)>;

    // Commands waiting for the link, beside the one in progress.
    static constexpr size_t MAX_WAITING = 16;

    explicit CCommandWorker(Executor executor = CarryOutCommand);
    ~CCommandWorker();
    CCommandWorker(CCommandWorker const&) = delete;
    CCommandWorker& operator=(CCommandWorker const&) = delete;

    // Starts a fresh thread unless one runs; 0, or -1 when no thread could be made. The first
    // start makes the exchange buffer, which the worker keeps until it is destroyed.
    int32_t Start();
    // The command sink: reads the command of `body` once, tells the call what it is, and answers
    // it: at once when it needs no link call, else in its turn.
    void Handle(std::string&& body, std::shared_ptr<CCommandCall> pCall);
    // Waiting commands are answered Stopping and new ones too; the one in progress ends as the
    // link lets it. Does not wait.
    void BeginStop();
    // Waits for the thread to end (after BeginStop).
    void Join();
    // Nothing waits and nothing is in progress.
    bool Idle() const;
    // Called (on the worker's thread, or in BeginStop) each time the worker becomes idle.
    void WhenIdle(std::function<void()> callback);

private:
    struct CJob {
        CCommand command;
        std::shared_ptr<CCommandCall> pCall;
        uint64_t nArrival = 0; // order of arrival over all clients
    };
    // One client's waiting commands, in arrival order.
    struct CClient {
        std::string sAddress;
        std::deque<CJob> jobs;
    };
    // Under m_mutex. Queues the job, making room as above; false: refused. `displaced`: the job
    // that gave up its place.
    bool Enqueue(CJob& job, std::optional<CJob>& displaced);
    std::list<CClient>::iterator ClientOf(std::string const& sAddress);
    void Run();
    void CarryOut(CJob& job);
    static void Answer(CJob& job, CCommandAnswer answer) noexcept;
    void TellIdle();

    Executor m_executor;
    std::unique_ptr<char[]> m_pExchange; // the exchange buffer, made by the first start
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::list<CClient> m_clients; // with commands waiting, in turn: the front one is next
    size_t m_nWaiting = 0;
    uint64_t m_nArrivals = 0;
    bool m_bStopping = false;
    bool m_bBusy = false; // a command is in progress
    std::function<void()> m_whenIdle;
    std::thread m_thread;
};
