/*
 * Defines the process-wide thread count, stop and signal flags, server state, and the command
 * channel's content type and target prefix.
 */
#include "ProcessObjects.h"

static_assert(std::atomic<bool>::is_always_lock_free, "signal flags must be lock-free");

int32_t threads = 1;
std::atomic<bool> g_bStop{false};
std::atomic<bool> g_killedBySignal{false};
int32_t g_serverState = SERVER_STATE_STOPPED;

const std::string sReply = "application/octet-stream";
const std::string sServiceTarget = "/Velmora";
