// The cache of what static responses need: checked again at most once a second, bounded, and
// safe for the I/O threads to share.
#include "FileCache.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

struct Got {
    file_cache::result result;
    std::shared_ptr<cached_file const> file;
    std::shared_ptr<cached_file const> companion;
    std::string message;
};

Got Get(file_cache& cache, const std::string& path) {
    Got g;
    cached_entry entry;
    g.result = cache.get(path, entry, g.message);
    g.file = entry.file;
    g.companion = entry.companion;
    return g;
}

// The file's content as a response would send it: the kept bytes, or read from the descriptor.
std::string Content(cached_file const& f) {
    if (f.has_bytes())
        return f.bytes;
    std::string out(f.file.size(), '\0');
    EXPECT_EQ(pread(f.file.native_handle(), out.data(), out.size(), 0), ssize_t(out.size()));
    return out;
}

size_t OpenDescriptors() {
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

} // namespace

TEST(FileCache, ServesWhatIsOnDiskWithinAboutASecond) {
    TempDir root;
    const std::string big(40 * 1024, 'b'); // over the small-file limit: sent from the file
    WriteFile(root.File("changed.txt"), "old text");
    WriteFile(root.File("replaced.bin"), big);
    WriteFile(root.File("deleted.txt"), "here");
    WriteFile(root.File("dir"), "a file first");
    WriteFile(root.File("fifo"), "a file first");
    file_cache cache;
    for (const char* name : {"changed.txt", "replaced.bin", "deleted.txt", "dir", "fifo"})
        ASSERT_EQ(Get(cache, root.File(name)).result, file_cache::result::ok) << name;
    auto const held = Get(cache, root.File("replaced.bin")).file;

    WriteFile(root.File("changed.txt"), "new text"); // the same size
    WriteFile(root.File("replaced.bin.new"), std::string(big.size(), 'n'));
    std::filesystem::rename(root.File("replaced.bin.new"), root.File("replaced.bin"));
    std::filesystem::remove(root.File("deleted.txt"));
    std::filesystem::remove(root.File("dir"));
    std::filesystem::create_directory(root.File("dir"));
    std::filesystem::remove(root.File("fifo"));
    ASSERT_EQ(mkfifo(root.File("fifo").c_str(), 0600), 0);

    std::this_thread::sleep_for(1100ms);
    auto changed = Get(cache, root.File("changed.txt"));
    ASSERT_EQ(changed.result, file_cache::result::ok);
    EXPECT_EQ(Content(*changed.file), "new text");
    auto replaced = Get(cache, root.File("replaced.bin"));
    ASSERT_EQ(replaced.result, file_cache::result::ok);
    EXPECT_EQ(Content(*replaced.file), std::string(big.size(), 'n'));
    EXPECT_EQ(Content(*held), big); // a response in flight keeps the file it began with
    EXPECT_EQ(Get(cache, root.File("deleted.txt")).result, file_cache::result::not_found);
    auto dir = Get(cache, root.File("dir"));
    EXPECT_EQ(dir.result, file_cache::result::folder);
    EXPECT_EQ(dir.message, "Is a directory");
    auto fifo = Get(cache, root.File("fifo")); // opened without waiting for a writer
    EXPECT_EQ(fifo.result, file_cache::result::failed);
    EXPECT_EQ(fifo.message, "Not a regular file");
    EXPECT_EQ(cache.files(), 2u);
}

// More files than the limits: the least recently used go first, and neither the open
// descriptors nor the kept bytes grow past the limits.
TEST(FileCache, IsBoundedInFilesAndBytes) {
    TempDir root;
    for (int i = 0; i < 40; ++i)
        WriteFile(root.File("f" + std::to_string(i)), std::string(1000, char('a' + i % 26)));
    WriteFile(root.File("large"), std::string(100 * 1024, 'l'));
    file_cache cache({}, {}, 8, 5000);
    auto const before = OpenDescriptors();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(Get(cache, root.File("f" + std::to_string(i))).result,
                      file_cache::result::ok);
            // f0 is used between all others, so it stays.
            ASSERT_EQ(Get(cache, root.File("f0")).result, file_cache::result::ok);
            EXPECT_LE(cache.files(), 8u);
            EXPECT_LE(cache.bytes(), 5000u);
        }
        ASSERT_EQ(Get(cache, root.File("large")).result, file_cache::result::ok);
    }
    EXPECT_LE(OpenDescriptors(), before + 8);
    auto const f0 = Get(cache, root.File("f0")).file;
    EXPECT_EQ(Get(cache, root.File("f0")).file, f0); // still the cached one
    cache.clear();
    EXPECT_EQ(cache.files(), 0u);
    EXPECT_EQ(OpenDescriptors(), before + 1); // only what f0's holder keeps
}

// Threads that share the cache while files change under it (run under ThreadSanitizer too).
TEST(FileCache, ThreadsShareIt) {
    TempDir root;
    for (int i = 0; i < 4; ++i)
        WriteFile(root.File("f" + std::to_string(i)), "content " + std::to_string(i));
    file_cache cache({}, {}, 3, 1 << 20);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, t] {
            for (int n = 0; !stop; ++n) {
                auto const i = (n + t) % 4;
                auto g = Get(cache, root.File("f" + std::to_string(i)));
                if (g.result == file_cache::result::ok &&
                    Content(*g.file).rfind("content " + std::to_string(i), 0) != 0)
                    ++wrong;
            }
        });
    for (int n = 0; n < 30; ++n) {
        // Replaced whole, as a file should be on a running server.
        WriteFile(root.File("f1.new"), "content 1, version " + std::to_string(n));
        std::filesystem::rename(root.File("f1.new"), root.File("f1"));
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(cache.files(), 3u);
}

// A companion ("NAME.gz" here) is checked with its file: one that appears or goes is seen within
// about a second. What the user keeps with a version is made once for it, and anew for the next.
// What these tests keep with each version: its number.
struct Numbered final : file_notes {
    explicit Numbered(std::string n) : number(std::move(n)) {}
    std::string number;
};

TEST(FileCache, CompanionsAndNotesFollowTheDisk) {
    TempDir root;
    std::vector<std::string> described;
    file_cache cache(
        [&described](cached_file const& file, std::string_view path, bool companion) {
            described.push_back(std::string(path) + (companion ? " companion " : " ") +
                                std::to_string(file.file.size()));
            return std::make_shared<Numbered const>(std::to_string(described.size()));
        },
        ".gz");
    WriteFile(root.File("a.js"), "file");
    auto const first = Get(cache, root.File("a.js"));
    ASSERT_EQ(first.result, file_cache::result::ok);
    EXPECT_EQ(first.companion, nullptr);
    EXPECT_EQ(dynamic_cast<Numbered const&>(*first.file->notes).number, "1");
    EXPECT_EQ(Get(cache, root.File("a.js")).file, first.file); // described once

    WriteFile(root.File("a.js.gz"), "copy!");
    std::this_thread::sleep_for(1100ms);
    auto const with = Get(cache, root.File("a.js"));
    ASSERT_NE(with.companion, nullptr);
    EXPECT_EQ(Content(*with.companion), "copy!");
    EXPECT_EQ(described,
              (std::vector<std::string>{root.File("a.js") + " 4", root.File("a.js") + " 4",
                                        root.File("a.js") + " companion 5"}));

    std::filesystem::remove(root.File("a.js.gz"));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(Get(cache, root.File("a.js")).companion, nullptr);
}

// Only regular files are opened; their type is looked at first, so opening never has an effect
// of its own: a FIFO's writer, waiting in its open for a reader, stays waiting.
TEST(FileCache, OnlyRegularFilesAreOpened) {
    TempDir root;
    std::filesystem::create_directory(root.File("dir"));
    ASSERT_EQ(mkfifo(root.File("fifo").c_str(), 0600), 0);
    pid_t const writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::open(root.File("fifo").c_str(), O_WRONLY); // blocks until a reader opens it
        _exit(0);
    }
    file_cache cache;
    auto const fifo = Get(cache, root.File("fifo"));
    EXPECT_EQ(fifo.result, file_cache::result::failed);
    EXPECT_EQ(fifo.message, "Not a regular file");
    auto const dir = Get(cache, root.File("dir"));
    EXPECT_EQ(dir.result, file_cache::result::folder);
    EXPECT_EQ(dir.message, "Is a directory");
    std::this_thread::sleep_for(100ms);
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0); // still waiting for a reader
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
}
