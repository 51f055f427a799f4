#include "FileSender.h"

#include "SysIo.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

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

ssize_t socket_sink::gather(const iovec* parts, int count, bool more) {
    return send_gathered(fd_, parts, count, more);
}

ssize_t socket_sink::from_file(int file_fd, std::uint64_t& offset, std::size_t count) {
    return send_file(fd_, file_fd, offset, count);
}

void socket_sink::before_large_file() {
    limit_send_buffer(fd_);
}

file_sender::file_sender(cached_file const& file, bool with_body, std::uint64_t first,
                         std::uint64_t length)
    : file_(&file), with_body_(with_body), offset_(first),
      end_(length == to_end ? file.file.size() : first + length) {}

void file_sender::head(std::string_view const* pieces, int count) {
    pieces_ = std::min(count, max_pieces);
    std::copy(pieces, pieces + pieces_, head_);
    from_file_ = with_body_ && !file_->has_bytes();
    iovec all[max_pieces + 1];
    auto const n = parts(all);
    for (int i = 0; i < n; ++i)
        parts_left_ += all[i].iov_len;
}

bool file_sender::done() const {
    return has_head() && parts_left_ == 0 && (!from_file_ || offset_ == end_);
}

file_sender::step file_sender::turn(byte_sink& sink, std::size_t& sent,
                                    boost::system::error_code& ec) {
    sent = 0;
    if (parts_left_ > 0) {
        auto const s = send_parts(sink, sent, ec);
        if (ec || s != step::done)
            return s;
    }
    return from_file_ ? send_body(sink, sent, ec) : step::done;
}

// The pieces and a small file's bytes, from where they are kept, in order.
int file_sender::parts(iovec* out) const {
    int n = 0;
    for (int i = 0; i < pieces_; ++i)
        out[n++] = {const_cast<char*>(head_[i].data()), head_[i].size()};
    if (with_body_ && !from_file_)
        out[n++] = {const_cast<char*>(file_->bytes.data()) + offset_,
                    static_cast<std::size_t>(end_ - offset_)};
    return n;
}

// The pieces and a small file's bytes in one send, what went out before skipped. Before a large
// file's bytes they are held back (MSG_MORE) to go out with them instead of in a small packet of
// their own.
file_sender::step file_sender::send_parts(byte_sink& sink, std::size_t& sent,
                                          boost::system::error_code& ec) {
    iovec all[max_pieces + 1];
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
        sink.before_large_file();
    ssize_t sent_now = sink.gather(all + first, n - first, from_file_);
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

// The rest of a large file's body, straight from the file.
file_sender::step file_sender::send_body(byte_sink& sink, std::size_t& sent,
                                         boost::system::error_code& ec) {
    auto const& file = file_->file;
    std::uint64_t turn = 0;
    while (offset_ < end_) {
        if (turn >= turn_limit)
            return step::yield;
        auto const want = static_cast<std::size_t>(std::min(end_ - offset_, turn_limit - turn));
        ssize_t n = sink.from_file(file.native_handle(), offset_, want);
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
