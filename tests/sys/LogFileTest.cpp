// A log file written by its own thread: nothing lost without a word, a stuck file never holds
// the close, a record cut off by a failed write never splices into the next.
#include "CerrCapture.h"
#include "LogFile.h"
#include "TempDir.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;

using testsupport::CerrCapture;

namespace {

std::string Record(int i) {
    return "127.0.0.1 - - [13/Dec/2026:10:00:00 +0000] \"GET /" + std::to_string(i) +
           " HTTP/1.1\" 200 17";
}

} // namespace

// A FIFO whose reader reads nothing (a hung disk or mount): the lines it can't take are lost
// and told at once, with how many and since when; the close gives up after close_wait, saying
// how many it leaves.
TEST(LogFile, AStuckFileLosesLinesAloudAndNeverHoldsTheClose) {
    TempDir dir;
    std::string const path = dir.File("stuck.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int const reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK); // held, never read
    ASSERT_GE(reader, 0);
    std::string closing;
    {
        CerrCapture err;
        std::string error;
        auto log = log_file::open(path, error);
        ASSERT_TRUE(log) << error;
        // More than the pipe and the buffer hold together.
        int const lines = 40000;
        for (int i = 0; i < lines; ++i)
            log->write(Record(i));
        EXPECT_GT(log->lost(), 0u);
        auto const start = std::chrono::steady_clock::now();
        log.reset();
        auto const took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, log_file::close_wait + 1s);
        std::this_thread::sleep_for(300ms); // the writer's last word, once it has given up
        closing = err.Text();
    }
    ::close(reader);
    EXPECT_NE(closing.find("warning: log " + path + ": "), std::string::npos) << closing;
    EXPECT_NE(closing.find(" lines lost since "), std::string::npos) << closing;
    EXPECT_NE(closing.find("(the writer fell behind)"), std::string::npos) << closing;
    EXPECT_NE(closing.find("lines left unwritten"), std::string::npos) << closing;
}

// A file that takes part of a write, then nothing (a full disk; here the file size limit): the
// lines lost are counted in full, the record cut off is ended, and once the file takes lines
// again the next one begins a line of its own.
TEST(LogFile, ACutRecordNeverSplicesIntoTheNext) {
    TempDir dir;
    std::string const path = dir.File("access.log");
    // In a child process of its own: the size limit is the process's.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        rlimit small = limit;
        small.rlim_cur = 100;
        setrlimit(RLIMIT_FSIZE, &small);
        std::string error;
        auto log = log_file::open(path, error);
        if (!log)
            _exit(2);
        for (int i = 0; i < 10; ++i)
            log->write(Record(i));
        std::this_thread::sleep_for(1500ms); // the writer's second: the write is cut
        std::uint64_t const lost = log->lost();
        setrlimit(RLIMIT_FSIZE, &limit);
        log->write("after the disk was freed");
        log.reset();
        _exit(lost == 10 - 100 / (Record(0).size() + 1) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the lines lost are not the lines cut off";
    std::string const text = ReadFile(path);
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after the disk was freed") << text;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(Record(int(i)).rfind(lines[i], 0), 0u) << "line " << i << ": " << lines[i];
}
