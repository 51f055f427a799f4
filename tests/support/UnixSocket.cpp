/*
 * Polls a Unix socket path by connecting every 20 ms until a connection succeeds or the limit runs
 * out. It also leaves a socket file with no listener by listening and then closing without
 * unlinking.
 */
#include "UnixSocket.h"

#include "SocketIo.h"

#include <thread>
#include <unistd.h>

namespace testsupport {

using namespace std::chrono;

bool WaitForUnixSocket(const std::string& path, milliseconds limit) {
    auto deadline = steady_clock::now() + limit;
    for (;;) {
        int fd = ovcommon::ConnectUnix(path);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        // Checked only after an attempt, so even a zero limit tries to connect once.
        if (steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

bool MakeStaleUnixSocket(const std::string& path) {
    int fd = ovcommon::ListenUnix(path, 1);
    if (fd < 0)
        return false;
    close(fd); // the file stays behind
    return true;
}

} // namespace testsupport
