// Fuzzed bytes as a client's side of a TLS connection: handshake records, records after it, or
// anything else, fed to a server's tls_stream over a socket pair, in pieces the input chooses.
// The server's end must never crash, leak or leave an error in the thread's OpenSSL queue (which
// the next connection's calls would read as their own); once the bytes are out, the stream ends.
// Input: byte 0 chooses the largest piece (1 to 256 bytes); the rest is what the client sends.
#include "FuzzCheck.h"
#include "HttpTlsContext.h"
#include "HttpTlsStream.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::shared_ptr<tls_context const> g_context;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string const dir = fuzzsupport::MakeScratchDir("tls");
    auto opened = tls_context::open(dir + "/cert.pem", dir + "/key.pem", {"localhost"});
    FUZZ_CHECK(opened.context, "no TLS context: %s", opened.error.c_str());
    g_context = opened.context;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1)
        return 0;
    size_t const piece = 1 + data[0];
    data += 1;
    size -= 1;
    if (size > 1 << 16)
        return 0;
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    {
        tls_stream server(g_context->native(), fds[0]);
        bool handshaken = false;
        size_t sent = 0;
        char sink[4096];
        for (int round = 0; round < 2 * int(size / piece) + 8; ++round) {
            // The client's next piece, and what the server sent back drained.
            if (sent < size) {
                ssize_t const n = write(fds[1], data + sent, std::min(piece, size - sent));
                if (n > 0)
                    sent += size_t(n);
            } else {
                shutdown(fds[1], SHUT_WR);
            }
            while (read(fds[1], sink, sizeof sink) > 0) {
            }
            boost::system::error_code ec;
            if (!handshaken) {
                auto const w = server.handshake(ec);
                handshaken = !ec && w == tls_stream::want::nothing;
            } else {
                tls_stream::want w;
                while (server.read(sink, sizeof sink, w, ec) > 0) {
                }
                if (!ec) {
                    iovec reply{const_cast<char*>("HTTP/1.1 200 OK\r\n\r\n"), 19};
                    server.gather(&reply, 1, false);
                }
            }
            FUZZ_CHECK(ERR_peek_error() == 0, "an error left in the thread's queue");
            if (ec)
                break;
        }
        server.shutdown();
        FUZZ_CHECK(ERR_peek_error() == 0, "an error left in the thread's queue by the shutdown");
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
