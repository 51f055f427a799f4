// What a static response needs of each file served, kept between requests and shared by the
// I/O threads: the open descriptor, the size, what identifies the file's version, a small
// file's bytes and the header fields that describe it. So a keep-alive request for a cached
// small file costs one receive and one send.
//
// Each entry is checked again by one stat at most once a second: a file replaced or deleted on
// disk is served anew, or refused, within about a second. Bounded in files (descriptors) and
// in bytes, the least recently used going first; emptied when its listener closes.
#pragma once

#include "HttpFileBody.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <sys/types.h>
#include <unordered_map>

// One file as served: shared by the cache and the responses that send it; its descriptor is
// closed when the last of them lets it go.
struct cached_file {
    static_file file; // the open regular file and its size
    dev_t device = 0; // what identifies this version of the file
    ino_t inode = 0;
    timespec modified{};
    std::string bytes; // the whole file, when it is small
    std::string etag;  // a strong entity-tag of this version, with its quotes
    // The fields of a 200 response, each line with its CRLF: "Server", "Content-Type",
    // ("Content-Encoding"), "Content-Length", "Last-Modified", "ETag"; and of a 304: "Server",
    // "Last-Modified", "ETag".
    std::string fields;
    std::string not_modified_fields;
    bool has_bytes() const { return file.size() == bytes.size(); }
};

// A file and, when one lies beside it, its gzip-compressed copy ("NAME.gz", a regular file at
// least as new as the file), which answers clients that accept gzip: the same type, its own
// length and validators.
struct cached_entry {
    std::shared_ptr<cached_file const> file;
    std::shared_ptr<cached_file const> gzip;
};

class file_cache {
public:
    // A small controller's share: 128 open files (a file and its gzip copy count as two) and 4 MiB
    // of file bytes at most.
    static constexpr std::size_t default_files = 128;
    static constexpr std::size_t default_bytes = 4u << 20;
    // Files up to this size are kept in memory.
    static constexpr std::uint64_t small_file_limit = file_sender::small_file_limit;

    explicit file_cache(std::size_t max_files = default_files,
                        std::size_t max_bytes = default_bytes)
        : max_files_(max_files), max_bytes_(max_bytes) {}
    file_cache(file_cache const&) = delete;
    file_cache& operator=(file_cache const&) = delete;

    enum class result { ok, not_found, failed };
    // The regular file at `path` (opened without blocking, never a FIFO or a folder) and its
    // gzip copy: from the cache when checked within the last second, else checked or opened now.
    // On failure, `message` is the system's text for the 500 response.
    result get(std::string const& path, cached_entry& out, std::string& message);

    // Drops every entry (responses in flight keep theirs).
    void clear();

    // The descriptors and the file bytes the cache holds now.
    std::size_t files() const;
    std::size_t bytes() const;

private:
    struct entry {
        std::string path;
        cached_entry files;
        std::int64_t checked; // the second of the last check
    };
    using list = std::list<entry>;

    static result open(std::string const& path, boost::beast::string_view type, bool compressed,
                       std::shared_ptr<cached_file const>& out, std::string& message);
    static bool still_current(std::string const& path, cached_file const* file,
                              cached_file const* of = nullptr);
    void put(std::string const& path, cached_entry const& files, std::int64_t now);
    void drop(std::string const& path, cached_file const* file);
    void erase(list::iterator it);
    static std::size_t size_of(cached_entry const& files);

    std::size_t const max_files_;
    std::size_t const max_bytes_;
    mutable std::mutex mutex_;
    list lru_;                                                   // the most recently used first
    std::unordered_map<std::string_view, list::iterator> index_; // into the entries' paths
    std::size_t bytes_ = 0;                                      // kept file bytes
    std::size_t open_files_ = 0;                                 // descriptors held
};
