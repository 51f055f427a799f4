// What a static response needs of each file served, kept between requests and shared by the
// I/O threads: the open descriptor, the size, what identifies the file's version, a small
// file's bytes, and what the cache's user keeps with each version (the header lines that describe
// it, say, which the cache makes through a callback and never looks into). So a keep-alive
// request for a cached small file costs one receive and one send.
//
// Each entry is checked again by one stat at most once a second: a file replaced or deleted on
// disk is served anew, or refused, within about a second. Bounded in files (descriptors) and
// in bytes, the least recently used going first; emptied when its listener closes.
#pragma once

#include "CachedFile.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>

// A file and, when one lies beside it, its companion (NAME and the cache's companion suffix: a
// regular file), checked together.
struct cached_entry {
    std::shared_ptr<cached_file const> file;
    std::shared_ptr<cached_file const> companion;
};

class file_cache {
public:
    // Makes what is kept with a version of `path` (`companion`: of the companion beside it).
    using describer = std::function<std::shared_ptr<file_notes const>(
        cached_file const& file, std::string_view path, bool companion)>;

    // A small controller's share: 128 open files (a file and its companion count as two) and
    // 4 MiB of file bytes at most.
    static constexpr std::size_t default_files = 128;
    static constexpr std::size_t default_bytes = 4u << 20;
    // Files up to this size are kept in memory.
    static constexpr std::uint64_t small_file_limit = ::small_file_limit;

    // `companion_suffix`: the companion's name is the file's and this (none: no companion).
    explicit file_cache(describer describe = {}, std::string companion_suffix = {},
                        std::size_t max_files = default_files,
                        std::size_t max_bytes = default_bytes)
        : describe_(std::move(describe)), suffix_(std::move(companion_suffix)),
          max_files_(max_files), max_bytes_(max_bytes) {}
    file_cache(file_cache const&) = delete;
    file_cache& operator=(file_cache const&) = delete;

    enum class result { ok, not_found, folder, failed };
    // The regular file at `path` and its companion: from the cache when checked within the last
    // second, else checked or opened now (`not_found` too for a name longer than the file
    // system holds). Only regular files are opened: the type is looked at
    // before the open, and the open can neither wait nor take a terminal. `folder`: a folder is
    // there. On failure (and for a folder), `message` is the system's text.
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

    result open(std::string const& path, std::string const& described_as, bool companion,
                std::shared_ptr<cached_file const>& out, std::string& message) const;
    static bool still_current(std::string const& path, cached_file const* file);
    void put(std::string const& path, cached_entry const& files, std::int64_t now);
    void drop(std::string const& path, cached_file const* file);
    void erase(list::iterator it);
    static std::size_t size_of(cached_entry const& files);

    describer const describe_;
    std::string const suffix_;
    std::size_t const max_files_;
    std::size_t const max_bytes_;
    mutable std::mutex mutex_;
    list lru_;                                                   // the most recently used first
    std::unordered_map<std::string_view, list::iterator> index_; // into the entries' paths
    std::size_t bytes_ = 0;                                      // kept file bytes
    std::size_t open_files_ = 0;                                 // descriptors held
};
