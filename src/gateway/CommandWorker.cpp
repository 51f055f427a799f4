#include "CommandWorker.h"

#include "SignalFreeThread.h"

#include <exception>
#include <system_error>
#include <utility>

namespace {

CCommandAnswer NotCarriedOut(ECommandOutcome eOutcome) {
    CCommandAnswer answer;
    answer.eOutcome = eOutcome;
    return answer;
}

} // namespace

CCommandWorker::CCommandWorker(Executor executor) : m_executor(std::move(executor)) {}

CCommandWorker::~CCommandWorker() {
    BeginStop();
    Join();
}

int32_t CCommandWorker::Start() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_thread.joinable() && !m_bStopping)
        return 0;
    // A stopped cycle's thread ends by itself once its last command is done.
    std::thread previous = std::move(m_thread);
    lock.unlock();
    if (previous.joinable())
        previous.join();
    lock.lock();
    m_bStopping = false;
    if (!m_pExchange)
        m_pExchange.reset(new char[COMMAND_BUFFER_SIZE]);
    try {
        m_thread = start_signal_free_thread([this] { Run(); });
    } catch (std::system_error const&) {
        m_bStopping = true; // commands are refused rather than left waiting
        return -1;
    }
    return 0;
}

void CCommandWorker::Handle(std::string&& body, std::shared_ptr<CCommandCall> pCall) {
    CJob job{ReadCommand(std::move(body)), std::move(pCall)};
    job.pCall->pKind = CommandKind(job.command);
    job.pCall->nPayload = CommandPayload(job.command);
    if (!CommandNeedsLink(job.command))
        return job.pCall->Answer(CarryOutCommand(job.command, nullptr));
    bool bQueued = false;
    ECommandOutcome eRefused = ECommandOutcome::Busy;
    std::optional<CJob> displaced;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStopping || !m_thread.joinable())
            eRefused = ECommandOutcome::Stopping;
        else
            bQueued = Enqueue(job, displaced);
    }
    // What goes, goes outside the lock: its caller may be gone (then it is dropped unanswered).
    if (displaced && displaced->pCall->Take())
        Answer(*displaced, NotCarriedOut(ECommandOutcome::Displaced));
    // Woken after the lock is given up, so that the worker doesn't wake only to wait for it.
    if (bQueued)
        return m_wake.notify_one();
    job.pCall->Answer(NotCarriedOut(eRefused));
}

std::list<CCommandWorker::CClient>::iterator CCommandWorker::ClientOf(std::string const& sAddress) {
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
        if (it->sAddress == sAddress)
            return it;
    return m_clients.end();
}

bool CCommandWorker::Enqueue(CJob& job, std::optional<CJob>& displaced) {
    auto mine = ClientOf(job.pCall->sClient);
    if (m_nWaiting >= MAX_WAITING) {
        // The client with the most waiting (of those with as many, the one whose newest came
        // last) gives up its newest, when the newcomer's client has fewer.
        auto fullest = m_clients.begin();
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
            if (it->jobs.size() > fullest->jobs.size() ||
                (it->jobs.size() == fullest->jobs.size() &&
                 it->jobs.back().nArrival > fullest->jobs.back().nArrival))
                fullest = it;
        size_t const nMine = mine == m_clients.end() ? 0 : mine->jobs.size();
        if (nMine >= fullest->jobs.size())
            return false;
        displaced.emplace(std::move(fullest->jobs.back()));
        fullest->jobs.pop_back();
        --m_nWaiting;
        if (fullest->jobs.empty())
            m_clients.erase(fullest);
    }
    if (mine == m_clients.end())
        mine = m_clients.insert(m_clients.end(), CClient{job.pCall->sClient, {}});
    job.nArrival = ++m_nArrivals;
    mine->jobs.push_back(std::move(job));
    ++m_nWaiting;
    return true;
}

void CCommandWorker::BeginStop() {
    std::list<CClient> waiting;
    bool bIdle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
        waiting.swap(m_clients);
        m_nWaiting = 0;
        bIdle = !m_bBusy;
        m_wake.notify_one();
    }
    for (auto& client : waiting)
        for (auto& job : client.jobs)
            if (job.pCall->Take())
                Answer(job, NotCarriedOut(ECommandOutcome::Stopping));
    if (bIdle)
        TellIdle();
}

void CCommandWorker::Join() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStopping)
            return;
        thread = std::move(m_thread);
    }
    if (thread.joinable())
        thread.join();
}

bool CCommandWorker::Idle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nWaiting == 0 && !m_bBusy;
}

void CCommandWorker::WhenIdle(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_whenIdle = std::move(callback);
}

void CCommandWorker::TellIdle() {
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callback = m_whenIdle;
    }
    if (callback)
        callback();
}

void CCommandWorker::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_nWaiting > 0 || m_bStopping; });
        if (m_nWaiting == 0)
            return; // stopping
        // The next client's oldest; that client then waits for the others' turns.
        auto const next = m_clients.begin();
        CJob job = std::move(next->jobs.front());
        next->jobs.pop_front();
        --m_nWaiting;
        if (next->jobs.empty())
            m_clients.erase(next);
        else
            m_clients.splice(m_clients.end(), m_clients, next);
        m_bBusy = true;
        lock.unlock();
        CarryOut(job);
        job = CJob{}; // what the answer's receiver holds goes before the worker looks again
        lock.lock();
        m_bBusy = false;
        if (m_nWaiting == 0 && m_whenIdle) {
            auto callback = m_whenIdle;
            lock.unlock();
            callback();
            lock.lock();
        }
    }
}

// A command its caller no longer wants is dropped.
void CCommandWorker::CarryOut(CJob& job) {
    if (!job.pCall->Take())
        return;
    CCommandAnswer answer;
    try {
        answer = m_executor(job.command, m_pExchange.get());
    } catch (std::exception const& e) {
        answer = NotCarriedOut(ECommandOutcome::Failed);
        answer.sError = e.what();
    } catch (...) {
        answer = NotCarriedOut(ECommandOutcome::Failed);
        answer.sError = "unknown exception";
    }
    Answer(job, std::move(answer));
}

// Whatever the receiver throws (it only hands the answer on) stays here: the worker goes on.
void CCommandWorker::Answer(CJob& job, CCommandAnswer answer) noexcept {
    try {
        job.pCall->Answer(std::move(answer));
    } catch (...) {
    }
}
