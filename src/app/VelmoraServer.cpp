// VelmoraServer: serves the PLC's web visualisation and relays its commands to the PLC runtime.
#include "Log.h"
#include "LogFile.h"
#include "ServiceMode.h"
#include "StandAlone.h"
#include "XmlHandler.h"

#include <csignal>
#include <string>
#include <sys/resource.h>

// A server holds a descriptor per connection: it may use as many as the system allows it
// (the soft limit is often 1024). A connection or a standard-error reader that has gone away
// must not end the process: SIGPIPE is ignored.
// How the program is run, said when its command line is not understood.
static const char* const USAGE =
    "usage: VelmoraServer [-t | -e | -d | -umRuntime=ADDRESS]\n"
    "  -t                  serve stand-alone, until SIGINT or SIGTERM\n"
    "  -e, -d              enable or disable the program's entry in the start manager's file\n"
    "  -umRuntime=ADDRESS  run under the platform's system service, handing it the address\n"
    "  (nothing)           run under the platform's system service";

static void PrepareServerProcess() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
}

int main(int argc, char* argv[]) {
    if (argc < 1) {
        WriteOutput(1, "Invalid argument count\n");
        return -1;
    }
    bool bStandAlone = false;
    CString sAddress;
    bool bAddress = false;

    // Only a single argument is looked at; its second character decides.
    if (argc == 2 && argv[1][0] == '-') {
        switch (argv[1][1]) {
        case 'e':
            return SetProlverConfig(true);
        case 'd':
            return SetProlverConfig(false);
        case 't':
            bStandAlone = true;
            break;
        default: {
            CString sArg(argv[1]);
            if (sArg.GetLength() <= 11 || sArg.Left(11).CompareNoCase("-umRuntime=") != 0) {
                WriteOutput(1, "Invalid 2nd argument\n");
                write_line(std::string("VelmoraServer: invalid argument '") + argv[1] + "'");
                write_line(USAGE);
                return -1;
            }
            sAddress = sArg.Right(sArg.GetLength() - 11);
            bAddress = true;
        }
        }
    }

    PrepareServerProcess();
    int nResult;
    if (bStandAlone) {
        nResult = StartNormal();
    } else {
        install_signal_handler();
        // SIGHUP (logrotate) reopens the access log; it never ends the process.
        reopen_logs_on_hangup();
        nResult = StartFromSystemService(CString(argv[0]), sAddress, bAddress);
        // Run by hand, outside the platform's service, the program is told why it ends.
        if (nResult < 0) {
            log_line(log_level::error,
                     "the platform's system service is not there: its message queue could not "
                     "be set up (status " +
                         std::to_string(nResult) + "); to serve without it, run VelmoraServer -t");
            write_line(USAGE);
        }
    }
    // The exchange buffer goes with the gateway's worker that owns it, at the end of the process.
    return nResult;
}
