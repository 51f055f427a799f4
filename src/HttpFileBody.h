// A static file response: what the request handler queues for a file, and how it goes out.
// The connection only asks for the next turn; the system calls are here and in SysIo.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

struct cached_file;

// An open regular file: its descriptor, closed with it, and its size.
class static_file {
public:
    static_file() = default;
    ~static_file() { reset(); }
    static_file(static_file&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}
    static_file& operator=(static_file&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    // Takes over the descriptor of an open file of `size` bytes (or closes the one held).
    void reset(int fd = -1, std::uint64_t size = 0);
    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The response to a GET or HEAD of a static file: the file as the cache holds it, and what the
// request asks of the header.
struct file_response {
    std::shared_ptr<cached_file const> file;
    unsigned version = 11;
    bool keep_alive = true;
    bool with_body = true;     // false for HEAD and 304
    bool not_modified = false; // 304: the client's copy is current; validators, no length
    bool vary = false;         // a gzip copy lies beside the file: "Vary: Accept-Encoding"

    // The status line and the fields, each line with its CRLF, in the order they go out: all
    // but the Date field and the blank line, which are added when the response is sent.
    std::string head() const;
};

// Sends a file response on a non-blocking stream socket, a turn at a time: the header's parts
// and a small file's bytes in one send, from where the cache holds them; a large file's header
// held back to go with the file's first bytes, and the file by send_file straight from its
// descriptor, at most a turn's worth before the other connections run.
class file_sender {
public:
    explicit file_sender(file_response&& response);

    enum class step {
        done,    // the whole response is out, or it failed (ec)
        blocked, // the socket takes no more now: call again once it is writable
        yield,   // a turn's worth went out: call again after the other connections
    };
    // Sends what the socket takes now; `sent` is what went out in this call.
    step turn(int socket_fd, std::size_t& sent, boost::system::error_code& ec);

    bool done() const;
    // Whether the connection ends after the response.
    bool closes() const { return !response_.keep_alive; }

    // Files up to this size go out with their header in one send.
    static constexpr std::uint64_t small_file_limit = 32 * 1024;
    // Large files send at most this much in a turn: sent to several clients at once they go out
    // interleaved, and each client reads what was just sent while it is still in the caches.
    static constexpr std::uint64_t turn_limit = 512 * 1024;
    // The send buffer asked for before a large file (the system doubles it, to a turn's worth).
    static constexpr std::size_t send_buffer = 256 * 1024;

private:
    int parts(struct iovec* out) const;
    step send_parts(int socket_fd, std::size_t& sent, boost::system::error_code& ec);
    step send_body(int socket_fd, std::size_t& sent, boost::system::error_code& ec);

    static constexpr int parts_count = 6;

    file_response response_;
    char date_[48];              // "Date: ...\r\n\r\n", fixed when the response starts
    std::size_t date_size_ = 0;  // 0 until the response starts
    std::size_t parts_left_ = 0; // of the header's parts and a small file's bytes
    std::uint64_t offset_ = 0;   // of a large file
    bool from_file_ = false;     // the body goes by send_file
};
