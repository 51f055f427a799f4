// Sends a file's response on a non-blocking stream socket, a turn at a time: pieces that go
// before the file (a header, which the caller makes) and the file's bytes (all of them or one
// range), a small file's from
// where the cache keeps them, in one send with the pieces; a large file's straight from its
// descriptor (send_file), at most a turn's worth before the other connections run.
#pragma once

#include "CachedFile.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <sys/uio.h>

// Where a file's response goes: a stream socket (socket_sink), or a sink that does more on the
// way (one that encrypts). Each call takes what it can now and says how much.
class byte_sink {
public:
    virtual ~byte_sink() = default;
    // The parts, one after another: the bytes taken, or -1 with errno set (EAGAIN: none now).
    // `more`: a large file's bytes follow.
    virtual ssize_t gather(const iovec* parts, int count, bool more) = 0;
    // Up to `count` bytes of the file `file_fd` from `offset`, which advances by what was taken:
    // the bytes taken (0 at the end of the file), or -1 with errno set.
    virtual ssize_t from_file(int file_fd, std::uint64_t& offset, std::size_t count) = 0;
    // Said once before a large file's bytes.
    virtual void before_large_file() {}
};

// A non-blocking stream socket, written by the system's calls (SysIo.h).
class socket_sink final : public byte_sink {
public:
    explicit socket_sink(int socket_fd) : fd_(socket_fd) {}
    ssize_t gather(const iovec* parts, int count, bool more) override;
    ssize_t from_file(int file_fd, std::uint64_t& offset, std::size_t count) override;
    void before_large_file() override;

private:
    int fd_;
};

class file_sender {
public:
    // Pieces before the file, at most.
    static constexpr int max_pieces = 8;
    static constexpr std::uint64_t to_end = ~std::uint64_t(0);

    // `with_body`: the file's bytes follow the pieces (not for HEAD or 304): `length` bytes from
    // `first` (which lie within the file), or all of them. The file is kept by the caller until
    // the response is done.
    file_sender(cached_file const& file, bool with_body, std::uint64_t first = 0,
                std::uint64_t length = to_end);

    // The pieces that go before the file, kept by the caller until the response is done; set
    // once, before the first turn.
    void head(std::string_view const* pieces, int count);
    bool has_head() const { return pieces_ >= 0; }

    enum class step {
        done,    // the whole response is out, or it failed (ec)
        blocked, // the socket takes no more now: call again once it is writable
        yield,   // a turn's worth went out: call again after the other connections
    };
    // Sends what the sink takes now; `sent` is what went out in this call.
    step turn(byte_sink& sink, std::size_t& sent, boost::system::error_code& ec);
    step turn(int socket_fd, std::size_t& sent, boost::system::error_code& ec) {
        socket_sink sink(socket_fd);
        return turn(sink, sent, ec);
    }

    bool done() const;
    cached_file const& file() const { return *file_; }

    // Files up to this size go out with their header in one send.
    static constexpr std::uint64_t small_file_limit = ::small_file_limit;
    // Large files send at most this much in a turn: sent to several clients at once they go out
    // interleaved, and each client reads what was just sent while it is still in the caches.
    static constexpr std::uint64_t turn_limit = 512 * 1024;
    // The send buffer asked for before a large file (the system doubles it, to a turn's worth).
    static constexpr std::size_t send_buffer = 256 * 1024;

private:
    int parts(struct iovec* out) const;
    step send_parts(byte_sink& sink, std::size_t& sent, boost::system::error_code& ec);
    step send_body(byte_sink& sink, std::size_t& sent, boost::system::error_code& ec);

    cached_file const* file_;
    bool with_body_;
    bool from_file_ = false; // the body goes by send_file
    int pieces_ = -1;        // -1 until the head is set
    std::string_view head_[max_pieces];
    std::size_t parts_left_ = 0; // of the pieces and a small file's bytes
    std::uint64_t offset_ = 0;   // of a large file: the next byte to send
    std::uint64_t end_ = 0;      // of the body: where it ends in the file
};
