#include "FileCache.h"

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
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
    return S_ISREG(st.st_mode) && file_version::of(st) == file.version;
}

// A small file's bytes, kept. A file shorter than its size said a moment ago is changing now:
// it is sent from the file, which fails the response rather than send a wrong length.
void read_small(cached_file& file) {
    auto const size = file.file.size();
    file.bytes.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(file.file.native_handle(), &file.bytes[got], size - got,
                            static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            file.bytes.clear();
            return;
        }
        got += static_cast<std::size_t>(n);
    }
}

file_cache::result failure(int error, std::string& message) {
    boost::system::error_code ec(error, boost::system::generic_category());
    // A name longer than the file system holds names no file either.
    if (ec == boost::system::errc::no_such_file_or_directory ||
        ec == boost::system::errc::filename_too_long)
        return file_cache::result::not_found;
    message = ec.message();
    return ec == boost::system::errc::is_a_directory ? file_cache::result::folder
                                                     : file_cache::result::failed;
}

} // namespace

file_cache::result file_cache::get(std::string const& path, cached_entry& out,
                                   std::string& message) {
    auto const now = this_second();
    cached_entry held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto const it = index_.find(path);
        if (it != index_.end()) {
            auto const e = it->second;
            lru_.splice(lru_.begin(), lru_, e);
            held = e->files;
            if (e->checked == now) {
                out = std::move(held);
                return result::ok;
            }
        }
    }
    // No system call under the lock: two threads may check one file at once, the later one's
    // result stays.
    auto const companion_path = path + suffix_;
    if (held.file && still_current(path, held.file.get()) &&
        (suffix_.empty() || still_current(companion_path, held.companion.get()))) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto const it = index_.find(path);
        if (it != index_.end() && it->second->files.file == held.file)
            it->second->checked = now;
        out = std::move(held);
        return result::ok;
    }
    if (held.file)
        drop(path, held.file.get());
    auto const opened = open(path, path, false, out.file, message);
    if (opened != result::ok)
        return opened;
    // A companion that can't be opened as a regular file is none.
    std::string ignored;
    if (!suffix_.empty() && open(companion_path, path, true, out.companion, ignored) != result::ok)
        out.companion.reset();
    put(path, out, now);
    return result::ok;
}

// Whether the file at `path` is still the version `file` describes; with no `file`, whether
// there is still no regular file there.
bool file_cache::still_current(std::string const& path, cached_file const* file) {
    struct stat st {};
    bool const there = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return file == nullptr ? !there : there && same_version(st, *file);
}

// Opens the file and reads what a response needs of it. Only regular files: the type is looked
// at before the open, so that nothing else is ever opened (opening a device can have effects of
// its own: a watchdog, a serial line), and the open can't wait or take a terminal
// (O_NONBLOCK, O_NOCTTY: for a regular file they change nothing). A name that changed between
// the look and the open is looked at again through the descriptor.
file_cache::result file_cache::open(std::string const& path, std::string const& described_as,
                                    bool companion, std::shared_ptr<cached_file const>& out,
                                    std::string& message) const {
    out.reset();
    auto const not_regular = [&message](struct stat const& st) {
        if (S_ISDIR(st.st_mode))
            return failure(EISDIR, message);
        message = "Not a regular file";
        return result::failed;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return failure(errno, message);
    if (!S_ISREG(st.st_mode))
        return not_regular(st);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failure(errno, message);
    auto file = std::make_shared<cached_file>();
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        return failure(error, message);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_regular(st);
    }
    auto const size = static_cast<std::uint64_t>(st.st_size);
    file->file.reset(fd, size);
    file->version = file_version::of(st);
    if (size <= small_file_limit)
        read_small(*file);
    if (describe_)
        file->notes = describe_(*file, described_as, companion);
    out = std::move(file);
    return result::ok;
}

void file_cache::put(std::string const& path, cached_entry const& files, std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto const it = index_.find(path);
    if (it != index_.end())
        erase(it->second);
    lru_.push_front(entry{path, files, now});
    index_.emplace(lru_.front().path, lru_.begin());
    bytes_ += size_of(files);
    open_files_ += files.companion ? 2 : 1; // a file and its companion: two descriptors
    while (!lru_.empty() && (open_files_ > max_files_ || bytes_ > max_bytes_))
        erase(std::prev(lru_.end()));
}

// Drops the entry of `path` if it still holds `file`.
void file_cache::drop(std::string const& path, cached_file const* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto const it = index_.find(path);
    if (it != index_.end() && it->second->files.file.get() == file)
        erase(it->second);
}

// Under mutex_.
void file_cache::erase(list::iterator it) {
    bytes_ -= size_of(it->files);
    open_files_ -= it->files.companion ? 2 : 1;
    index_.erase(it->path);
    lru_.erase(it);
}

std::size_t file_cache::size_of(cached_entry const& files) {
    return files.file->bytes.size() + (files.companion ? files.companion->bytes.size() : 0);
}

void file_cache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    lru_.clear();
    bytes_ = open_files_ = 0;
}

std::size_t file_cache::files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_files_;
}

std::size_t file_cache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}
