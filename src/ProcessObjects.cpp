#include "ProcessObjects.h"

static_assert(std::atomic<bool>::is_always_lock_free, "signal flags must be lock-free");

int32_t threads = 1;
std::atomic<bool> g_bStop{false};
std::atomic<bool> g_killedBySignal{false};
int32_t g_serverState = SERVER_STATE_STOPPED;
char* commandBuffer = nullptr;
std::mutex _mutex;

// Defined together, in this order, because static initialisation builds them in this order.
ZelCommunicatior communicator;
std::string sReply = "application/octet-stream";
std::string sServiceTarget = "/Velmora";
// After the link it calls, so that it is destroyed (and its thread joined) before it.
CCommandWorker commandWorker;
