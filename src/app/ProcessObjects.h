// The process-wide objects of process control. Others live beside their owners: the link
// (`communicator`, ZelCommunication.h) and `_mutex` (CommandChannel.h) in the runtime gateway,
// g_signals beside the signal handler (ServiceMode.h).
#pragma once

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
extern int32_t g_serverState;            // an EServerState
extern const std::string sReply;         // content type of command replies
extern const std::string sServiceTarget; // target prefix of the command channel
