// The server's TLS: the certificate it shows and its private key, made into an OpenSSL context
// with safe settings (TLS 1.3 and 1.2 only; for 1.2 ECDHE with AES-GCM or ChaCha20-Poly1305
// only; no compression, no renegotiation; ALPN http/1.1; resumption from a bounded session
// cache; the buffers of an idle connection released). When neither file exists, a key (ECDSA
// P-256) and a self-signed certificate for the server's own names are made and written first.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

class tls_context {
public:
    // What opening the files came to: a context, or why there is none.
    struct opened {
        std::shared_ptr<tls_context const> context;
        std::string error; // why there is no context: a file missing, unreadable, a key that
                           // does not match
        bool made = false; // the key and the certificate were made now
    };

    // Loads the certificate (PEM, then any chain) and the key (PEM) at these paths. When neither
    // file exists, makes them first: a key readable by its owner only, and a certificate for
    // `names` (DNS names; "localhost" and the system's addresses are added), valid for 20
    // years. Files of more than max_file_size are refused.
    static opened open(std::string const& certificate_path, std::string const& key_path,
                       std::vector<std::string> const& names);

    ~tls_context();
    tls_context(tls_context const&) = delete;
    tls_context& operator=(tls_context const&) = delete;

    SSL_CTX* native() const { return ctx_; }
    // The certificate's SHA-256 fingerprint, "AB:CD:...", as browsers show it.
    std::string const& fingerprint() const { return fingerprint_; }

    static constexpr long max_file_size = 1 << 20;
    // Sessions kept for resumption, at most; and for how long.
    static constexpr long session_cache_size = 4096;
    static constexpr long session_timeout_s = 3600;

private:
    tls_context(SSL_CTX* ctx, std::string fingerprint)
        : ctx_(ctx), fingerprint_(std::move(fingerprint)) {}

    SSL_CTX* ctx_;
    std::string fingerprint_;
};

// The port of the TLS listener when the registry names none.
constexpr unsigned short default_tls_port = 42342;
