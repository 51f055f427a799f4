// Sending and receiving whole byte ranges on a socket, with an optional deadline.
// A non-blocking socket waits for readiness with poll() until the deadline; a blocking one
// simply blocks. EINTR is retried. SIGPIPE is never raised.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace ovcommon {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Milliseconds left until the deadline (0 when passed), or -1 (no limit) without one.
inline int RemainingMs(Deadline deadline) {
    if (!deadline)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for `events` on fd. 1 ready, 0 the deadline passed, -1 error.
inline int WaitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, RemainingMs(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : n;
    }
}

enum class IoResult { Done, Closed, TimedOut, Failed };

// Moves all n bytes at p with `call(p, left)`, one send() or recv(): waits for `events` while
// the socket would block, and ends with `onNothing` when a call moves no byte.
template <typename Byte, typename Call>
inline IoResult MoveAll(int fd, Byte* p, size_t n, short events, IoResult onNothing,
                        Deadline deadline, Call call) {
    while (n > 0) {
        ssize_t k = call(p, n);
        if (k > 0) {
            p += k;
            n -= size_t(k);
        } else if (k == 0) {
            return onNothing;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int w = WaitFor(fd, events, deadline);
            if (w == 0)
                return IoResult::TimedOut;
            if (w < 0)
                return IoResult::Failed;
        } else {
            return IoResult::Failed;
        }
    }
    return IoResult::Done;
}

// Sends all n bytes.
inline IoResult SendAll(int fd, const void* data, size_t n, Deadline deadline = std::nullopt) {
    return MoveAll(fd, static_cast<const uint8_t*>(data), n, POLLOUT, IoResult::Failed, deadline,
                   [fd](const uint8_t* p, size_t left) { return send(fd, p, left, MSG_NOSIGNAL); });
}

// Receives exactly n bytes; Closed when the peer ends the stream first.
inline IoResult RecvAll(int fd, void* data, size_t n, Deadline deadline = std::nullopt) {
    return MoveAll(fd, static_cast<uint8_t*>(data), n, POLLIN, IoResult::Closed, deadline,
                   [fd](uint8_t* p, size_t left) { return recv(fd, p, left, 0); });
}

// The address of a Unix socket at path; false when the path does not fit.
inline bool UnixAddress(const std::string& path, sockaddr_un& sa) {
    sa = sockaddr_un{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(sa.sun_path))
        return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A Unix stream socket (close-on-exec) for path, whose address goes to sa; -1 when the path
// does not fit or there is no socket.
inline int UnixStreamSocket(const std::string& path, bool nonBlocking, sockaddr_un& sa) {
    if (!UnixAddress(path, sa))
        return -1;
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

// A stream socket listening at path (close-on-exec), or -1.
inline int ListenUnix(const std::string& path, int backlog, bool nonBlocking = false) {
    sockaddr_un sa;
    int fd = UnixStreamSocket(path, nonBlocking, sa);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A stream socket connected to the Unix socket at path (close-on-exec), or -1. A non-blocking
// one waits for the connection until the deadline.
inline int ConnectUnix(const std::string& path, bool nonBlocking = false,
                       Deadline deadline = std::nullopt) {
    sockaddr_un sa;
    int fd = UnixStreamSocket(path, nonBlocking, sa);
    if (fd < 0)
        return -1;
    int rc;
    do
        rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    while (rc != 0 && errno == EINTR && !nonBlocking);
    if (rc == 0)
        return fd;
    if (nonBlocking && (errno == EINPROGRESS || errno == EAGAIN) &&
        WaitFor(fd, POLLOUT, deadline) == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            return fd;
        errno = err;
    }
    int const saved = errno; // why it failed, for the caller
    close(fd);
    errno = saved;
    return -1;
}

} // namespace ovcommon
