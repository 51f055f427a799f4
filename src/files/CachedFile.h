// A file as the cache keeps it and the sender sends it: the open regular file, what identifies
// its version, a small file's bytes, and what the cache's user keeps with each version.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

// Files up to this size are kept in memory, and go out with their header in one send.
constexpr std::uint64_t small_file_limit = 32 * 1024;

// An open regular file: its descriptor, closed with it, and its size.
class static_file {
public:
    static_file() = default;
    ~static_file() { reset(); }
    static_file(static_file&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}
    static_file& operator=(static_file&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    // Takes over the descriptor of an open file of `size` bytes (or closes the one held).
    void reset(int fd = -1, std::uint64_t size = 0);
    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// What the cache's user keeps with a version of a file (the header lines that describe it, say):
// the user derives its own kind from this, and the files part never looks into it.
struct file_notes {
    virtual ~file_notes() = default;
};

// What tells one version of a file from another: the file itself (device and inode), its size
// and when it was last written. A file replaced, resized or written again is another version.
struct file_version {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    timespec modified{};

    static file_version of(struct stat const& st);
    bool operator==(file_version const& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
    bool operator!=(file_version const& o) const { return !(*this == o); }
};

// One version of a file as served: shared by the cache and the responses that send it; its
// descriptor is closed when the last of them lets it go.
struct cached_file {
    static_file file; // the open regular file and its size
    file_version version;
    std::string bytes; // the whole file, when it is small
    // What the cache's user keeps with this version, made once by its describe callback.
    std::shared_ptr<file_notes const> notes;
    bool has_bytes() const { return file.size() == bytes.size(); }
};
