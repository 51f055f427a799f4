#include "HttpFileBody.h"

#include "HttpDate.h"
#include "SysIo.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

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

bool file_sender::done() const {
    return started_ && head_sent_ == response_.head.size() && offset_ == response_.file.size();
}

// The header gets its Date and its end; a small file's bytes follow it in the same buffer.
void file_sender::start(boost::system::error_code& ec) {
    started_ = true;
    auto& head = response_.head;
    auto const size = response_.file.size();
    auto const body = size <= small_file_limit ? static_cast<std::size_t>(size) : 0;
    head.reserve(head.size() + 10 + http_date_size + body);
    head.append("Date: ").append(http_date_now().data(), http_date_size).append("\r\n\r\n");
    if (body == 0)
        return;
    auto const at = head.size();
    head.resize(at + body);
    while (offset_ < size) {
        ssize_t n = ::pread(response_.file.native_handle(), &head[at + offset_], size - offset_,
                            static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ec = system_error(n);
            return;
        }
        offset_ += static_cast<std::uint64_t>(n);
    }
}

file_sender::step file_sender::turn(int socket_fd, std::size_t& sent,
                                    boost::system::error_code& ec) {
    sent = 0;
    if (!started_) {
        start(ec);
        if (ec)
            return step::done;
    }
    if (head_sent_ < response_.head.size()) {
        auto const s = send_head(socket_fd, sent, ec);
        if (ec || s != step::done)
            return s;
    }
    return send_body(socket_fd, sent, ec);
}

// The header (with a small file). Before a large file's bytes it is held back (MSG_MORE) to go
// out with them instead of in a small packet of its own.
file_sender::step file_sender::send_head(int socket_fd, std::size_t& sent,
                                         boost::system::error_code& ec) {
    auto const& head = response_.head;
    auto const data = head.data() + head_sent_;
    auto const size = head.size() - head_sent_;
    ssize_t n = offset_ < response_.file.size() ? send_more(socket_fd, data, size)
                                                : send_last(socket_fd, data, size);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return step::blocked;
        ec = system_error(n);
        return step::done;
    }
    head_sent_ += static_cast<std::size_t>(n);
    sent += static_cast<std::size_t>(n);
    return head_sent_ < head.size() ? step::blocked : step::done;
}

// The rest of a large file, straight from the file.
file_sender::step file_sender::send_body(int socket_fd, std::size_t& sent,
                                         boost::system::error_code& ec) {
    auto const size = response_.file.size();
    std::uint64_t turn = 0;
    while (offset_ < size) {
        if (turn >= turn_limit)
            return step::yield;
        auto const want = static_cast<std::size_t>(std::min(size - offset_, turn_limit - turn));
        ssize_t n = send_file(socket_fd, response_.file.native_handle(), offset_, want);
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
