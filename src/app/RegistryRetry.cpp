#include "RegistryRetry.h"

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <system_error>

CRegistryRetry::CRegistryRetry(std::function<bool()> ask) : m_ask(std::move(ask)) {}

CRegistryRetry::~CRegistryRetry() {
    BeginStop();
    Join();
}

bool CRegistryRetry::Start() {
    // The thread takes no signal: they go to the threads that wait for them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    bool bStarted = true;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (std::system_error const&) {
        bStarted = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return bStarted;
}

void CRegistryRetry::BeginStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_wake.notify_all();
}

void CRegistryRetry::Join() {
    if (m_thread.joinable())
        m_thread.join();
}

void CRegistryRetry::Run() {
    std::chrono::seconds pause = FIRST_PAUSE;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_wake.wait_for(lock, pause, [this] { return m_bStopping; }))
            return;
        lock.unlock();
        bool const bAnswered = m_ask();
        lock.lock();
        if (bAnswered)
            return;
        pause = std::min(pause * 2, std::chrono::seconds(LONGEST_PAUSE));
    }
}
