// zel-router: simulates the controller's side of the link for the link library stand-in.
#include "ParseNumber.h"
#include "RegistryIni.h"
#include "Router.h"
#include "SocketIo.h"

#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace po = boost::program_options;
using namespace zelrouter;

namespace {

// Reads six dot-separated parts, each parsed by ParseNumber as uint8_t; the sixth part runs to the
// end of the text. "127.0.0.1.1.1" fills 127, 0, 0, 1, 1, 1, while a text with five parts fails at
// the missing dot. On failure, out may already hold the parts parsed before.
bool ParseNetId(const std::string& text, NetId& out) {
    std::string_view s = text;
    for (size_t i = 0; i < 6; ++i) {
        size_t dot = i < 5 ? s.find('.') : s.size();
        if (dot == std::string_view::npos)
            return false;
        auto v = ovcommon::ParseNumber<uint8_t>(s.substr(0, dot));
        if (!v)
            return false;
        out[i] = *v;
        s.remove_prefix(i < 5 ? dot + 1 : dot);
    }
    return true;
}

// error=N needs a number after the prefix that ParseNumber accepts as int32_t. Any other text
// returns false and leaves o.runtime unchanged.
bool ParseRuntime(const std::string& text, Options& o) {
    if (text == "echo") {
        o.runtime = Options::Runtime::Echo;
        return true;
    }
    if (text == "plant") {
        o.runtime = Options::Runtime::Plant;
        return true;
    }
    if (text == "silent") {
        o.runtime = Options::Runtime::Silent;
        return true;
    }
    if (text.rfind("error=", 0) == 0) {
        if (auto n = ovcommon::ParseNumber<int32_t>(std::string_view(text).substr(6))) {
            o.runtime = Options::Runtime::Error;
            o.runtimeError = *n;
            return true;
        }
    }
    return false;
}

// Reads the whole file and parses it. Lines the parser ignores are reported with their line number
// but do not fail the load; only a file that cannot be opened returns false.
bool LoadRegistry(const std::string& path, Registry& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    IniResult r = ParseRegistryIni(text.str());
    for (int line : r.ignoredLines)
        std::cerr << "zel-router: " << path << ":" << line << ": line ignored\n";
    out = std::move(r.registry);
    return true;
}

// True when something accepts connections at the socket path.
bool LiveRouterAt(const std::string& path) {
    // A successful connection means some process is listening at the path.
    int fd = ovcommon::ConnectUnix(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int Fail(const std::string& message) {
    std::cerr << "zel-router: " << message << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string netId, runtime = "echo";
    po::options_description desc("Usage: zel-router [options]");
    // program_options writes straight into o's fields. The net id and runtime are read as text and
    // parsed after notify.
    desc.add_options()("help,h", "show this help")(
        "socket", po::value(&o.socketPath)->default_value(o.socketPath), "Unix socket path")(
        "net-id", po::value(&netId)->default_value("127.0.0.1.1.1"), "local net id A.B.C.D.E.F")(
        "registry", po::value(&o.registryPath), "INI file with the registry values")(
        "runtime", po::value(&runtime)->default_value(runtime), "echo, plant, error=N or silent")(
        "delay-ms", po::value(&o.delayMs)->default_value(0), "delay of every runtime answer")(
        "drop-first-read", po::value(&o.dropFirstReads)->composing(),
        "close the connection instead of answering the first read of this registry value "
        "(repeatable)")("log", po::value(&o.logPath), "request log file (appended)");
    po::variables_map vm;
    try {
        // Unknown options and bad values end the program with status 2 and the usage text.
        po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        std::cerr << "zel-router: " << e.what() << "\n" << desc;
        return 2;
    }
    if (vm.count("help")) {
        std::cout << desc;
        return 0;
    }
    if (!ParseNetId(netId, o.netId)) {
        std::cerr << "zel-router: bad --net-id '" << netId << "', expected A.B.C.D.E.F\n";
        return 2;
    }
    if (!ParseRuntime(runtime, o)) {
        std::cerr << "zel-router: bad --runtime '" << runtime
                  << "', expected echo, plant, error=N or silent\n";
        return 2;
    }
    // The path must fit in sockaddr_un::sun_path together with its terminating NUL.
    if (o.socketPath.empty() || o.socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        std::cerr << "zel-router: bad --socket path\n";
        return 2;
    }

    // Services keeps a reference to o, which lives until main returns.
    Services services(o);
    if (!o.registryPath.empty()) {
        Registry registry;
        if (!LoadRegistry(o.registryPath, registry))
            return Fail("cannot read registry file " + o.registryPath);
        services.SetRegistry(std::move(registry));
    }
    std::FILE* log = nullptr;
    if (!o.logPath.empty() && !(log = std::fopen(o.logPath.c_str(), "a")))
        return Fail("cannot open log file " + o.logPath + ": " + std::strerror(errno));

    // One router per socket: refuse a live one, replace a stale socket file.
    struct stat st {};
    // lstat, not stat, so a symlink at the path counts as not a socket. A socket file that nobody
    // answers is unlinked so that bind can succeed.
    if (lstat(o.socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return Fail(o.socketPath + " exists and is not a socket");
        if (LiveRouterAt(o.socketPath))
            return Fail("another router already answers at " + o.socketPath);
        unlink(o.socketPath.c_str());
    }

    boost::asio::io_context io;
    Router router(io, o, services, log);
    std::string error;
    if (!router.Listen(error))
        return Fail("cannot listen at " + o.socketPath + ": " + error);
    // The device and inode of the socket just bound let the cleanup below recognise it.
    struct stat mine {};
    lstat(o.socketPath.c_str(), &mine);

    boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    // SIGINT and SIGTERM stop the router and the io_context. SIGHUP reloads the registry, keeps
    // the old values on failure, and waits again, since each async_wait delivers one signal.
    std::function<void(const boost::system::error_code&, int)> onSignal =
        [&](const boost::system::error_code& ec, int sig) {
            if (ec)
                return;
            if (sig != SIGHUP) {
                router.Stop();
                io.stop();
                return;
            }
            Registry registry;
            if (o.registryPath.empty())
                std::cerr << "zel-router: no registry file to reload\n";
            else if (!LoadRegistry(o.registryPath, registry))
                std::cerr << "zel-router: cannot read registry file " << o.registryPath
                          << ", keeping the old values\n";
            else {
                services.SetRegistry(std::move(registry));
                std::cerr << "zel-router: registry reloaded\n";
            }
            signals.async_wait(onSignal);
        };
    signals.async_wait(onSignal);
    // With SIGPIPE ignored, a write to a closed client fails with an error in the Session instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::cerr << "zel-router: listening at " << o.socketPath << "\n";
    // Runs until a stop signal makes io.stop() return it.
    io.run();

    // Remove the socket file only while it is still ours.
    struct stat now {};
    // If another process replaced the socket file meanwhile, its inode or device differs and the
    // file is left alone.
    if (lstat(o.socketPath.c_str(), &now) == 0 && now.st_ino == mine.st_ino &&
        now.st_dev == mine.st_dev)
        unlink(o.socketPath.c_str());
    if (log)
        std::fclose(log);
    return 0;
}
