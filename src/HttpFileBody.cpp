#include "HttpFileBody.h"

#include "HttpDate.h"
#include "HttpFileCache.h"
#include "SysIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

char const* status_line(file_response const& r) {
    if (r.not_modified)
        return r.version >= 11 ? "HTTP/1.1 304 Not Modified\r\n" : "HTTP/1.0 304 Not Modified\r\n";
    return r.version >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
}

constexpr char vary_line[] = "Vary: Accept-Encoding\r\n";

// The Connection field as Beast's keep_alive() leaves it on a new response.
char const* connection_line(unsigned version, bool keep_alive) {
    if (version >= 11)
        return keep_alive ? "" : "Connection: close\r\n";
    return keep_alive ? "Connection: keep-alive\r\n" : "";
}

// Before a large file: a send buffer of a turn's worth, instead of one the system lets grow to
// megabytes. The sends then stop when a turn is queued, and the rest of the file goes out as the
// client acknowledges it; with a large buffer the server's own thread pushes every byte through
// the network stack, the receiving side's work included on loopback, and needs about three
// times the CPU for a large file.
void limit_send_buffer(int socket_fd) {
    int const size = static_cast<int>(file_sender::send_buffer);
    ::setsockopt(socket_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

boost::system::error_code system_error(ssize_t n) {
    // n == 0: a file that shrank since it was opened can't keep the promised length.
    return {n < 0 ? errno : EIO, boost::system::generic_category()};
}

} // namespace

void static_file::reset(int fd, std::uint64_t size) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    size_ = size;
}

std::string file_response::head() const {
    return std::string(status_line(*this)) +
           (not_modified ? file->not_modified_fields : file->fields) + (vary ? vary_line : "") +
           connection_line(version, keep_alive);
}

file_sender::file_sender(file_response&& response) : response_(std::move(response)) {}

bool file_sender::done() const {
    return date_size_ > 0 && parts_left_ == 0 &&
           (!from_file_ || offset_ == response_.file->file.size());
}

file_sender::step file_sender::turn(int socket_fd, std::size_t& sent,
                                    boost::system::error_code& ec) {
    sent = 0;
    if (date_size_ == 0) {
        // The Date of the moment the response starts, kept with it while it goes out.
        auto const date = http_date_now();
        std::memcpy(date_, "Date: ", 6);
        std::memcpy(date_ + 6, date.data(), date.size());
        std::memcpy(date_ + 6 + date.size(), "\r\n\r\n", 4);
        date_size_ = 10 + date.size();
        from_file_ = response_.with_body && !response_.file->has_bytes();
        iovec all[parts_count];
        auto const n = parts(all);
        for (int i = 0; i < n; ++i)
            parts_left_ += all[i].iov_len;
    }
    if (parts_left_ > 0) {
        auto const s = send_parts(socket_fd, sent, ec);
        if (ec || s != step::done)
            return s;
    }
    return from_file_ ? send_body(socket_fd, sent, ec) : step::done;
}

// The header's parts and a small file's bytes, from where they are kept, in order.
int file_sender::parts(iovec* out) const {
    auto const& r = response_;
    auto const& file = *r.file;
    auto const& fields = r.not_modified ? file.not_modified_fields : file.fields;
    char const* status = status_line(r);
    char const* connection = connection_line(r.version, r.keep_alive);
    auto const text = [](char const* s) { return iovec{const_cast<char*>(s), std::strlen(s)}; };
    int n = 0;
    out[n++] = text(status);
    out[n++] = {const_cast<char*>(fields.data()), fields.size()};
    if (r.vary)
        out[n++] = text(vary_line);
    out[n++] = text(connection);
    out[n++] = {const_cast<char*>(date_), date_size_};
    if (r.with_body && !from_file_)
        out[n++] = {const_cast<char*>(file.bytes.data()), file.bytes.size()};
    return n;
}

// The header's parts and a small file's bytes in one send, what went out before skipped.
// Before a large file's bytes they are held back (MSG_MORE) to go out with them instead of in a
// small packet of their own.
file_sender::step file_sender::send_parts(int socket_fd, std::size_t& sent,
                                          boost::system::error_code& ec) {
    iovec all[parts_count];
    auto const n = parts(all);
    std::size_t total = 0;
    for (int i = 0; i < n; ++i)
        total += all[i].iov_len;
    std::size_t skip = total - parts_left_;
    int first = 0;
    while (first < n && skip >= all[first].iov_len && skip > 0) {
        skip -= all[first].iov_len;
        ++first;
    }
    all[first].iov_base = static_cast<char*>(all[first].iov_base) + skip;
    all[first].iov_len -= skip;

    if (from_file_ && parts_left_ == total)
        limit_send_buffer(socket_fd);
    ssize_t sent_now = send_gathered(socket_fd, all + first, n - first, from_file_);
    if (sent_now < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return step::blocked;
        ec = system_error(sent_now);
        return step::done;
    }
    parts_left_ -= static_cast<std::size_t>(sent_now);
    sent += static_cast<std::size_t>(sent_now);
    return parts_left_ > 0 ? step::blocked : step::done;
}

// The rest of a large file, straight from the file.
file_sender::step file_sender::send_body(int socket_fd, std::size_t& sent,
                                         boost::system::error_code& ec) {
    auto const& file = response_.file->file;
    auto const size = file.size();
    std::uint64_t turn = 0;
    while (offset_ < size) {
        if (turn >= turn_limit)
            return step::yield;
        auto const want = static_cast<std::size_t>(std::min(size - offset_, turn_limit - turn));
        ssize_t n = send_file(socket_fd, file.native_handle(), offset_, want);
        if (n > 0) {
            turn += static_cast<std::uint64_t>(n);
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return step::blocked;
        ec = system_error(n);
        return step::done;
    }
    return step::done;
}
