// Entry points of the HTTP service for process control: server start and end. The service
// itself is the listener (HttpListener.*) and its sessions (HttpSession.*); its commands go to
// the gateway's worker (CommandWorker.*).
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

// Who carries out the commands of a site: `worker`, or without one the caller's thread at once
// (the link calls included; for tests and fuzzers, which have no thread to spare).
command_handler CommandHandler(CCommandWorker* worker);
// Carries the command of `body` out on this thread, the link calls included.
command_result CarryOutCommandNow(std::string_view body);

// Makes the document root and the exchange buffer, starts the gateway's worker, creates the
// listener on 0.0.0.0:42341, stores it in listenerOut and starts accepting. The caller runs the
// I/O context.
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
