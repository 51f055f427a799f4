// Unix sockets in tests: waiting for a listener, leaving a stale socket file behind.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

// True once a Unix socket at path accepts connections (bounded wait).
bool WaitForUnixSocket(const std::string& path, std::chrono::milliseconds limit);

// Leaves a Unix socket file at path that nobody listens at; false when that fails.
bool MakeStaleUnixSocket(const std::string& path);

} // namespace testsupport
