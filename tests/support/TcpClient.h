// Talking TCP to the program from tests: a loopback client, one HTTP exchange, waiting for a port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// A blocking loopback TCP client with a receive time-out, for talking HTTP by hand.
class TcpClient {
public:
    // receiveBuffer: the socket's receive buffer in bytes (0: the system's default), e.g. a
    // small one for a client that reads slowly.
    explicit TcpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       int receiveBuffer = 0);
    ~TcpClient();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Send(const std::string& bytes);
    void ShutdownSend();
    // Reads until the peer closes the connection or the time-out passes.
    std::string ReadAll();
    // Reads until `n` bytes have arrived, the peer closes, or the time-out passes.
    std::string ReadAtLeast(size_t n);
    // Reads until the text has arrived, the peer closes, or the time-out passes.
    std::string ReadUntil(const std::string& text);
    // Reads until the peer closes, at most `chunk` bytes every `pause`, like a client on a
    // slow link; stops early after `limit` bytes.
    std::string ReadPaced(size_t chunk, std::chrono::milliseconds pause, size_t limit = SIZE_MAX);
    // True when the peer has closed (reads end of stream within the time-out).
    bool PeerClosed();
    // Resets the connection (closes it at once, unread bytes and all): a client that gives up.
    void Reset();

private:
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    std::string pending_;
};

// Sends one HTTP request on a fresh connection and returns everything until the server closes.
std::string HttpExchange(int port, const std::string& request);

// True once something accepts TCP connections on 127.0.0.1:port (bounded wait).
bool WaitForTcpPort(int port, std::chrono::milliseconds limit);

} // namespace testsupport
