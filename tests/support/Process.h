// Starting and stopping programs from tests: bounded waits, nothing left running.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Path of a file built into the build folder, e.g. Built("VelmoraServer").
std::string Built(const std::string& name);

// A child process. Its stdout and stderr go to files that the test can read.
// The destructor kills it (SIGKILL) if it still runs, and reaps it.
class Process {
public:
    // Starts argv[0] with the given arguments; env entries are set on top of the environment
    // (an empty value unsets the variable). stdin is /dev/null unless withStdin is true.
    // stderrFd, when given, is the child's standard error instead of a file.
    Process(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env = {}, bool withStdin = false,
            int stderrFd = -1);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Sends a signal to the child.
    void Signal(int sig);
    // Writes to the child's stdin (withStdin only); CloseStdin ends its input.
    void Write(const std::string& text);
    void CloseStdin();
    // Waits at most `limit` for the child to end. Returns the wait status, or nothing on time-out.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    // Exit status as a shell shows it (128+N for a signal), or -1 on time-out.
    int WaitExit(std::chrono::milliseconds limit);
    bool Running();
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until stdout or stderr contains text; false on time-out.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit,
                       bool inStderr = false);

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::optional<int> status_;
    std::string outPath_, errPath_;
};

} // namespace testsupport
