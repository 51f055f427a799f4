/*
 * Closes a held descriptor before taking another, and builds a file version from stat.
 */
#include "CachedFile.h"

#include <unistd.h>

void static_file::reset(int fd, std::uint64_t size) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    size_ = size;
}

file_version file_version::of(struct stat const& st) {
    return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}
