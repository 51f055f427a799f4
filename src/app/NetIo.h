// Server start and end for process control: the HTTP service (the listener, HttpListener.*, and
// its sessions, HttpSession.*) on the I/O context, its commands handed to the gateway's worker
// (CommandWorker.*), the document root and the names answered to read from the registry.
#pragma once

#include "HttpCommand.h"

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

class listener;
class CCommandWorker;

// The site's command handler: commands go to `worker`.
command_handler CommandHandler(CCommandWorker& worker);

// Makes the document root, starts the gateway's worker (the first start makes the exchange
// buffer), creates the listener on 0.0.0.0:42341, stores it in listenerOut and starts
// accepting. The caller runs the I/O context.
void CreateNetIoListener(std::shared_ptr<listener>& listenerOut, boost::asio::io_context& ioc);

// Whether the listener's socket was set up and listens (false when the port was taken).
bool IsNetIoListenerReady(std::shared_ptr<listener> const& listenerIn);

// Stops serving in order, while threads run the I/O context: the listener closes at once;
// commands not yet started are answered 503 and never reach the link; connections read no
// further request, finish what they are writing and close, idle ones at once. Calls `stopped`
// (on an I/O thread) when nothing is left, or after NET_IO_STOP_GRACE, or once the exchange
// under way has ended (within the link's time-out); the caller then stops the I/O context.
void BeginNetIoStop(std::shared_ptr<listener> const& listenerIn, boost::asio::io_context& ioc,
                    std::function<void()> stopped);

// Closes the listener's acceptor at once (freeing the port), releases the handle, and ends the
// gateway's worker (after the exchange under way). Only while no thread runs the I/O context.
void CloseNetIoListener(std::shared_ptr<listener>& listenerOut);

// TCP port of the HTTP service.
constexpr unsigned short HTTP_PORT = 42341;
// How long responses under way may take to finish when the server stops.
constexpr std::chrono::seconds NET_IO_STOP_GRACE{2};
