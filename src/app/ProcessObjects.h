// Objects shared by the whole process. The link (`communicator`), the exchange buffer
// (`commandBuffer`) and `_mutex` are the runtime gateway's, declared beside it
// (ZelCommunication.h, CommandChannel.h); g_signals beside the signal handler (ServiceMode.h).
#pragma once

#include "CommandChannel.h"
#include "CommandWorker.h"
#include "ZelCommunication.h"

#include <atomic>
#include <cstdint>
#include <string>

// The values of g_serverState.
enum EServerState : int32_t {
    SERVER_STATE_STOPPED = 0,     // not initialised, or stopped
    SERVER_STATE_INITIALISED = 1, // server built, or its I/O threads stopped
    SERVER_STATE_STARTED = 2,     // I/O threads running
};

extern int32_t threads; // stand-alone: threads that run the I/O context; service mode runs one more
extern std::atomic<bool> g_bStop; // ends the service message loop
extern std::atomic<bool> g_killedBySignal;
extern int32_t g_serverState;      // an EServerState
extern std::string sReply;         // content type of command replies
extern std::string sServiceTarget; // target prefix of the command channel
// The gateway's worker: the one thread that calls the link for the command channel.
extern CCommandWorker commandWorker;
