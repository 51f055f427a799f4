// Asks the registry again, on a thread of its own, until it has answered every value: a
// controller whose link comes up after the server, or drops one read, gets its configured
// document root, names and log without a restart, within a few seconds of the link answering.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CRegistryRetry {
public:
    // `ask` is called after FIRST_PAUSE, each pause twice the last, at most LONGEST_PAUSE; it
    // returns true once the registry has answered everything (and it has acted on the answers).
    // A read that finds no link costs a failed connection: the pauses stay short, so that a
    // link that comes up after any time is found within LONGEST_PAUSE.
    explicit CRegistryRetry(std::function<bool()> ask);
    ~CRegistryRetry();
    CRegistryRetry(const CRegistryRetry&) = delete;
    CRegistryRetry& operator=(const CRegistryRetry&) = delete;

    // False when no thread could be started: nothing is asked again.
    bool Start();
    // No further ask begins; one under way ends within the link's time-out.
    void BeginStop();
    void Join();

    static constexpr std::chrono::seconds FIRST_PAUSE{1};
    static constexpr std::chrono::seconds LONGEST_PAUSE{4};

private:
    void Run();

    std::function<bool()> m_ask;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bStopping = false;
    std::thread m_thread;
};
