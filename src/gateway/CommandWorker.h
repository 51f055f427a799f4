// The gateway's worker: the one thread that calls the link for the command channel. Commands
// that need the link wait for it in arrival order, at most MAX_WAITING of them; everything else
// is answered at once on the caller's thread. So a slow or hung runtime holds up the commands
// that need it, and nothing else.
#pragma once

#include "CommandChannel.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

// The caller's side of a command: whether it still wants the command when its turn comes, and
// where its answer goes.
class ICommandCaller {
public:
    virtual ~ICommandCaller() = default;
    // The command's turn has come: true when the caller still wants it carried out; from then
    // on it can't give it up. False: the command is dropped and never answered.
    virtual bool Take() = 0;
    // Called once with the answer: at once on the caller's thread when the command needs no
    // link call or is not taken, else on the worker's thread. It hands the answer on; it must
    // not call the worker.
    virtual void Answer(CCommandAnswer answer) = 0;
};

class CCommandWorker {
public:
    // What carries a command out (the link calls included); tests put a double here.
    using Executor = std::function<CCommandAnswer(CCommandBody const&)>;

    // Commands waiting for the link, beside the one in progress.
    static constexpr size_t MAX_WAITING = 16;
    // The link's time-out: a command that has waited longer for its turn is not carried out.
    static constexpr std::chrono::milliseconds WAIT_LIMIT{5000};

    explicit CCommandWorker(Executor executor = CarryOutCommand);
    ~CCommandWorker();
    CCommandWorker(CCommandWorker const&) = delete;
    CCommandWorker& operator=(CCommandWorker const&) = delete;

    // Starts a fresh thread unless one runs; 0, or -1 when no thread could be made. The first
    // start makes the exchange buffer (commandBuffer), which the worker keeps until it ends.
    int32_t Start();
    // Answers the command of `body` to its caller: at once when it needs no link call, else in
    // its turn.
    void Handle(std::string_view body, std::shared_ptr<ICommandCaller> pCaller);
    // Waiting commands are answered Stopping and new ones too; the one in progress ends as the
    // link lets it. Does not wait.
    void BeginStop();
    // Waits for the thread to end (after BeginStop).
    void Join();
    // Nothing waits and nothing is in progress.
    bool Idle() const;

    // How long a command may wait for its turn; tests shorten it.
    void SetWaitLimit(std::chrono::steady_clock::duration limit) { m_waitLimit = limit; }

private:
    struct CJob {
        CCommandBody body;
        std::shared_ptr<ICommandCaller> pCaller;
        std::chrono::steady_clock::time_point queued;
    };
    void Run();
    void CarryOut(CJob& job);
    static void Answer(CJob& job, CCommandAnswer answer) noexcept;

    Executor m_executor;
    std::unique_ptr<char[]> m_pExchange; // commandBuffer points here while the worker lives
    std::chrono::steady_clock::duration m_waitLimit = WAIT_LIMIT;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<CJob> m_jobs;
    bool m_bStopping = false;
    bool m_bBusy = false; // a command is in progress
    std::thread m_thread;
};

