// Keeping a TCP port taken, for tests of a program that finds its port busy.
#pragma once

namespace testsupport {

// Listens on a TCP port of every IPv4 address while it lives, so that nothing else can.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool holding() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace testsupport
