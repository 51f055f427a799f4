#include "NetIoServer.h"

#include "HttpListener.h"
#include "HttpTlsContext.h"
#include "HttpSession.h"
#include "Log.h"
#include "LogFile.h"
#include "ProcessObjects.h"
#include "SiteSettings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Every IPv4 interface.
static const char* const LISTEN_ADDRESS = "0.0.0.0";

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0"
#endif

namespace {

// The site of these settings, its commands going to `worker`.
std::shared_ptr<http_site const> MakeSite(CSiteSettings const& settings, CCommandWorker& worker) {
    std::shared_ptr<access_log const> pLog;
    if (!settings.sAccessLog.empty()) {
        std::string sError;
        if (auto pFile = log_file::open(settings.sAccessLog, sError))
            pLog = std::make_shared<access_log const>(std::move(pFile));
        else
            log_line(log_level::warning,
                     "access log " + settings.sAccessLog + ": " + sError + "; no access log");
    }
    CommandSink sink = [&worker](std::string&& body, std::shared_ptr<CCommandCall> pCall) {
        worker.Handle(std::move(body), std::move(pCall));
    };
    return std::make_shared<http_site const>(
        settings.sDocRoot, allowed_hosts::for_this_host(settings.sAllowedHosts),
        http_commands{sServiceTarget, sReply, std::move(sink)}, http_limits{}, std::move(pLog));
}

// What is wrong with a document root the registry named, said once in the line that names it:
// a folder that does not exist or can't be read serves nothing.
std::string RootWarning(std::string const& sRoot) {
    struct stat st {};
    if (::stat(sRoot.c_str(), &st) != 0)
        return std::string("; warning: the document root ") +
               (errno == ENOENT || errno == ENOTDIR ? "does not exist" : std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return "; warning: the document root is not a folder";
    if (::access(sRoot.c_str(), R_OK | X_OK) != 0)
        return std::string("; warning: the document root can't be read: ") + std::strerror(errno);
    return {};
}

// The one line that says what the server serves; `sTls`: what it says of HTTPS.
void TellSite(const char* what, http_site const& site, CSiteSettings const& settings,
              std::string const& sTls) {
    std::string sLine = std::string(what) + " " + site.doc_root + " (" + SourceText(settings) +
                        ") on port " + std::to_string(HTTP_PORT) + sTls + ", answering to " +
                        site.hosts.describe();
    if (site.log)
        sLine += "; access log " + site.log->file().path();
    sLine += RootWarning(site.doc_root);
    log_line(log_level::notice, sLine);
}

} // namespace

// Waits for the connections and the worker to finish, within the stop's bounds. It looks when
// the worker becomes idle, when the last connection goes, and when a bound passes.
class CNetIoStop : public std::enable_shared_from_this<CNetIoStop> {
public:
    CNetIoStop(net::io_context& ioc, CCommandWorker& worker, std::function<void()> stopped)
        : m_ioc(ioc), m_strand(net::make_strand(ioc)), m_timer(m_strand), m_worker(worker),
          m_stopped(std::move(stopped)), m_start(std::chrono::steady_clock::now()) {}

    void Begin() {
        std::weak_ptr<CNetIoStop> weak = shared_from_this();
        auto const look = [weak] {
            if (auto self = weak.lock())
                net::post(self->m_strand, [self] { self->Check(); });
        };
        m_worker.WhenIdle(look);
        net::use_service<deadline_service>(m_ioc).when_empty(look);
        look();
    }

    // Ends the wait without calling `stopped`: for when no thread runs the I/O context any more
    // (a look still queued there must not stop a later run).
    void Cancel() { Finish(); }

private:
    // How long the exchange's reply gets once the worker is done.
    static constexpr std::chrono::milliseconds LAST_REPLY_GRACE{500};

    void Check() {
        if (m_bDone)
            return;
        auto const now = std::chrono::steady_clock::now();
        bool const bIdle = m_worker.Idle();
        if (bIdle && !m_idleSince)
            m_idleSince = now;
        // The latest the stop may take; sooner once the worker is idle.
        auto bound = m_start + COMMAND_WAIT_LIMIT + NET_IO_STOP_GRACE;
        if (bIdle)
            bound = std::min(
                bound, std::max(m_start + NET_IO_STOP_GRACE, *m_idleSince + LAST_REPLY_GRACE));
        if ((bIdle && http_session::count(m_ioc) == 0) || now >= bound) {
            Finish();
            return m_stopped();
        }
        m_timer.expires_at(bound);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec)
                self->Check();
        });
    }

    void Finish() {
        m_bDone = true;
        m_worker.WhenIdle(nullptr);
        net::use_service<deadline_service>(m_ioc).when_empty(nullptr);
        m_timer.cancel();
    }

    net::io_context& m_ioc;
    net::strand<net::io_context::executor_type> m_strand;
    net::steady_timer m_timer;
    CCommandWorker& m_worker;
    std::function<void()> m_stopped;
    std::chrono::steady_clock::time_point m_start;
    std::optional<std::chrono::steady_clock::time_point> m_idleSince;
    bool m_bDone = false;
};

CNetIoServer::CNetIoServer(net::io_context& ioc)
    : m_ioc(ioc), m_hangupTimer(net::make_strand(ioc)) {}

CNetIoServer::~CNetIoServer() {
    CloseNetIoListener();
}

void CNetIoServer::CreateNetIoListener() {
    CloseNetIoListener();
    auto const address = net::ip::make_address(LISTEN_ADDRESS);
    CSiteSettings settings;
    ReadSiteSettings(settings);
    // A worker that could not start answers every command 503.
    m_worker.Start();
    auto const site = MakeSite(settings, m_worker);
    m_pListener = std::make_shared<listener>(m_ioc, tcp::endpoint{address, HTTP_PORT}, site);
    m_pListener->run();
    if (!m_pListener->ready())
        return;
    std::string const sTls = StartTls(settings, site);
    TellSite("VelmoraServer " VELMORA_VERSION ": serving", *site, settings, sTls);
    if (!settings.Complete())
        AskRegistryLater(std::move(settings));
}

// HTTPS beside the plain port, when the registry names a certificate and a key: made when
// neither file is there; reloaded on SIGHUP. Returns what the start line says of it.
std::string CNetIoServer::StartTls(CSiteSettings const& settings,
                                   std::shared_ptr<http_site const> const& site) {
    std::lock_guard<std::mutex> lock(m_tlsMutex);
    if (m_pTlsListener) {
        m_pTlsListener->replace_site(site);
        return " and " + std::to_string(m_nTlsPort) + " (TLS)";
    }
    if (settings.sTlsCertificate.empty() || settings.sTlsKey.empty()) {
        if (settings.sTlsCertificate.empty() != settings.sTlsKey.empty())
            return std::string("; no TLS: ") +
                   (settings.sTlsCertificate.empty() ? "VelmoraTlsCertificate" : "VelmoraTlsKey") +
                   " is not set";
        return {};
    }
    m_nTlsPort = TlsPort(settings);
    if (m_nTlsPort == 0)
        return "; no TLS: VelmoraTlsPort '" + settings.sTlsPort + "' is not a port";
    m_sTlsCertificate = settings.sTlsCertificate;
    m_sTlsKey = settings.sTlsKey;
    m_tlsNames = site->hosts.names();
    auto opened = tls_context::open(m_sTlsCertificate, m_sTlsKey, m_tlsNames);
    if (!opened.context)
        return "; no TLS: " + opened.error;
    auto const address = net::ip::make_address(LISTEN_ADDRESS);
    auto pListener =
        std::make_shared<listener>(m_ioc, tcp::endpoint{address, m_nTlsPort}, site, opened.context);
    pListener->run();
    if (!pListener->ready())
        return "; no TLS: port " + std::to_string(m_nTlsPort) + ": " + pListener->setup_failure();
    m_pTlsListener = std::move(pListener);
    m_nHangupsSeen = hangups();
    WatchHangups();
    return " and " + std::to_string(m_nTlsPort) + " (TLS, certificate " +
           (opened.made ? "made now, " : "") + "SHA-256 " + opened.context->fingerprint() + ")";
}

// Every second: after a SIGHUP the certificate and the key are read again; new handshakes use
// them, connections under way keep theirs, and files that can't be used keep the last good pair.
void CNetIoServer::WatchHangups() {
    m_hangupTimer.expires_after(std::chrono::seconds(1));
    m_hangupTimer.async_wait([this](boost::system::error_code ec) {
        if (ec)
            return;
        std::lock_guard<std::mutex> lock(m_tlsMutex);
        if (!m_pTlsListener)
            return;
        auto const seen = hangups();
        if (seen != m_nHangupsSeen) {
            m_nHangupsSeen = seen;
            auto opened = tls_context::open(m_sTlsCertificate, m_sTlsKey, m_tlsNames);
            if (opened.context) {
                m_pTlsListener->replace_tls(opened.context);
                log_line(log_level::notice, "TLS on port " + std::to_string(m_nTlsPort) +
                                                ": certificate read again, SHA-256 " +
                                                opened.context->fingerprint());
            } else {
                log_line(log_level::warning, "TLS on port " + std::to_string(m_nTlsPort) + ": " +
                                                 opened.error +
                                                 "; the last good certificate stays");
            }
        }
        WatchHangups();
    });
}

bool CNetIoServer::IsNetIoListenerReady() const {
    return m_pListener && m_pListener->ready();
}

std::string CNetIoServer::SetupFailure() const {
    return m_pListener ? m_pListener->setup_failure() : std::string("no listener");
}

// The values the registry did not answer are asked for again on the retry's thread; each time
// some are answered, the site made of all that is known so far takes over.
void CNetIoServer::AskRegistryLater(CSiteSettings settings) {
    std::weak_ptr<listener> weakListener = m_pListener;
    m_pRetry = std::make_unique<CRegistryRetry>([this, weakListener, settings]() mutable {
        if (!ReadSiteSettings(settings))
            return false;
        auto pListener = weakListener.lock();
        if (!pListener)
            return true;
        auto const site = MakeSite(settings, m_worker);
        pListener->replace_site(site);
        TellSite("the registry answers: now serving", *site, settings, StartTls(settings, site));
        return settings.Complete();
    });
    if (!m_pRetry->Start())
        m_pRetry.reset();
}

void CNetIoServer::StopAskingRegistry() {
    if (m_pRetry)
        m_pRetry->BeginStop();
}

void CNetIoServer::BeginNetIoStop(std::function<void()> stopped) {
    m_worker.BeginStop();
    StopAskingRegistry();
    auto const drain = [&ioc = m_ioc] { http_session::drain_all(ioc); };
    {
        std::lock_guard<std::mutex> lock(m_tlsMutex);
        net::post(m_hangupTimer.get_executor(), [this] { m_hangupTimer.cancel(); });
        if (m_pTlsListener)
            m_pTlsListener->stop(nullptr);
    }
    // The connections are told once the listener can accept none.
    if (m_pListener)
        m_pListener->stop(drain);
    else
        drain();
    m_pStop = std::make_shared<CNetIoStop>(m_ioc, m_worker, std::move(stopped));
    m_pStop->Begin();
}

void CNetIoServer::CloseNetIoListener() {
    StopAskingRegistry();
    if (m_pListener)
        m_pListener->close();
    m_pListener.reset();
    {
        std::lock_guard<std::mutex> lock(m_tlsMutex);
        m_hangupTimer.cancel();
        if (m_pTlsListener)
            m_pTlsListener->close();
        m_pTlsListener.reset();
    }
    m_worker.BeginStop();
    m_worker.Join();
    m_worker.WhenIdle(nullptr);
    m_pRetry.reset(); // joins its thread
    if (m_pStop)
        m_pStop->Cancel();
    m_pStop.reset();
}
