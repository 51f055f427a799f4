// Stand-alone mode: serves until SIGINT or SIGTERM.
#include "StandAlone.h"

#include "Log.h"
#include "LogFile.h"
#include "NetIoServer.h"
#include "ProcessObjects.h"
#include "ZelCommunication.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <thread>
#include <vector>

namespace net = boost::asio;

int StartNormal() {
    net::io_context ioc{threads};
    // Caught from before the start line: a signal sent as soon as it shows waits for the wait
    // below instead of ending the process unasked.
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    CNetIoServer server(ioc);
    server.CreateNetIoListener();
    // Serving nothing is no way to run: a port that can't be had ends the program, saying so.
    if (!server.IsNetIoListenerReady()) {
        log_line(log_level::error, "cannot serve on port " + std::to_string(HTTP_PORT) + ": " +
                                       server.SetupFailure());
        server.CloseNetIoListener();
        return 1;
    }
    // SIGHUP (logrotate) reopens the access log; it never ends the process.
    reopen_logs_on_hangup();
    communicator.OpenZelConnection();

    // The first signal stops the server in order: what is under way finishes within its bounds.
    // A second one stops it at once.
    signals.async_wait([&](boost::system::error_code const&, int) {
        server.BeginNetIoStop([&ioc] { ioc.stop(); });
        signals.async_wait([&ioc](boost::system::error_code const&, int) { ioc.stop(); });
    });

    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (auto i = threads - 1; i > 0; --i)
        workers.emplace_back([&ioc] { ioc.run(); });
    ioc.run();

    for (auto& t : workers)
        t.join();
    // The gateway's worker ends with the exchange under way, before the link closes.
    server.CloseNetIoListener();
    communicator.CloseZelConnection();
    // Destroyed in reverse order: workers, server, signal set, I/O context.
    return 0;
}
