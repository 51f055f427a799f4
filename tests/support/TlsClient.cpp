#include "TlsClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

namespace {

// ERR_get_error pops the oldest queued error and the rest are cleared, so a later failure isn't
// reported with a stale entry. An empty queue gives "failed".
std::string last_error() {
    unsigned long const e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return "failed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

} // namespace

TlsClient::TlsClient(int port, Options options) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (options.minVersion)
        SSL_CTX_set_min_proto_version(ctx_, options.minVersion);
    if (options.maxVersion)
        SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
    if (options.minVersion && options.minVersion < TLS1_2_VERSION)
        SSL_CTX_set_security_level(ctx_, 0); // so that the old versions are offered at all
    if (!options.caFile.empty()) {
        // Without caFile no verify mode is set here, so the handshake does not fail on the
        // server's certificate.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_, options.caFile.c_str(), nullptr) != 1) {
            error_ = "CA file: " + last_error();
            return;
        }
    }
    if (!options.alpn.empty()) {
        // ALPN takes length-prefixed names: "h2" becomes the byte 2 followed by "h2". Only one
        // name is offered.
        std::string wire(1, static_cast<char>(options.alpn.size()));
        wire += options.alpn;
        SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<unsigned char const*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{};
    tv.tv_sec = options.timeout.count() / 1000;
    tv.tv_usec = (options.timeout.count() % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        error_ = "connect failed";
        return;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The server name is always sent as SNI, and it is checked against the certificate only when a
    // CA file turns verification on.
    SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
    if (!options.caFile.empty())
        SSL_set1_host(ssl_, options.serverName.c_str());
    // After a failed handshake ssl_ stays set, but handshaken_ stays false.
    if (SSL_connect(ssl_) != 1) {
        error_ = last_error();
        return;
    }
    handshaken_ = true;
}

TlsClient::~TlsClient() {
    if (ssl_)
        SSL_free(ssl_);
    if (fd_ >= 0)
        close(fd_);
    if (ctx_)
        SSL_CTX_free(ctx_);
}

std::string TlsClient::version() const {
    return ssl_ ? SSL_get_version(ssl_) : "";
}

std::string TlsClient::alpn() const {
    unsigned char const* p = nullptr;
    unsigned n = 0;
    if (ssl_)
        SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<char const*>(p), n);
}

std::string TlsClient::fingerprint() const {
    if (!ssl_)
        return {};
    // SSL_get1_peer_certificate returns a reference the caller owns, which X509_free releases once
    // the certificate is digested.
    X509* x = SSL_get1_peer_certificate(ssl_);
    if (!x)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    X509_digest(x, EVP_sha256(), digest, &n);
    X509_free(x);
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        char hex[4];
        // The SHA-256 of the certificate comes out as colon-separated uppercase hex: 32 bytes give
        // 95 characters, and hex fits "XX:" with its NUL.
        std::snprintf(hex, sizeof hex, i + 1 < n ? "%02X:" : "%02X", digest[i]);
        out += hex;
    }
    return out;
}

void TlsClient::Send(std::string const& bytes) {
    if (connected())
        SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
}

void TlsClient::SendTogether(std::vector<std::string> const& parts) {
    if (!connected())
        return;
    // Corked, the records leave in one segment when the socket is uncorked.
    int on = 1, off = 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    // Each part is a separate SSL_write and so goes out as separate TLS records.
    for (auto const& part : parts)
        SSL_write(ssl_, part.data(), static_cast<int>(part.size()));
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

std::string TlsClient::ReadAll() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[16384];
    while (connected()) {
        int const n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    // The error left by the read that ended the loop is cleared, so last_error doesn't report it
    // later.
    ERR_clear_error();
    return out;
}

std::string TlsClient::ReadUntil(std::string const& text) {
    char buf[16384];
    while (connected() && pending_.find(text) == std::string::npos) {
        int const n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0)
            break;
        pending_.append(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
    auto const end = pending_.find(text);
    std::string out;
    // Without a match, everything read is returned and pending_ is emptied. With a match, pending
    // "A\r\n\r\nB" and text "\r\n\r\n" return "A\r\n\r\n" and keep "B".
    if (end == std::string::npos) {
        out.swap(pending_);
    } else {
        out = pending_.substr(0, end + text.size());
        pending_.erase(0, end + text.size());
    }
    return out;
}

std::string TlsExchange(int port, std::string const& request, TlsClient::Options options) {
    TlsClient c(port, std::move(options));
    c.Send(request);
    return c.ReadAll();
}

} // namespace testsupport
