#include "HttpFileCache.h"

#include "HttpRefusal.h"
#include "HttpUtil.h"

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Seconds on the steady clock: the unit of "checked within the last second".
std::int64_t this_second() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool same_version(struct stat const& st, cached_file const& file) {
    return S_ISREG(st.st_mode) && st.st_dev == file.device && st.st_ino == file.inode &&
           static_cast<std::uint64_t>(st.st_size) == file.file.size() &&
           st.st_mtim.tv_sec == file.modified.tv_sec && st.st_mtim.tv_nsec == file.modified.tv_nsec;
}

file_cache::result failure(int error, std::string& message) {
    boost::system::error_code ec(error, boost::system::generic_category());
    if (ec == boost::system::errc::no_such_file_or_directory)
        return file_cache::result::not_found;
    message = ec.message();
    return file_cache::result::failed;
}

} // namespace

file_cache::result file_cache::get(std::string const& path, std::shared_ptr<cached_file const>& out,
                                   std::string& message) {
    auto const now = this_second();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto const it = index_.find(path);
        if (it != index_.end()) {
            auto const e = it->second;
            lru_.splice(lru_.begin(), lru_, e);
            out = e->file;
            if (e->checked == now)
                return result::ok;
        }
    }
    // No system call under the lock: two threads may check one file at once, the later one's
    // result stays.
    if (out && still_current(path, *out)) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto const it = index_.find(path);
        if (it != index_.end() && it->second->file == out)
            it->second->checked = now;
        return result::ok;
    }
    if (out)
        drop(path, out.get());
    auto const opened = open(path, out, message);
    if (opened == result::ok)
        put(path, out, now);
    return opened;
}

bool file_cache::still_current(std::string const& path, cached_file const& file) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && same_version(st, file);
}

// Opens the file and reads what a response needs of it. Only regular files: O_NONBLOCK, so that
// opening a FIFO does not wait for a writer; for a regular file the flag changes nothing.
file_cache::result file_cache::open(std::string const& path,
                                    std::shared_ptr<cached_file const>& out, std::string& message) {
    out.reset();
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failure(errno, message);
    auto file = std::make_shared<cached_file>();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        return failure(error, message);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode))
            return failure(EISDIR, message);
        message = "Not a regular file";
        return result::failed;
    }
    auto const size = static_cast<std::uint64_t>(st.st_size);
    file->file.reset(fd, size);
    file->device = st.st_dev;
    file->inode = st.st_ino;
    file->modified = st.st_mtim;
    if (size <= small_file_limit) {
        file->bytes.resize(static_cast<std::size_t>(size));
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd, &file->bytes[got], size - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Shorter than its size said a moment ago: changing now; sent from the file,
                // which fails the response rather than send a wrong length.
                file->bytes.clear();
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    auto const type = mime_type(path);
    auto const length = std::to_string(size);
    file->fields.reserve(64 + type.size());
    file->fields.append("Server: ").append(server_name).append("\r\nContent-Type: ");
    file->fields.append(type.data(), type.size()).append("\r\nContent-Length: ");
    file->fields.append(length).append("\r\n");
    out = std::move(file);
    return result::ok;
}

void file_cache::put(std::string const& path, std::shared_ptr<cached_file const> const& file,
                     std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto const it = index_.find(path);
    if (it != index_.end())
        erase(it->second);
    lru_.push_front(entry{path, file, now});
    index_.emplace(lru_.front().path, lru_.begin());
    bytes_ += file->bytes.size();
    while (!lru_.empty() && (lru_.size() > max_files_ || bytes_ > max_bytes_))
        erase(std::prev(lru_.end()));
}

// Drops the entry of `path` if it still holds `file`.
void file_cache::drop(std::string const& path, cached_file const* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto const it = index_.find(path);
    if (it != index_.end() && it->second->file.get() == file)
        erase(it->second);
}

// Under mutex_.
void file_cache::erase(list::iterator it) {
    bytes_ -= it->file->bytes.size();
    index_.erase(it->path);
    lru_.erase(it);
}

void file_cache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    lru_.clear();
    bytes_ = 0;
}

std::size_t file_cache::files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lru_.size();
}

std::size_t file_cache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}
