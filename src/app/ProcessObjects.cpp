#include "ProcessObjects.h"

static_assert(std::atomic<bool>::is_always_lock_free, "signal flags must be lock-free");

int32_t threads = 1;
std::atomic<bool> g_bStop{false};
std::atomic<bool> g_killedBySignal{false};
int32_t g_serverState = SERVER_STATE_STOPPED;

// The link (`communicator`), the exchange buffer and `_mutex` belong to the runtime gateway and
// are defined there; the worker that uses them is this process's.
std::string sReply = "application/octet-stream";
std::string sServiceTarget = "/Velmora";
CCommandWorker commandWorker;
