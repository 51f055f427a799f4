// Server start and end: the document root, the gateway's worker and the listener, wired
// together; the orderly stop.
#include "NetIo.h"

#include "HttpListener.h"
#include "HttpSession.h"
#include "ProcessObjects.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Every IPv4 interface.
static const char* const LISTEN_ADDRESS = "0.0.0.0";
// The boot directory when the registry gives none.
static const char* const FALLBACK_BOOT_DIR = "/usr/local/etc/Orvane/3.1/Boot/";
// The document root's folder, right after the boot directory.
static const char* const DOC_ROOT_FOLDER = "Plc";

namespace {

command_result ToCommandResult(CCommandAnswer answer) {
    command_result result;
    result.status = answer.nStatus;
    switch (answer.eOutcome) {
    case ECommandOutcome::Reply:
        result.bytes = std::move(answer.pBytes);
        result.size = answer.nSize;
        break;
    case ECommandOutcome::Busy:
        result.what = command_result::kind::unavailable;
        result.text = "Too many commands wait for the PLC runtime";
        break;
    case ECommandOutcome::Expired:
        result.what = command_result::kind::unavailable;
        result.text = "The PLC runtime did not take the command in time";
        break;
    case ECommandOutcome::Stopping:
        result.what = command_result::kind::unavailable;
        result.text = "The server is stopping";
        break;
    case ECommandOutcome::Failed:
        result.what = command_result::kind::failed;
        result.text = std::move(answer.sError);
        break;
    }
    return result;
}

// A connection's command as the gateway's worker sees it.
class CWaitingCommand : public ICommandCaller {
public:
    explicit CWaitingCommand(std::shared_ptr<command_waiter> pWaiter)
        : m_pWaiter(std::move(pWaiter)) {}
    bool Take() override { return m_pWaiter->begin(); }
    void Answer(CCommandAnswer answer) override {
        m_pWaiter->finish(ToCommandResult(std::move(answer)));
    }

private:
    std::shared_ptr<command_waiter> m_pWaiter;
};

} // namespace

command_handler CommandHandler(CCommandWorker& worker) {
    return [&worker](std::string_view body, std::shared_ptr<command_waiter> waiter) {
        worker.Handle(body, std::make_shared<CWaitingCommand>(std::move(waiter)));
    };
}

namespace {

// Waits for the connections and the worker to finish, within the stop's bounds.
class CNetIoStop : public std::enable_shared_from_this<CNetIoStop> {
public:
    CNetIoStop(net::io_context& ioc, std::function<void()> stopped)
        : m_ioc(ioc), m_timer(ioc), m_stopped(std::move(stopped)),
          m_start(std::chrono::steady_clock::now()) {}

    void Check() {
        auto const now = std::chrono::steady_clock::now();
        bool const bIdle = commandWorker.Idle();
        if (bIdle && !m_idleSince)
            m_idleSince = now;
        bool const bDone = (bIdle && http_session::count(m_ioc) == 0) ||
                           now >= m_start + CCommandWorker::WAIT_LIMIT + NET_IO_STOP_GRACE ||
                           (bIdle && now >= std::max(m_start + NET_IO_STOP_GRACE,
                                                     *m_idleSince + LAST_REPLY_GRACE));
        if (bDone)
            return m_stopped();
        m_timer.expires_after(POLL);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec)
                self->Check();
        });
    }

private:
    // How often it looks; how long the exchange's reply gets once the worker is done.
    static constexpr std::chrono::milliseconds POLL{20};
    static constexpr std::chrono::milliseconds LAST_REPLY_GRACE{500};

    net::io_context& m_ioc;
    net::steady_timer m_timer;
    std::function<void()> m_stopped;
    std::chrono::steady_clock::time_point m_start;
    std::optional<std::chrono::steady_clock::time_point> m_idleSince;
};

} // namespace

void CreateNetIoListener(std::shared_ptr<listener>& listenerOut, net::io_context& ioc) {
    auto const address = net::ip::make_address(LISTEN_ADDRESS);
    std::string sBootPath;
    bool const bBootPath = communicator.GetOvBootPath(sBootPath);
    if (!bBootPath)
        sBootPath = FALLBACK_BOOT_DIR;
    sBootPath += DOC_ROOT_FOLDER;
    // Further host names to answer to; none when the value can't be read.
    std::string sAllowedHosts;
    communicator.GetVelmoraAllowedHosts(sAllowedHosts);
    // A worker that could not start answers every command 503.
    commandWorker.Start();
    auto const site = std::make_shared<http_site const>(
        sBootPath, allowed_hosts::for_this_host(sAllowedHosts),
        http_commands{sServiceTarget, sReply, CommandHandler(commandWorker)});
    listenerOut = std::make_shared<listener>(ioc, tcp::endpoint{address, HTTP_PORT}, site);
    listenerOut->run();
}

bool IsNetIoListenerReady(std::shared_ptr<listener> const& listenerIn) {
    return listenerIn && listenerIn->ready();
}

void BeginNetIoStop(std::shared_ptr<listener> const& listenerIn, net::io_context& ioc,
                    std::function<void()> stopped) {
    commandWorker.BeginStop();
    auto const drain = [&ioc] { http_session::drain_all(ioc); };
    // The connections are told once the listener can accept none.
    if (listenerIn)
        listenerIn->stop(drain);
    else
        drain();
    std::make_shared<CNetIoStop>(ioc, std::move(stopped))->Check();
}

void CloseNetIoListener(std::shared_ptr<listener>& listenerOut) {
    if (listenerOut)
        listenerOut->close();
    listenerOut.reset();
    commandWorker.BeginStop();
    commandWorker.Join();
}
