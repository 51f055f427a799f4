/*
 * Runs a program as a forked child whose stdout and stderr go to temporary files the parent can
 * read at any time, with an optional pipe for stdin. Waiting polls waitpid without blocking and
 * keeps the wait status in status_ once the child is reaped. Signal and the destructor check
 * status_, so a reaped pid is neither signalled nor waited for again. The destructor kills and
 * reaps a child that still runs, closes stdin and unlinks both files.
 */
#include "Process.h"

#include "TempDir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

using namespace std::chrono;

std::string Built(const std::string& name) {
    return std::string(VELMORA_BUILD_DIR) + "/" + name;
}

// mkstemp fills in the XXXXXX and creates the file; only the name is kept, and the child reopens
// it with O_TRUNC.
static std::string MakeTempPath(const char* tag) {
    std::string tmpl = std::string("/tmp/velmora-") + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    return buf.data();
}

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, bool withStdin, int stderrFd) {
    outPath_ = MakeTempPath("out");
    errPath_ = MakeTempPath("err");
    int pipeFds[2] = {-1, -1};
    if (withStdin && pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = withStdin ? pipeFds[0] : open("/dev/null", O_RDONLY);
        int out = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
        // With stderrFd given, the err file is still made and stays empty.
        int err = stderrFd >= 0 ? stderrFd : open(errPath_.c_str(), O_WRONLY | O_TRUNC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The child drops its copy of the write end, so it reads end of input once the parent
        // closes its own.
        if (withStdin)
            close(pipeFds[1]);
        // The child starts with default signal handling and an empty mask.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        for (auto& [k, v] : env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a path such as Built() returns. If execv
        // fails, the child exits with 127, which WaitExit reports as 127.
        execv(args[0], args.data());
        _exit(127);
    }
    if (withStdin) {
        close(pipeFds[0]);
        stdinFd_ = pipeFds[1];
    }
}

Process::~Process() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        Wait(seconds(10));
    }
    CloseStdin();
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

void Process::Signal(int sig) {
    if (!status_ && pid_ > 0)
        kill(pid_, sig);
}

void Process::Write(const std::string& text) {
    if (stdinFd_ < 0)
        return;
    // SIGPIPE is ignored in the test process, so writing to a child that has closed its stdin ends
    // the loop with an error instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(stdinFd_, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

void Process::CloseStdin() {
    if (stdinFd_ >= 0) {
        close(stdinFd_);
        stdinFd_ = -1;
    }
}

std::optional<int> Process::Wait(milliseconds limit) {
    if (status_)
        return status_;
    auto deadline = steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            return status_;
        }
        // An interrupted waitpid is retried; any other error gives nothing, as a time-out does.
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

int Process::WaitExit(milliseconds limit) {
    auto st = Wait(limit);
    if (!st)
        return -1;
    if (WIFEXITED(*st))
        return WEXITSTATUS(*st);
    if (WIFSIGNALED(*st))
        return 128 + WTERMSIG(*st);
    return -1;
}

bool Process::Running() {
    // A zero limit makes a single waitpid check; a waitpid error also counts as running.
    return !Wait(milliseconds(0)).has_value();
}

std::string Process::Stdout() const {
    return ReadFile(outPath_);
}
std::string Process::Stderr() const {
    return ReadFile(errPath_);
}

bool Process::WaitForOutput(const std::string& text, milliseconds limit, bool inStderr) {
    auto deadline = steady_clock::now() + limit;
    for (;;) {
        std::string s = inStderr ? Stderr() : Stdout();
        if (s.find(text) != std::string::npos)
            return true;
        if (steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

} // namespace testsupport
