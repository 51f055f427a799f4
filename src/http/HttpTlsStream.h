// One connection's TLS, on its non-blocking socket: the handshake, the bytes read and the bytes
// written, each call taking what the socket takes now and saying, when it can go no further,
// whether it waits to read or to write. Writes go out in records of at most 16 KiB built on the
// stack (a small file and its header in one record); only a record the socket did not take is
// kept, in a stage released once it is out. A large file goes by the kernel's TLS and sendfile
// where the system offers it.
#pragma once

#include "FileSender.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class tls_stream final : public byte_sink {
public:
    // What a call waits for when it can go no further now.
    enum class want { nothing, read, write };

    // A server's end of the connection on `socket_fd`, with the context's certificate.
    tls_stream(SSL_CTX* ctx, int socket_fd);
    ~tls_stream() override;
    tls_stream(tls_stream const&) = delete;
    tls_stream& operator=(tls_stream const&) = delete;

    // Goes on with the handshake: nothing (done), or what it waits for; `ec` when it failed.
    want handshake(boost::system::error_code& ec);

    // Reads decrypted bytes into `data`: how many; 0 with `w` set when none are there now, or
    // with `ec` (end of stream: the client closed; anything else: the connection failed).
    std::size_t read(void* data, std::size_t size, want& w, boost::system::error_code& ec);
    // Bytes wait in TLS, decrypted or read ahead (no readiness of the socket will tell).
    bool pending() const;

    // byte_sink: the bytes are written in records; a record the socket did not take is kept and
    // written first on the next call (-1 with EAGAIN until then).
    ssize_t gather(const iovec* parts, int count, bool more) override;
    ssize_t from_file(int file_fd, std::uint64_t& offset, std::size_t count) override;
    // Writes what is staged: true when nothing is left (else `w`, or `ec` when it failed).
    bool flush(want& w, boost::system::error_code& ec);
    bool flushed() const { return staged_ == 0; }
    // What the last write waits for.
    want write_wait() const { return write_want_; }

    // Says close_notify, as far as the socket takes it now.
    void shutdown();

    // Records at most this large: a whole record per write.
    static constexpr std::size_t record_size = 16 * 1024;

private:
    bool write_out(char const* data, std::size_t size);
    bool write_stage();

    SSL* ssl_;
    std::unique_ptr<char[]> stage_; // what the socket did not take yet
    std::size_t staged_ = 0;        // bytes in the stage
    std::size_t written_ = 0;       // of the stage, written
    want write_want_ = want::nothing;
    boost::system::error_code write_error_;
};
