#include "HttpFileCache.h"

#include "HttpDate.h"
#include "HttpRefusal.h"
#include "HttpUtil.h"

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace beast = boost::beast;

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

// The entity-tag and the fields of a file's responses.
void describe(cached_file& file, beast::string_view type, bool compressed) {
    char etag[80];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx.%lx\"",
                  static_cast<unsigned long long>(file.inode),
                  static_cast<unsigned long long>(file.file.size()),
                  static_cast<unsigned long long>(file.modified.tv_sec),
                  static_cast<unsigned long>(file.modified.tv_nsec));
    file.etag = etag;
    std::string const server = std::string("Server: ") + server_name + "\r\n";
    std::string const validators = "Last-Modified: " + format_http_date(file.modified.tv_sec) +
                                   "\r\nETag: " + file.etag + "\r\n";
    file.fields = server + "Content-Type: " + std::string(type) + "\r\n" +
                  (compressed ? "Content-Encoding: gzip\r\n" : "") +
                  "Content-Length: " + std::to_string(file.file.size()) + "\r\n" + validators;
    file.not_modified_fields = server + validators;
}

// A gzip copy counts only when it is at least as new as its file: one left over from an older
// version of the file would show that version to every client that accepts gzip.
bool as_new_as(timespec const& copy, timespec const& file) {
    return copy.tv_sec != file.tv_sec ? copy.tv_sec > file.tv_sec : copy.tv_nsec >= file.tv_nsec;
}

file_cache::result failure(int error, std::string& message) {
    boost::system::error_code ec(error, boost::system::generic_category());
    if (ec == boost::system::errc::no_such_file_or_directory)
        return file_cache::result::not_found;
    message = ec.message();
    return file_cache::result::failed;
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
    auto const gzip_path = path + ".gz";
    if (held.file && still_current(path, held.file.get()) &&
        still_current(gzip_path, held.gzip.get(), held.file.get())) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto const it = index_.find(path);
        if (it != index_.end() && it->second->files.file == held.file)
            it->second->checked = now;
        out = std::move(held);
        return result::ok;
    }
    if (held.file)
        drop(path, held.file.get());
    auto const type = mime_type(path);
    auto const opened = open(path, type, false, out.file, message);
    if (opened != result::ok)
        return opened;
    // A copy that can't be opened as a regular file, or is older than the file, is no copy: the
    // file is served as it is.
    std::string ignored;
    if (open(gzip_path, type, true, out.gzip, ignored) != result::ok ||
        !as_new_as(out.gzip->modified, out.file->modified))
        out.gzip.reset();
    put(path, out, now);
    return result::ok;
}

// Whether the file at `path` is still the version `file` describes. For a gzip copy (`of` its
// file): with no `file`, whether there is still no copy that counts.
bool file_cache::still_current(std::string const& path, cached_file const* file,
                               cached_file const* of) {
    struct stat st {};
    bool const there = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (file == nullptr)
        return !there || (of != nullptr && !as_new_as(st.st_mtim, of->modified));
    return there && same_version(st, *file);
}

// Opens the file and reads what a response needs of it. Only regular files: the type is looked
// at before the open, so that nothing else is ever opened (opening a device can have effects of
// its own: a watchdog, a serial line), and the open can't wait or take a terminal
// (O_NONBLOCK, O_NOCTTY: for a regular file they change nothing). A name that changed between
// the look and the open is looked at again through the descriptor.
file_cache::result file_cache::open(std::string const& path, beast::string_view type,
                                    bool compressed, std::shared_ptr<cached_file const>& out,
                                    std::string& message) {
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
    file->device = st.st_dev;
    file->inode = st.st_ino;
    file->modified = st.st_mtim;
    if (size <= small_file_limit)
        read_small(*file);
    describe(*file, type, compressed);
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
    open_files_ += files.gzip ? 2 : 1; // a file and its copy: two descriptors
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
    open_files_ -= it->files.gzip ? 2 : 1;
    index_.erase(it->path);
    lru_.erase(it);
}

std::size_t file_cache::size_of(cached_entry const& files) {
    return files.file->bytes.size() + (files.gzip ? files.gzip->bytes.size() : 0);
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
