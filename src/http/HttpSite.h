// What a listener serves: the document root, the host names it answers to, the cache of the
// files served and the rules shipped with them, the command channel (its prefix, the type of its
// replies and who carries its commands out), the time limits of its connections and the access log
// (none: no log). Made once per server start, shared by the listener and every session; only the
// cache and the rules change, and each locks for itself. A site may be replaced once (the
// registry's root found after a late link): connections move to its replacement between requests.
#pragma once

#include "FileCache.h"
#include "HttpAccessLog.h"
#include "HttpAllowedHosts.h"
#include "HttpCommand.h"
#include "HttpFileResponse.h"
#include "HttpSiteRulesFiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

// The time limits of a connection.
struct http_limits {
    using duration = std::chrono::steady_clock::duration;
    // Waiting for a request and reading it: from the start of the wait.
    duration read = std::chrono::seconds(30);
    // Writing: without progress.
    duration write = std::chrono::seconds(30);
    // After the last response the client's data is read and dropped until it closes: this long
    // without data, this long in all at most.
    duration linger_idle = std::chrono::seconds(5);
    duration linger_total = std::chrono::seconds(30);
    // How long a connection that sends requests back to back waits for the next one with a
    // receive buffer (within the read limit) before it waits holding nothing.
    duration hot_wait = std::chrono::seconds(1);
    // How long a command waits for its turn before its client is answered 503.
    duration command_wait = COMMAND_WAIT_LIMIT;
    // How often the deadlines are looked at: a tenth of the shortest limit, within 5 ms to
    // 500 ms.
    duration resolution() const {
        auto const shortest = std::min({read, write, linger_idle, linger_total, command_wait});
        return std::clamp<duration>(shortest / 10, std::chrono::milliseconds(5),
                                    std::chrono::milliseconds(500));
    }
    // A hot wait, within the read limit; and what is left of the read limit after it.
    duration hot_read() const { return std::min(hot_wait, read); }
    duration after_hot_read() const { return read - hot_read(); }
};

// The command channel's side that HTTP sees.
struct http_commands {
    std::string prefix;     // of the targets that carry commands
    std::string reply_type; // "Content-Type" of the replies
    CommandSink sink;       // without one, commands are answered 503
};

struct http_site {
    http_site(std::string root, allowed_hosts names, http_commands commands,
              http_limits limits = {}, std::shared_ptr<access_log const> log = {})
        : doc_root(std::move(root)), hosts(std::move(names)),
          command_prefix(std::move(commands.prefix)),
          command_reply_type(std::move(commands.reply_type)), commands(std::move(commands.sink)),
          limits(limits), log(std::move(log)) {}

    std::string const doc_root;
    allowed_hosts const hosts;
    std::string const command_prefix;
    std::string const command_reply_type;
    CommandSink const commands;
    http_limits const limits;
    std::shared_ptr<access_log const> const log;
    // The files served and their gzip copies.
    mutable file_cache files{&describe_file, gzip_suffix};
    // The builder's rules shipped in the document root ("_redirects", "_headers").
    mutable site_rules_files rules{doc_root};

    // Hands this site's connections to `next` (once).
    void replace_with(std::shared_ptr<http_site const> next) const {
        std::lock_guard<std::mutex> lock(replacement_mutex_);
        replacement_ = std::move(next);
        replaced_.store(true, std::memory_order_release);
    }
    bool replaced() const { return replaced_.load(std::memory_order_acquire); }
    std::shared_ptr<http_site const> replacement() const {
        std::lock_guard<std::mutex> lock(replacement_mutex_);
        return replacement_;
    }

private:
    mutable std::atomic<bool> replaced_{false};
    mutable std::mutex replacement_mutex_;
    mutable std::shared_ptr<http_site const> replacement_;
};
