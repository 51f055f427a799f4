/*
 * Sends bytes on a non-blocking stream socket in one of three ways, chosen when this is compiled:
 * Linux sendfile, FreeBSD sendfile, or a pread into a stack buffer followed by send. Every variant
 * retries a call that a signal interrupted and returns the bytes sent, 0 at the end of the file,
 * or -1 with errno left as the failing call set it. send_file advances the caller's offset only by
 * bytes that actually went out, so the next call resumes exactly there. send_file_method names the
 * variant that was compiled in.
 */
#include "SysIo.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#if !defined(VELMORA_PORTABLE_IO) && defined(__linux__)
#include <sys/sendfile.h>
// These two macros decide which send_file body below is built; defining VELMORA_PORTABLE_IO skips
// both and leaves the pread and send fallback.
#define VELMORA_SENDFILE_LINUX 1
#elif !defined(VELMORA_PORTABLE_IO) && defined(__FreeBSD__)
#include <sys/types.h>
#include <sys/uio.h>
#define VELMORA_SENDFILE_FREEBSD 1
#endif

// MSG_MORE (Linux) holds the bytes back for what follows, as TCP_CORK would for one call.
#if !defined(VELMORA_PORTABLE_IO) && defined(MSG_MORE)
constexpr int SEND_MORE_FLAG = MSG_MORE;
#else
// Where the flag is missing, or the portable build is chosen, `more` is still accepted but has no
// effect.
constexpr int SEND_MORE_FLAG = 0;
#endif

ssize_t send_gathered(int socket_fd, const struct iovec* parts, int count, bool more) {
    msghdr message{};
    // sendmsg only reads the parts; the cast is needed only because msghdr's field is not const.
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = count;
    ssize_t n;
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; EAGAIN and other errors go
    // back to the caller.
    do
        n = ::sendmsg(socket_fd, &message, MSG_NOSIGNAL | (more ? SEND_MORE_FLAG : 0));
    while (n < 0 && errno == EINTR);
    return n;
}

#if !defined(VELMORA_PORTABLE_IO) && defined(__GLIBC__)
#include <malloc.h>
#endif

void release_free_heap() {
#if !defined(VELMORA_PORTABLE_IO) && defined(__GLIBC__)
    // With a pad of 0, malloc_trim keeps nothing spare at the top of the heap; on other C
    // libraries this function does nothing.
    malloc_trim(0);
#endif
}

#if defined(VELMORA_SENDFILE_LINUX)

ssize_t send_file(int socket_fd, int file_fd, std::uint64_t& offset, std::size_t count) {
    // sendfile advances this local copy; it is written back only when bytes went out.
    off_t off = static_cast<off_t>(offset);
    ssize_t n;
    do
        n = ::sendfile(socket_fd, file_fd, &off, count);
    while (n < 0 && errno == EINTR);
    if (n > 0)
        offset = static_cast<std::uint64_t>(off);
    return n;
}

const char* send_file_method() {
    return "sendfile (Linux)";
}

#elif defined(VELMORA_SENDFILE_FREEBSD)

ssize_t send_file(int socket_fd, int file_fd, std::uint64_t& offset, std::size_t count) {
    off_t sent = 0;
    int rc;
    // FreeBSD takes the file before the socket. The loop retries on EINTR only while nothing was
    // sent, so bytes that did go out are never sent twice.
    do
        rc = ::sendfile(file_fd, socket_fd, static_cast<off_t>(offset), count, nullptr, &sent, 0);
    while (rc < 0 && errno == EINTR && sent == 0);
    // A partial send reports EAGAIN together with the bytes that did go out.
    if (sent > 0) {
        offset += static_cast<std::uint64_t>(sent);
        return sent;
    }
    // Nothing sent: -1 keeps sendfile's errno, 0 means the end of the file.
    return rc < 0 ? -1 : 0;
}

const char* send_file_method() {
    return "sendfile (FreeBSD)";
}

#else

// Reads a chunk and sends what the socket takes; what it doesn't take is read again next time.
ssize_t send_file(int socket_fd, int file_fd, std::uint64_t& offset, std::size_t count) {
    // Each call is bounded by this 64 KiB buffer; for example, a count of 200000 reads 65536
    // bytes.
    char chunk[64 * 1024];
    std::size_t want = count < sizeof chunk ? count : sizeof chunk;
    ssize_t got;
    do
        got = ::pread(file_fd, chunk, want, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return got;
    ssize_t sent;
    do
        sent = ::send(socket_fd, chunk, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // If 65536 bytes were read and the socket took 10000, the offset advances 10000 and the other
    // 55536 are read again on the next call.
    if (sent > 0)
        offset += static_cast<std::uint64_t>(sent);
    return sent;
}

const char* send_file_method() {
    return "pread and send (portable)";
}

#endif
