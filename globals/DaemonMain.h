// The process skeleton that the three daemons share: becoming a daemon, the pid file, the SIGINT
// handler, the start of the application object, the command loop and the orderly stop.
//
// A daemon's main() fills a DaemonTexts with its own messages and calls daemonMain with a factory
// for its application object. The flow:
//   syslog open -> fork (parent returns 0) -> setsid -> fork -> umask 0 -> descriptors 0 to 2 closed
//   and put back on /dev/null -> umask 066 -> pid file -> argv[0] must be absolute ->
//   application created, "%s VERSION: %s" (VELK_VERSION_TEXT), SIGINT handler -> InitInstance -> command loop
//   -> ExitInstance -> application deleted -> pid file removed, status 0.
// Exit statuses: 0 (also after a failed start), 1 when setsid fails, 3, 4 or 5 when closing
// descriptor 0, 1 or 2 fails.
//
// Signals: SIGPIPE is ignored (a peer that goes away must not end the daemon). SIGINT is blocked from
// the start until the handler is in place, so a stop that comes early is kept, not fatal. The handler
// only sets a flag; the main thread logs "SIGINT received" and hands the stop to the application,
// also when the stop came while InitInstance was still running.
#pragma once

#include <sys/types.h>

#include <functional>

#include "Velk/Types.h"

// What the skeleton needs of a daemon's application object.
class DaemonApplication {
 public:
  virtual ~DaemonApplication() = default;
  // Every daemon works in the directory it was started in; false stops the start.
  virtual CBOOL SetWorkingDirectory() { return 1; }
  // Reads the configuration, makes the start-up checks and starts the threads; false: the start
  // failed (the application has said why). Threads it started are stopped again before it returns
  // false, or at the latest by the destructor.
  virtual CBOOL InitInstance() = 0;
  // Evaluates the command word and returns it; 0 ends the command loop.
  virtual int CheckCommand() = 0;
  // Sets the command word to 0 (stop). Called on the main thread after a SIGINT.
  virtual void SetStopCommand() = 0;
  // Work of one pass of the command loop, after its pause (the security agent's scheduled check).
  virtual void OnLoopPass() {}
  // Stops the threads and releases what InitInstance built; called once after the loop.
  virtual int ExitInstance() = 0;
};

// The texts and values in which the three daemons differ. Formats take the arguments named.
struct DaemonTexts {
  const char* ident;             // syslog ident and program name, e.g. "velktva_sys"
  const char* pidFile;           // "./velktva_sys.pid"
  const char* firstForkFailed;   // errno: "First fork() (TVAAppUXL) failed (ErrorCode: %d)."
  const char* secondForkFailed;  // errno
  const char* setsidFailed;      // "Setsid failed"
  const char* closeFailed;       // the descriptor: "Close(%d) failed"
  const char* pidFileFailed;     // "Error opening ./velktva_sys.pid"
  CUINT4 pidFileFailedLevel;     // syslog level of pidFileFailed
  const char* started;           // the ident: "%s daemon started successfully"
  const char* shutdown;          // the ident: "%s daemon shutdown succeeded"
  const char* illegalSignal;     // "Illegal SIGNAL received; ignoring"
  CUINT4 illegalSignalLevel;
  CUINT4 loopIntervalMs;  // pause of one pass of the command loop
};

// The calls through which the skeleton reaches the system; tests replace them to drive the failure
// paths without forking, closing their own descriptors or writing to syslog.
class DaemonPlatform {
 public:
  virtual ~DaemonPlatform() = default;
  virtual void openSyslog(const char* ident);
  // One finished message (never a format) at a syslog level of the system (6 to 9).
  virtual void syslog(CUINT4 level, const char* text);
  virtual pid_t forkProcess();
  virtual pid_t newSession();
  virtual int closeDescriptor(int fd);
  // Puts the null device on a standard descriptor that was just closed; false when that fails.
  virtual bool reopenOnNull(int fd);
  // Installs the SIGINT handler (daemonSignalHandler); false when the system refuses it.
  virtual bool installSignalHandler();
};

// The syslog level of a stop-the-start error, of an information and of a warning.
enum : CUINT4 {
  DAEMON_LOG_WARNING = 6,
  DAEMON_LOG_INFO = 8,
  DAEMON_LOG_ERROR = 9,
};

// The whole life of a daemon process; returns its exit status. create is called once, after the
// pid file has been written; the skeleton owns and deletes what it returns.
int daemonMain(int argc, char** argv, const DaemonTexts& texts, DaemonApplication* (*create)(),
               DaemonPlatform& platform);
int daemonMain(int argc, char** argv, const DaemonTexts& texts, DaemonApplication* (*create)());

// The SIGINT handler: notes the stop (any other signal is noted as illegal) and returns. Safe to
// call from a signal handler.
extern "C" void daemonSignalHandler(int signal);
// True once a SIGINT has come since daemonMain started. Start-up waits read it, so that a stop
// during a long start is not held up until the start ends.
bool daemonStopRequested();

// Waits, sleeping 1 ms between looks, until ready() holds or timeoutMs have passed; gives up at once
// when running() no longer holds (a thread ended before it was ready). A SIGINT that comes meanwhile
// ends the wait as if ready: the normal stop sequence carries it out once the start has returned.
// True when ready (or stopped).
bool waitForThreadStart(CUINT4 timeoutMs, const std::function<bool()>& ready,
                        const std::function<bool()>& running);
