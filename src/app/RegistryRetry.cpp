/*
 * Calls `ask` on a signal-free thread, pausing longer each time, until it returns true or
 * BeginStop is called; the destructor stops and joins.
 */
#include "RegistryRetry.h"

#include "SignalFreeThread.h"

#include <algorithm>
#include <system_error>

CRegistryRetry::CRegistryRetry(std::function<bool()> ask) : m_ask(std::move(ask)) {}

CRegistryRetry::~CRegistryRetry() {
    BeginStop();
    Join();
}

bool CRegistryRetry::Start() {
    try {
        m_thread = start_signal_free_thread([this] { Run(); });
    } catch (std::system_error const&) {
        return false;
    }
    return true;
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
        // Returns true on a stop, including one set before this wait began.
        if (m_wake.wait_for(lock, pause, [this] { return m_bStopping; }))
            return;
        // Unlocked during `ask`, so BeginStop never waits for a slow registry read.
        lock.unlock();
        bool const bAnswered = m_ask();
        lock.lock();
        if (bAnswered)
            return;
        // The pauses run 1, 2, 4, 4 seconds.
        pause = std::min(pause * 2, std::chrono::seconds(LONGEST_PAUSE));
    }
}
