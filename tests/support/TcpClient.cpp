#include "TcpClient.h"

#include "SocketIo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

using namespace std::chrono;

TcpClient::TcpClient(int port, milliseconds timeout, int receiveBuffer) : timeout_(timeout) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    timeval tv{};
    // 1500 ms becomes tv_sec 1 and tv_usec 500000.
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed connect fd_ is -1: connected() is false, Send does nothing and the reads return
    // only pending_.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

TcpClient::~TcpClient() {
    if (fd_ >= 0)
        close(fd_);
}

void TcpClient::Send(const std::string& bytes) {
    // Bounded by the client's time-out in all.
    if (fd_ >= 0)
        ovcommon::SendAll(fd_, bytes.data(), bytes.size(), steady_clock::now() + timeout_);
}

void TcpClient::ShutdownSend() {
    if (fd_ >= 0)
        shutdown(fd_, SHUT_WR);
}

std::string TcpClient::ReadAll() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[65536];
    while (fd_ >= 0) {
        // The time-out bounds each recv, not the whole loop, so a peer that keeps sending can hold
        // ReadAll longer. A time-out and a close end it alike.
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string TcpClient::ReadAtLeast(size_t want) {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[65536];
    while (fd_ >= 0 && out.size() < want) {
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string TcpClient::ReadUntil(const std::string& text) {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[65536];
    while (fd_ >= 0 && out.find(text) == std::string::npos) {
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string TcpClient::ReadPaced(size_t chunk, milliseconds pause, size_t limit) {
    std::string out = std::move(pending_);
    pending_.clear();
    std::vector<char> buf(chunk);
    while (fd_ >= 0 && out.size() < limit) {
        size_t got = 0;
        // A whole chunk is read before each pause, and limit is checked only between chunks: chunk
        // 100 and limit 150 can return 200 bytes.
        while (got < chunk) {
            ssize_t n = recv(fd_, buf.data(), chunk - got, 0);
            if (n <= 0)
                return out;
            out.append(buf.data(), static_cast<size_t>(n));
            got += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(pause);
    }
    return out;
}

bool TcpClient::PeerClosed() {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void TcpClient::Reset() {
    if (fd_ < 0)
        return;
    // Linger on with a zero time makes close send a reset and drop unsent data.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
}

std::string HttpExchange(int port, const std::string& request) {
    TcpClient c(port);
    c.Send(request);
    return c.ReadAll();
}

bool WaitForTcpPort(int port, milliseconds limit) {
    auto deadline = steady_clock::now() + limit;
    for (;;) {
        // Each attempt is a fresh client with a 200 ms time-out, with 20 ms between attempts.
        TcpClient c(port, milliseconds(200));
        if (c.connected())
            return true;
        if (steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

} // namespace testsupport
