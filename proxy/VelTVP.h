// The agent proxy's application object: builds the server core, starts the listener and the client
// workers, answers the command word and stops in order.
//
// Start-up, in order; the first that fails ends the start (syslog or the trace log says why):
//   configuration read, trace log configured, banner, OpenSSL, user cache, threads started and the
//   listener ready within WATCHDOG_MS. Threads started by a start that fails are stopped and joined
//   before anything they use goes. A SIGINT during the start is kept: the daemon stops right after.
// All trace lines go under CAT_THRD_CRTL without module text.
#pragma once

#include "Velk/Types.h"
#include "Velk/cwstring.h"
#include "globals/DaemonMain.h"

class ProxyServer;
class SyncLog;

class VelTVP : public DaemonApplication {
 public:
  // How long the start waits for the listener to be bound.
  static constexpr CUINT4 WATCHDOG_MS = 20000;
  // Pause between the end of the threads and the release of the library.
  static constexpr CUINT4 STOP_PAUSE_MS = 2000;
  // The command words besides run (3) and stop (0).
  enum : CUINT4 {
    COMMAND_CONTINUE = 1,
    COMMAND_HOOK = 2,
    COMMAND_PAUSE = 4,
    COMMAND_HOOK2 = 5,
    COMMAND_BOTH_HOOKS = 6,
    COMMAND_PAUSE_CONTINUE = 7,
  };

  VelTVP();
  // Stops and frees a server core that a failed start left behind.
  ~VelTVP() override;
  VelTVP(const VelTVP&) = delete;
  VelTVP& operator=(const VelTVP&) = delete;

  CBOOL SetWorkingDirectory() override { return 1; }
  static Velk::cwstring GetVersion();
  CBOOL InitInstance() override;
  // 1 when the threads were started and the listener is ready, 0 when the start failed (threads
  // stopped and the server core freed).
  int InitThreads();
  // Evaluates the command word and returns the value it read; words 1 to 7 other than 3 are acted
  // on and set back to 3, 0 stops.
  int CheckCommand() override;
  void SetStopCommand() override;
  CBOOL OnContinue();
  CBOOL OnPause();
  // Stops the threads, waits for their end, releases the library and frees the server core: the
  // orderly stop of a running proxy, which ends with its success line.
  int Terminate();
  int ExitInstance() override;

  ProxyServer* server() { return server_; }

 private:
  void releaseServer();
  // Terminate's work; only an orderly stop writes the success line, never a start that failed.
  void stopServer(bool orderly);

  ProxyServer* server_;
  SyncLog* log_;
  bool cryptoReady_;
};
