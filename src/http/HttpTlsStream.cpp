#include "HttpTlsStream.h"

#include <boost/asio/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace net = boost::asio;

namespace {

// What a failed TLS call means: what to wait for, or the end or failure of the connection.
tls_stream::want failed(SSL* ssl, int r, boost::system::error_code& ec) {
    int const e = SSL_get_error(ssl, r);
    int const saved = errno;
    ERR_clear_error(); // the thread's queue stays clean for the next connection's call
    switch (e) {
    case SSL_ERROR_WANT_READ:
        return tls_stream::want::read;
    case SSL_ERROR_WANT_WRITE:
        return tls_stream::want::write;
    case SSL_ERROR_ZERO_RETURN:
        ec = net::error::eof;
        return tls_stream::want::nothing;
    case SSL_ERROR_SYSCALL:
        ec = saved != 0 ? boost::system::error_code(saved, boost::system::system_category())
                        : boost::system::error_code(net::error::eof);
        return tls_stream::want::nothing;
    default:
        ec = net::error::connection_aborted; // a TLS rule broken, or the handshake refused
        return tls_stream::want::nothing;
    }
}

} // namespace

tls_stream::tls_stream(SSL_CTX* ctx, int socket_fd) : ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr)
        throw std::bad_alloc();
    // A peer that closes without close_notify ends the stream like one that says it.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_fd(ssl_, socket_fd);
    SSL_set_accept_state(ssl_);
}

tls_stream::~tls_stream() {
    SSL_free(ssl_);
}

tls_stream::want tls_stream::handshake(boost::system::error_code& ec) {
    ERR_clear_error();
    int const r = SSL_do_handshake(ssl_);
    if (r == 1)
        return want::nothing;
    return failed(ssl_, r, ec);
}

// The thread's error queue is clean before each call (every failure clears it, and so does the
// context's making), so the calls of a request's reads and writes need not clear it first.
std::size_t tls_stream::read(void* data, std::size_t size, want& w, boost::system::error_code& ec) {
    w = want::nothing;
    std::size_t n = 0;
    int const r = SSL_read_ex(ssl_, data, size, &n);
    if (r == 1)
        return n;
    w = failed(ssl_, r, ec);
    return 0;
}

bool tls_stream::pending() const {
    // Decrypted bytes, or records read ahead and not yet decrypted.
    return SSL_has_pending(ssl_) == 1;
}

// Writes `size` bytes as records; what the socket does not take now is copied to the stage,
// to be written first by the next call. True when all went out.
bool tls_stream::write_out(char const* data, std::size_t size) {
    write_want_ = want::nothing;
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = 0;
        int const r = SSL_write_ex(ssl_, data + done, size - done, &n);
        if (r != 1) {
            write_want_ = failed(ssl_, r, write_error_);
            if (!write_error_) {
                staged_ = size - done;
                stage_.reset(new char[staged_]);
                std::memcpy(stage_.get(), data + done, staged_);
                written_ = 0;
            }
            return false;
        }
        done += n;
    }
    return true;
}

// Writes the rest of the stage: true when it is all out.
bool tls_stream::write_stage() {
    write_want_ = want::nothing;
    while (written_ < staged_) {
        std::size_t n = 0;
        int const r = SSL_write_ex(ssl_, stage_.get() + written_, staged_ - written_, &n);
        if (r != 1) {
            write_want_ = failed(ssl_, r, write_error_);
            return false;
        }
        written_ += n;
    }
    staged_ = written_ = 0;
    stage_.reset(); // an idle connection holds no stage
    return true;
}

bool tls_stream::flush(want& w, boost::system::error_code& ec) {
    bool const done = staged_ == 0 || write_stage();
    w = write_want_;
    ec = write_error_;
    return done;
}

// What the last write came to, as a byte_sink says it: EAGAIN while it waits, EPIPE once failed.
static ssize_t not_now(boost::system::error_code const& ec) {
    errno = ec ? EPIPE : EAGAIN;
    return -1;
}

// Records are built on the stack; only what the socket does not take is kept.
ssize_t tls_stream::gather(const iovec* parts, int count, bool) {
    if (write_error_ || (staged_ > 0 && !write_stage()))
        return not_now(write_error_);
    char record[record_size];
    std::size_t taken = 0;
    int i = 0;
    std::size_t at = 0; // in parts[i]
    while (i < count) {
        // A record's worth of the parts, in order.
        std::size_t filled = 0;
        while (i < count && filled < record_size) {
            auto const n = std::min(record_size - filled, parts[i].iov_len - at);
            std::memcpy(record + filled, static_cast<char const*>(parts[i].iov_base) + at, n);
            filled += n;
            at += n;
            if (at == parts[i].iov_len) {
                ++i;
                at = 0;
            }
        }
        taken += filled;
        if (!write_out(record, filled))
            break; // taken: it goes out with the next call
    }
    return static_cast<ssize_t>(taken);
}

ssize_t tls_stream::from_file(int file_fd, std::uint64_t& offset, std::size_t count) {
    if (write_error_ || (staged_ > 0 && !write_stage()))
        return not_now(write_error_);
    // With the kernel's TLS, the file goes from the page cache without a copy here.
    if (BIO_get_ktls_send(SSL_get_wbio(ssl_))) {
        ERR_clear_error();
        ossl_ssize_t const n = SSL_sendfile(ssl_, file_fd, static_cast<off_t>(offset), count, 0);
        if (n >= 0) {
            offset += static_cast<std::uint64_t>(n);
            return static_cast<ssize_t>(n);
        }
        write_want_ = failed(ssl_, static_cast<int>(n), write_error_);
        return not_now(write_error_);
    }
    char record[record_size];
    std::size_t taken = 0;
    while (taken < count) {
        ssize_t const n = ::pread(file_fd, record, std::min(record_size, count - taken),
                                  static_cast<off_t>(offset));
        if (n <= 0)
            return taken > 0 ? static_cast<ssize_t>(taken) : n;
        offset += static_cast<std::uint64_t>(n);
        taken += static_cast<std::size_t>(n);
        if (!write_out(record, static_cast<std::size_t>(n)))
            break;
    }
    return static_cast<ssize_t>(taken);
}

void tls_stream::shutdown() {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}
