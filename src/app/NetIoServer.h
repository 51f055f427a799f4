// The server: what the run modes start and stop. It owns the gateway's worker (which carries the
// commands out), the listener with the site it serves, the registry's retry after a late link and
// the orderly stop. Stand-alone mode and service mode each make one, on their I/O context.
#pragma once

#include "CommandWorker.h"
#include "RegistryRetry.h"
#include "SiteSettings.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <mutex>
#include <vector>

class listener;
class CNetIoStop;
struct http_site;

// TCP port of the HTTP service.
constexpr unsigned short HTTP_PORT = 42341;
// How long responses under way may take to finish when the server stops.
constexpr std::chrono::seconds NET_IO_STOP_GRACE{2};

class CNetIoServer {
public:
    explicit CNetIoServer(boost::asio::io_context& ioc);
    // Closes what is open (CloseNetIoListener).
    ~CNetIoServer();
    CNetIoServer(CNetIoServer const&) = delete;
    CNetIoServer& operator=(CNetIoServer const&) = delete;

    // Reads the registry's settings, starts the gateway's worker (its first start makes the
    // exchange buffer), creates the listener on 0.0.0.0:42341 and starts accepting, says what it
    // serves, and asks the registry again later when it did not answer. The caller runs the I/O
    // context. A listener made before is closed first.
    void CreateNetIoListener();
    // Whether the listener's socket was set up and listens (false when the port was taken), and
    // why not.
    bool IsNetIoListenerReady() const;
    std::string SetupFailure() const;
    // The listener, while there is one (for tests).
    std::shared_ptr<listener> const& Listener() const { return m_pListener; }

    // Stops serving in order, while threads run the I/O context: the listener closes at once;
    // commands not yet started are answered 503 and never reach the link; connections read no
    // further request, finish what they are writing and close, idle ones at once. Calls
    // `stopped` (on an I/O thread) when nothing is left, or after NET_IO_STOP_GRACE, or once the
    // exchange under way has ended (within the link's time-out); the caller then stops the I/O
    // context.
    void BeginNetIoStop(std::function<void()> stopped);

    // Closes the listener's acceptor at once (freeing the port), and ends the gateway's worker
    // (after the exchange under way) and the registry's retry. Only while no thread runs the I/O
    // context.
    void CloseNetIoListener();

private:
    void AskRegistryLater(CSiteSettings settings);
    void StopAskingRegistry();
    std::string StartTls(CSiteSettings const& settings,
                         std::shared_ptr<http_site const> const& site);
    void WatchHangups();

    boost::asio::io_context& m_ioc;
    CCommandWorker m_worker;
    std::shared_ptr<listener> m_pListener;
    std::unique_ptr<CRegistryRetry> m_pRetry; // while the registry's answer is not in
    std::shared_ptr<CNetIoStop> m_pStop;
    // HTTPS (the registry's answer may come on the retry's thread).
    std::mutex m_tlsMutex;
    std::shared_ptr<listener> m_pTlsListener;
    unsigned short m_nTlsPort = 0;
    std::string m_sTlsCertificate, m_sTlsKey;
    std::vector<std::string> m_tlsNames;
    boost::asio::steady_timer m_hangupTimer;
    uint64_t m_nHangupsSeen = 0;
};
