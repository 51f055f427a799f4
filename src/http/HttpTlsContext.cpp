/*
 * Builds the server's TLS context from a PEM certificate and key, making a self-signed pair first
 * when neither file exists. open requires both files or neither, makes a missing pair with
 * make_certificate (an EC key, a certificate naming the given names and the system's addresses,
 * then both written as new files), checks that both are small regular files, sets versions,
 * ciphers, session cache and ALPN, and then loads the pair and checks that it matches. The result
 * carries an error text, whether the pair was made, and on success a tls_context that owns the
 * SSL_CTX and keeps the certificate's SHA-256 fingerprint.
 */
#include "HttpTlsContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The cipher suites of TLS 1.2: ECDHE with AES-GCM or ChaCha20-Poly1305, nothing else.
constexpr char tls12_ciphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// OpenSSL takes the TLS 1.3 suites through their own call, SSL_CTX_set_ciphersuites, so they are
// kept apart from the 1.2 list.
constexpr char tls13_suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// About twenty years in seconds, leap days not counted: the made certificate's lifetime.
constexpr long validity_s = 20L * 365 * 24 * 3600;

// Deleters for unique_ptr, so that each OpenSSL object is freed on every return path.
struct free_x509 {
    void operator()(X509* p) const { X509_free(p); }
};
struct free_pkey {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct free_bio {
    void operator()(BIO* p) const { BIO_free(p); }
};
using x509_ptr = std::unique_ptr<X509, free_x509>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, free_pkey>;
using bio_ptr = std::unique_ptr<BIO, free_bio>;

// What OpenSSL says of the last failure, in one line.
std::string openssl_error(char const* what) {
    // The oldest queued error is taken and the rest dropped, so the line describes the first
    // failure; with an empty queue only `what` is returned.
    unsigned long const e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return what;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return std::string(what) + " (" + text + ")";
}

// Any stat that succeeds counts, a folder too; readable checks the kind later.
bool exists(std::string const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A file that can be read, and is not larger than a certificate or a key can reasonably be.
bool readable(std::string const& path, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // S_ISREG refuses folders, devices and pipes.
    if (!S_ISREG(st.st_mode) || st.st_size > tls_context::max_file_size) {
        error = path + ": not a certificate or key file (a regular file of at most 1 MiB)";
        return false;
    }
    return true;
}

// Picks "http/1.1" when the client offers it; a client that offers only other protocols goes
// on without ALPN.
int select_http11(SSL*, unsigned char const** out, unsigned char* outlen, unsigned char const* in,
                  unsigned int inlen, void*) {
    // ALPN's wire form: each protocol is preceded by its length, and 8 is the length of
    // "http/1.1".
    static unsigned char const ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    // `selected` points into one of the two lists, not a copy; `ours` is static, so it stays valid
    // after the return.
    if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// The system's own addresses, for the certificate's names: loopback's and every interface's.
std::vector<std::string> own_addresses() {
    // Loopback comes first, so finding it again on the loopback interface adds nothing.
    std::vector<std::string> out{"127.0.0.1", "::1"};
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return out;
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        // Interfaces with no address are skipped.
        if (a->ifa_addr == nullptr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                      sizeof text);
        else
            continue;
        std::string address = text;
        // Addresses beginning "fe80:" are left out, and an address found on several interfaces is
        // added only once.
        if (!address.empty() && address.rfind("fe80:", 0) != 0 &&
            std::find(out.begin(), out.end(), address) == out.end())
            out.push_back(address);
    }
    freeifaddrs(all);
    return out;
}

bool add_extension(X509* x, int nid, std::string const& value) {
    // No config database is used; x is passed as both issuer and subject, which lets
    // "keyid:always" find the key of this self-signed certificate.
    X509V3_CTX v3{};
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr)
        return false;
    bool const ok = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Writes `write`'s PEM to a new file at `path` (refused when one exists), readable by its
// owner only when `secret`.
template <class Write> bool write_pem(std::string const& path, bool secret, Write&& write) {
    // O_EXCL makes the open fail when the path exists, so an existing key or certificate is never
    // overwritten.
    int const fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0)
        return false;
    if (secret)
        ::fchmod(fd, 0600); // whatever the umask left
    // With BIO_CLOSE the BIO owns fd and closes it when bio_ptr frees it; fd is closed by hand
    // only when no BIO was made.
    bio_ptr bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) {
        ::close(fd);
        return false;
    }
    // Both the PEM write and the flush must report OpenSSL's 1.
    return write(bio.get()) == 1 && BIO_flush(bio.get()) == 1;
}

// Makes a key and a self-signed certificate for `names` and the system's addresses, and writes
// them; the error says what failed.
bool make_certificate(std::string const& certificate_path, std::string const& key_path,
                      std::vector<std::string> const& names, std::string& error) {
    // A P-256 key signs with ECDSA, which fits the ECDHE-ECDSA suites.
    pkey_ptr key(EVP_EC_gen("P-256"));
    x509_ptr x(X509_new());
    if (!key || !x) {
        error = openssl_error("no key could be made");
        return false;
    }
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f; // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    // Versions count from zero: 2 is X.509 v3, which the extensions below need.
    X509_set_version(x.get(), 2);
    // notBefore lies one hour back, so a client whose clock runs a little slow still accepts the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), validity_s);
    X509_set_pubkey(x.get(), key.get());
    std::string const common = names.empty() ? std::string("localhost") : names.front();
    X509_NAME* subject = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<unsigned char const*>("VelmoraServer"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<unsigned char const*>(common.c_str()), -1, -1, 0);
    // The issuer is the subject itself: the certificate is self-signed.
    X509_set_issuer_name(x.get(), subject);

    std::string alt = "DNS:localhost";
    for (auto const& name : names)
        if (!name.empty() && name.find_first_of(",:") == std::string::npos && name != "localhost")
            alt += ",DNS:" + name;
    for (auto const& address : own_addresses())
        alt += ",IP:" + address;
    // Not a CA, a key that only signs, server use only, and key identifiers from the certificate's
    // own key; any refused extension, or a failed signature, ends with OpenSSL's error.
    if (!add_extension(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(x.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_extension(x.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(x.get(), NID_subject_key_identifier, "hash") ||
        !add_extension(x.get(), NID_authority_key_identifier, "keyid:always") ||
        !add_extension(x.get(), NID_subject_alt_name, alt) ||
        X509_sign(x.get(), key.get(), EVP_sha256()) == 0) {
        error = openssl_error("no certificate could be made");
        return false;
    }
    // The key is written first, readable only by its owner.
    if (!write_pem(key_path, true, [&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        })) {
        error = key_path + ": " + std::strerror(errno ? errno : EIO);
        return false;
    }
    // The key is removed when the certificate can't be written, so the next open finds neither
    // file and makes both again instead of stopping at open's neither-or-both rule.
    if (!write_pem(certificate_path, false,
                   [&](BIO* b) { return PEM_write_bio_X509(b, x.get()); })) {
        error = certificate_path + ": " + std::strerror(errno ? errno : EIO);
        ::unlink(key_path.c_str()); // the pair or nothing
        return false;
    }
    return true;
}

std::string fingerprint_of(X509* x) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (x == nullptr || X509_digest(x, EVP_sha256(), digest, &n) != 1)
        return {};
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        char hex[4];
        // Each byte becomes two upper-case hex digits with a colon between bytes, as
        // "3F:A0:...:9C"; hex[4] holds "XX:" and its NUL.
        std::snprintf(hex, sizeof hex, i + 1 < n ? "%02X:" : "%02X", digest[i]);
        out += hex;
    }
    return out;
}

} // namespace

tls_context::opened tls_context::open(std::string const& certificate_path,
                                      std::string const& key_path,
                                      std::vector<std::string> const& names) {
    // Whatever fails here leaves nothing in the thread's error queue: the connections' calls
    // on this thread take the queue as clean.
    struct clear_on_return {
        ~clear_on_return() { ERR_clear_error(); }
    } const clear;
    opened result;
    bool const has_certificate = exists(certificate_path), has_key = exists(key_path);
    // Neither file: both are made. Just one: an error. Both: used as they are.
    if (!has_certificate && !has_key) {
        if (!make_certificate(certificate_path, key_path, names, result.error))
            return result;
        result.made = true;
    } else if (!has_certificate || !has_key) {
        // With the certificate present and the key absent, the error names key_path.
        result.error = (has_certificate ? key_path : certificate_path) +
                       " is missing (its pair is there: neither or both)";
        return result;
    }
    // Checked after any making, so a pair just written is checked too.
    if (!readable(certificate_path, result.error) || !readable(key_path, result.error))
        return result;

    // TLS_server_method accepts any version; the two calls below narrow it to TLS 1.2 and 1.3.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        result.error = openssl_error("no TLS context");
        return result;
    }
    // `owned` frees the context on each early return; it gives the context up only to the
    // tls_context made at the end.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> owned(ctx, SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Tickets are stateful (kept in the bounded cache), so no ticket key has to be rotated.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET |
                                 SSL_OP_ENABLE_KTLS);
    // A write the socket did not take is retried from the connection's own copy of its bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record read whole in one system call, not its header first.
    SSL_CTX_set_read_ahead(ctx, 1);
    // A list that OpenSSL refuses makes open fail rather than go on with its defaults.
    if (SSL_CTX_set_cipher_list(ctx, tls12_ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, tls13_suites) != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
        result.error = openssl_error("the cipher settings were refused");
        return result;
    }
    // Sessions are kept on the server side only, bounded in number and age by the class's
    // constants.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, session_cache_size);
    SSL_CTX_set_timeout(ctx, session_timeout_s);
    static unsigned char const id_context[] = "VelmoraServer";
    // "sizeof - 1" leaves out the string's NUL; cached sessions are resumed only under this same
    // id.
    SSL_CTX_set_session_id_context(ctx, id_context, sizeof id_context - 1);
    // One ticket is sent after each full handshake.
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_set_alpn_select_cb(ctx, &select_http11, nullptr);

    // The first PEM certificate in the file is the server's own; any that follow it are sent as
    // its chain.
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate_path.c_str()) != 1) {
        result.error = openssl_error((certificate_path + ": not a PEM certificate").c_str());
        return result;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The last error is peeked before openssl_error takes the queue, so a mismatch gets its
        // own message.
        bool const mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        result.error =
            mismatch ? key_path + ": the key does not match the certificate " + certificate_path
                     : openssl_error((key_path + ": not a PEM private key").c_str());
        ERR_clear_error();
        return result;
    }
    // Checks the loaded key against the loaded certificate once more, now that both are in the
    // context.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        result.error = key_path + ": the key does not match the certificate " + certificate_path;
        ERR_clear_error();
        return result;
    }
    // The fingerprint is taken of the loaded leaf certificate, the one that clients are shown.
    std::string fingerprint = fingerprint_of(SSL_CTX_get0_certificate(ctx));
    result.context.reset(new tls_context(owned.release(), std::move(fingerprint)));
    return result;
}

// Frees the context that open handed over from `owned`.
tls_context::~tls_context() {
    SSL_CTX_free(ctx_);
}
