// Objects shared by the whole process. Those of the command channel are declared beside it
// (CommandChannel.h), g_signals beside the signal handler (ServiceMode.h).
#pragma once

#include "CommandChannel.h"
#include "CommandWorker.h"
#include "HttpCommand.h"
#include "ZelCommunication.h"

#include <atomic>
#include <cstdint>

// The values of g_serverState.
enum EServerState : int32_t {
    SERVER_STATE_STOPPED = 0,     // not initialised, or stopped
    SERVER_STATE_INITIALISED = 1, // server built, or its I/O threads stopped
    SERVER_STATE_STARTED = 2,     // I/O threads running
};

extern int32_t threads; // stand-alone: threads that run the I/O context; service mode runs one more
extern std::atomic<bool> g_bStop; // ends the service message loop
extern std::atomic<bool> g_killedBySignal;
extern int32_t g_serverState; // an EServerState
extern ZelCommunicatior communicator;
