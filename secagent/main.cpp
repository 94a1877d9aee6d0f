// velkseca_sys, the security agent: the shared daemon skeleton with its own texts and SecApp.
#include "globals/DaemonMain.h"
#include "secagent/SecApp.h"

namespace {

const DaemonTexts SECAGENT_TEXTS = {
    "velkseca_sys",
    "./velkseca_sys.pid",
    "First fork() (SecApp) failed (ErrorCode: %d).",
    "Second fork() (SecApp) failed (ErrorCode: %d).",
    "setsid failed",
    "close(%d) failed",
    "error opening ./velkseca_sys.pid",
    DAEMON_LOG_WARNING,
    "%s Daemon started successfully",
    "%s Daemon shutdown succeeded",
    "illegal SIGNAL received; ignoring",
    DAEMON_LOG_WARNING,
    1000,
};

DaemonApplication* createSecApp() { return new SecApp(); }

}  // namespace

int main(int argc, char** argv) { return daemonMain(argc, argv, SECAGENT_TEXTS, createSecApp); }
