// A static file response: what the request handler queues for a file, and how it goes out.
// The connection only asks for the next turn; the system calls are here and in SysIo.
#pragma once

#include "HttpMemory.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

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

// The response to a GET of a static file.
struct file_response {
    // The status line and the fields, each line ending in CRLF. The Date field and the blank
    // line that ends the header are added when the response goes out.
    connection_memory::text head;
    static_file file;
    bool close = false; // the connection ends after it
};

// The lines of a response's header as Beast writes them, without the blank line at the end.
template <class Fields>
connection_memory::text head_text(boost::beast::http::header<false, Fields> const& header) {
    // The fields' own writer, which Beast's serializer uses; the serializer's steps around it
    // cost more than the copy itself.
    typename Fields::writer writer{header, header.version(), header.result_int()};
    connection_memory::text text;
    text.reserve(256); // the static responses' headers are about 100 bytes
    auto const buffers = writer.get();
    for (auto const b : boost::beast::buffers_range_ref(buffers))
        text.append(static_cast<char const*>(b.data()), b.size());
    text.resize(text.size() - 2); // the blank line
    return text;
}

// Sends a file response on a non-blocking stream socket, a turn at a time. A small file goes
// out with its header in one send; a large file's header is held back to go with the file's
// first bytes, and the file goes by send_file straight from its descriptor, at most a turn's
// worth before the other connections run.
class file_sender {
public:
    explicit file_sender(file_response&& response) : response_(std::move(response)) {}

    enum class step {
        done,    // the whole response is out, or it failed (ec)
        blocked, // the socket takes no more now: call again once it is writable
        yield,   // a turn's worth went out: call again after the other connections
    };
    // Sends what the socket takes now; `sent` is what went out in this call.
    step turn(int socket_fd, std::size_t& sent, boost::system::error_code& ec);

    bool done() const;
    bool closes() const { return response_.close; }

    // Files up to this size go out with their header in one send.
    static constexpr std::uint64_t small_file_limit = 32 * 1024;
    // Large files send at most this much in a turn: sent to several clients at once they go out
    // interleaved, and each client reads what was just sent while it is still in the caches.
    static constexpr std::uint64_t turn_limit = 512 * 1024;

private:
    void start(boost::system::error_code& ec);
    step send_head(int socket_fd, std::size_t& sent, boost::system::error_code& ec);
    step send_body(int socket_fd, std::size_t& sent, boost::system::error_code& ec);

    file_response response_;
    bool started_ = false;
    std::size_t head_sent_ = 0;
    std::uint64_t offset_ = 0; // of the file, once the head is out
};
