// The rules files of a document root ("_redirects" and "_headers"), read when the site is made
// and again when either changes: looked at by one stat each, at most once a second, like the
// file cache's files. What a file holds beyond its bound, and every line that can't be read, is
// told once on standard error with the file's name.
#pragma once

#include "CachedFile.h"
#include "HttpSiteRules.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class site_rules_files {
public:
    explicit site_rules_files(std::string root);
    site_rules_files(site_rules_files const&) = delete;
    site_rules_files& operator=(site_rules_files const&) = delete;

    // The rules as the files held when last looked at; none without either file.
    std::shared_ptr<site_rules const> current();

private:
    // The version of the file at `path`; none without a file.
    using version = std::optional<file_version>;
    static version look(std::string const& path);
    void read_again(bool redirects, bool headers);

    std::string const redirects_path_;
    std::string const headers_path_;
    std::mutex mutex_;
    std::atomic<std::int64_t> checked_; // the second of the last look
    std::atomic<bool> has_rules_{false};
    version redirects_, headers_;
    site_rules read_; // as the files were read last
    std::shared_ptr<site_rules const> rules_;
};
