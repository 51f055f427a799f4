#include "CachedFile.h"

#include <unistd.h>

void static_file::reset(int fd, std::uint64_t size) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    size_ = size;
}
