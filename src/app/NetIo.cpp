// Server start and end: the document root, the gateway's worker and the listener, wired
// together; the orderly stop.
#include "NetIo.h"

#include "HttpListener.h"
#include "HttpSession.h"
#include "Log.h"
#include "LogFile.h"
#include "ProcessObjects.h"
#include "RegistryRetry.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <string>

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Every IPv4 interface.
static const char* const LISTEN_ADDRESS = "0.0.0.0";
// The boot directory when the registry gives none.
static const char* const FALLBACK_BOOT_DIR = "/usr/local/etc/Orvane/3.1/Boot/";
// The document root's folder, right after the boot directory.
static const char* const DOC_ROOT_FOLDER = "Plc";

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0"
#endif

namespace {

// What the registry says of the site: the boot directory and where it came from, the further
// names to answer to, the access log.
struct CSiteSettings {
    std::string sDocRoot;
    EBootDirSource eSource = EBootDirSource::NoAnswer;
    std::string sAllowedHosts;
    std::string sAccessLog;
};

CSiteSettings ReadSiteSettings() {
    CSiteSettings settings;
    std::string sBootPath;
    settings.eSource = communicator.FindOvBootPath(sBootPath);
    if (settings.eSource == EBootDirSource::NotSet || settings.eSource == EBootDirSource::NoAnswer)
        sBootPath = FALLBACK_BOOT_DIR;
    settings.sDocRoot = sBootPath + DOC_ROOT_FOLDER;
    // None when the values can't be read.
    communicator.GetVelmoraAllowedHosts(settings.sAllowedHosts);
    communicator.GetVelmoraAccessLog(settings.sAccessLog);
    return settings;
}

const char* SourceText(EBootDirSource eSource) {
    switch (eSource) {
    case EBootDirSource::BootDir:
        return "the registry's BootDir";
    case EBootDirSource::InstallDir:
        return "the registry's InstallDir followed by Boot/: it has no BootDir";
    case EBootDirSource::NotSet:
        return "the fallback: the registry has neither BootDir nor InstallDir";
    case EBootDirSource::NoAnswer:
        break;
    }
    return "the fallback: the registry does not answer yet; asking again in the background";
}

// The site of these settings, its commands going to the gateway's worker.
std::shared_ptr<http_site const> MakeSite(CSiteSettings const& settings) {
    std::shared_ptr<access_log const> pLog;
    if (!settings.sAccessLog.empty()) {
        std::string sError;
        if (auto pFile = log_file::open(settings.sAccessLog, sError))
            pLog = std::make_shared<access_log const>(std::move(pFile));
        else
            log_line(log_level::warning,
                     "access log " + settings.sAccessLog + ": " + sError + "; no access log");
    }
    return std::make_shared<http_site const>(
        settings.sDocRoot, allowed_hosts::for_this_host(settings.sAllowedHosts),
        http_commands{sServiceTarget, sReply, CommandHandler(commandWorker)}, http_limits{},
        std::move(pLog));
}

// The one line that says what the server serves.
void TellSite(const char* what, http_site const& site, CSiteSettings const& settings) {
    std::string sLine = std::string(what) + " " + site.doc_root + " (" +
                        SourceText(settings.eSource) + ") on port " + std::to_string(HTTP_PORT) +
                        ", answering to " + site.hosts.describe();
    if (site.log)
        sLine += "; access log " + site.log->file().path();
    log_line(log_level::notice, sLine);
}

// Asks the registry again after a late link (none while its answer is in).
std::unique_ptr<CRegistryRetry> g_pRegistryRetry;

void AskRegistryLater(std::weak_ptr<listener> weakListener) {
    g_pRegistryRetry = std::make_unique<CRegistryRetry>([weakListener] {
        CSiteSettings settings = ReadSiteSettings();
        if (settings.eSource == EBootDirSource::NoAnswer)
            return false;
        auto pListener = weakListener.lock();
        if (!pListener)
            return true;
        auto const site = MakeSite(settings);
        pListener->replace_site(site);
        TellSite("the registry answers: now serving", *site, settings);
        return true;
    });
    if (!g_pRegistryRetry->Start())
        g_pRegistryRetry.reset();
}

void StopAskingRegistry() {
    if (g_pRegistryRetry)
        g_pRegistryRetry->BeginStop();
}

// The kind of a command, for the access log, from its command word.
const char* CommandKind(std::string_view body) {
    char word[3] = {body.size() > 0 ? body[0] : '\0', body.size() > 1 ? body[1] : '\0', '\0'};
    switch (DecodeCommand(word)) {
    case COMMAND_SESSION_OPEN:
        return "session";
    case COMMAND_RUNTIME_EXCHANGE:
        return "exchange";
    case COMMAND_ADDRESS:
        return "address";
    default:
        return "other";
    }
}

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
    CWaitingCommand(std::shared_ptr<command_waiter> pWaiter, std::string_view body)
        : m_pWaiter(std::move(pWaiter)), m_pKind(CommandKind(body)),
          m_nPayload(body.size() > 4 ? body.size() - 4 : 0) {}
    bool Take() override { return m_pWaiter->begin(); }
    void Answer(CCommandAnswer answer) override {
        auto result = ToCommandResult(std::move(answer));
        result.command = m_pKind;
        result.payload = m_nPayload;
        m_pWaiter->finish(std::move(result));
    }

private:
    std::shared_ptr<command_waiter> m_pWaiter;
    const char* m_pKind;
    size_t m_nPayload;
};

} // namespace

command_handler CommandHandler(CCommandWorker& worker) {
    return [&worker](std::string_view body, std::shared_ptr<command_waiter> waiter) {
        worker.Handle(body, std::make_shared<CWaitingCommand>(std::move(waiter), body));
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
    CSiteSettings const settings = ReadSiteSettings();
    // A worker that could not start answers every command 503.
    commandWorker.Start();
    auto const site = MakeSite(settings);
    listenerOut = std::make_shared<listener>(ioc, tcp::endpoint{address, HTTP_PORT}, site);
    listenerOut->run();
    if (!listenerOut->ready())
        return;
    TellSite("VelmoraServer " VELMORA_VERSION ": serving", *site, settings);
    if (settings.eSource == EBootDirSource::NoAnswer)
        AskRegistryLater(listenerOut);
}

bool IsNetIoListenerReady(std::shared_ptr<listener> const& listenerIn) {
    return listenerIn && listenerIn->ready();
}

void BeginNetIoStop(std::shared_ptr<listener> const& listenerIn, net::io_context& ioc,
                    std::function<void()> stopped) {
    commandWorker.BeginStop();
    StopAskingRegistry();
    auto const drain = [&ioc] { http_session::drain_all(ioc); };
    // The connections are told once the listener can accept none.
    if (listenerIn)
        listenerIn->stop(drain);
    else
        drain();
    std::make_shared<CNetIoStop>(ioc, std::move(stopped))->Check();
}

void CloseNetIoListener(std::shared_ptr<listener>& listenerOut) {
    StopAskingRegistry();
    if (listenerOut)
        listenerOut->close();
    listenerOut.reset();
    commandWorker.BeginStop();
    commandWorker.Join();
    g_pRegistryRetry.reset(); // joins its thread
}
