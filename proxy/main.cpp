// velktvp, the agent proxy: the shared daemon skeleton with the proxy's texts and VelTVP.
#include "globals/DaemonMain.h"
#include "proxy/ProxyServer.h"
#include "proxy/VelTVP.h"

namespace {

const DaemonTexts PROXY_TEXTS = {
    PROXY_PROGRAM_NAME,
    "./velktvp.pid",
    "First fork() (TVPAppUXL) failed (ErrorCode: %d).",
    "Second fork() (TVPAppUXL) failed (ErrorCode: %d).",
    "Setsid failed",
    "Close(%d) failed",
    "Error opening ./velktvp.pid",
    DAEMON_LOG_ERROR,
    "%s daemon started successfully",
    "%s daemon shutdown succeeded",
    "Illegal SIGNAL received; ignoring",
    DAEMON_LOG_INFO,
    10,
};

DaemonApplication* createProxy() { return new VelTVP(); }

}  // namespace

int main(int argc, char** argv) { return daemonMain(argc, argv, PROXY_TEXTS, createProxy); }
