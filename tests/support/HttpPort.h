// The port the program listens on, as the tests reach it: the program's HTTP_PORT (NetIo.h),
// which the app's tests hold it against.
#pragma once

namespace testsupport {

constexpr int kHttpPort = 42341;

} // namespace testsupport
