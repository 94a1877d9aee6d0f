// The account agent's application object: builds the server core, makes the start-up checks,
// starts the listener and the logic threads, answers the command word and stops in order.
//
// Start-up, in order; the first that fails ends the start (syslog says why):
//   configuration read, trace log configured, user database prepared (a database locked by the
//   security agent refuses the start), banner, OpenSSL, the host's fully qualified name, the home
//   root from "/etc/default/useradd", at least one module enabled, at most 5000 mapped groups,
//   threads started and ready.
// All trace lines go under CAT_THRD_CRTL without module text.
#pragma once

#include <cstddef>

#include "Velk/Time/TTLTimer.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"
#include "globals/DaemonMain.h"

class AgentServer;
class SyncLog;
struct SyncConfigData;
struct ConfigList;

class VelTVA : public DaemonApplication {
 public:
  // How long the start waits for the threads to be ready.
  static constexpr CUINT4 WATCHDOG_MS = 3000000;
  // Pause between the end of the threads and the release of the library.
  static constexpr CUINT4 STOP_PAUSE_MS = 2000;
  static constexpr CUINT4 MAX_MAPPED_GROUPS = 5000;
  static constexpr char USERADD_DEFAULTS[] = "/etc/default/useradd";

  VelTVA();
  // Stops and frees a server core that a failed start left behind.
  ~VelTVA() override;

  CBOOL SetWorkingDirectory() override { return 1; }
  static Velk::cwstring GetVersion();
  CBOOL InitInstance() override;
  // 1 when the threads were started and are ready, 0 when the start failed (threads stopped).
  int InitThreads();
  int CheckCommand() override;
  void SetStopCommand() override;
  // Writes the logons that the security agent's lock held back, once the lock is gone.
  void OnLoopPass() override;
  // The orderly stop of a running agent: stops the threads, waits for their end, releases the
  // library and frees the server core, and ends with its success line.
  int Terminate();
  int ExitInstance() override;
  CBOOL GetDomainName();
  CBOOL GetUserHomeRoot();
  CBOOL CheckModules();
  CBOOL CheckGroupMapping();

  AgentServer* server() { return server_; }

  enum class HomeRoot { FOUND, CANNOT_OPEN, NOT_FOUND, TOO_LONG };
  // The value of the first line of the file that holds "HOME=" anywhere (a commented line counts
  // too), without its line end (CR and LF only). out receives at most outSize - 1 characters; a
  // longer value is TOO_LONG, never cut.
  static HomeRoot ReadHomeRoot(const char* path, char* out, size_t outSize);
  // The pieces (split at "," and ";", each value cut to its first 511 characters) of all entries
  // of the group mapping, counted until the count exceeds limit.
  static CUINT4 CountMappedGroups(const ConfigList* mapping, CUINT4 limit);

 private:
  // Frees the server core after a start that failed before any thread could have started, or
  // after InitThreads has stopped them.
  void releaseServer();
  // Terminate's work; only an orderly stop writes the success line, never a start that failed.
  void stopServer(bool orderly);

  AgentServer* server_;
  SyncLog* log_;
  SyncConfigData* configData_;
  bool cryptoReady_;
  Velk::Time::TTLTimer deferredRetry_;
};
