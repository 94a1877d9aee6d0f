// velktva_sys, the account agent: the shared daemon skeleton with the agent's texts and VelTVA.
#include "agent/AgentServer.h"
#include "agent/VelTVA.h"
#include "globals/DaemonMain.h"

namespace {

const DaemonTexts AGENT_TEXTS = {
    AGENT_PROGRAM_NAME,
    "./velktva_sys.pid",
    "First fork() (TVAAppUXL) failed (ErrorCode: %d).",
    "Second fork() (TVAAppUXL) failed (ErrorCode: %d).",
    "Setsid failed",
    "Close(%d) failed",
    "Error opening ./velktva_sys.pid",
    DAEMON_LOG_ERROR,
    "%s daemon started successfully",
    "%s daemon shutdown succeeded",
    "Illegal SIGNAL received; ignoring",
    DAEMON_LOG_INFO,
    10,
};

DaemonApplication* createAgent() { return new VelTVA(); }

}  // namespace

int main(int argc, char** argv) { return daemonMain(argc, argv, AGENT_TEXTS, createAgent); }
