// Asks the registry again, on a thread of its own, until it answers: a controller whose link
// comes up after the server gets its configured document root without a restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CRegistryRetry {
public:
    // `ask` is called every FIRST_PAUSE at first, each pause twice the last, at most LONGEST_PAUSE;
    // it returns true once the registry has answered (and it has acted on the answer).
    explicit CRegistryRetry(std::function<bool()> ask);
    ~CRegistryRetry();
    CRegistryRetry(const CRegistryRetry&) = delete;
    CRegistryRetry& operator=(const CRegistryRetry&) = delete;

    // False when no thread could be started: nothing is asked again.
    bool Start();
    // No further ask begins; one under way ends within the link's time-out.
    void BeginStop();
    void Join();

    static constexpr std::chrono::seconds FIRST_PAUSE{2};
    static constexpr std::chrono::seconds LONGEST_PAUSE{30};

private:
    void Run();

    std::function<bool()> m_ask;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bStopping = false;
    std::thread m_thread;
};
