// A loopback TLS client for the tests: a blocking connection with a time-out, the protocol
// versions it offers chosen, the server's certificate checked against a CA file when one is
// given.
#pragma once

#include <chrono>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

class TlsClient {
public:
    struct Options {
        std::string caFile; // verify the server's certificate against it (none: don't)
        std::string serverName = "localhost"; // SNI and the name verified
        int minVersion = 0, maxVersion = 0;   // TLS1_2_VERSION and so on (0: the library's)
        std::string alpn = "http/1.1";        // offered (empty: none)
        std::chrono::milliseconds timeout = std::chrono::seconds(10);
    };
    TlsClient(int port, Options options);
    ~TlsClient();
    TlsClient(TlsClient const&) = delete;
    TlsClient& operator=(TlsClient const&) = delete;

    // The handshake succeeded; otherwise `error` says why.
    bool connected() const { return ssl_ != nullptr && handshaken_; }
    std::string const& error() const { return error_; }
    // Of the connection: "TLSv1.3"; the ALPN chosen; the certificate's SHA-256 fingerprint
    // ("AB:CD:...").
    std::string version() const;
    std::string alpn() const;
    std::string fingerprint() const;

    void Send(std::string const& bytes);
    // Each part a record of its own, all in one TCP segment.
    void SendTogether(std::vector<std::string> const& parts);
    // Reads until the peer closes (or the time-out); until `text` has come.
    std::string ReadAll();
    std::string ReadUntil(std::string const& text);

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool handshaken_ = false;
    std::string error_;
    std::string pending_;
};

// One request on a fresh TLS connection; everything until the server closes.
std::string TlsExchange(int port, std::string const& request, TlsClient::Options options = {});

} // namespace testsupport
