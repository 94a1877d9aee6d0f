// A daemon of the system started the way an administrator starts it, for system tests: by its
// absolute path (or another argv[0]), from its working directory, driven only from outside (SIGINT).
//
// The daemons fork twice and leave their first process at once. Each DaemonProcess starts a small
// keeper process that makes itself a child subreaper and starts the daemon, so the daemon and
// everything it starts stay the keeper's descendants: the keeper sees them end and passes the
// daemon's exit status on as its own. Several DaemonProcess objects may run at once in one test
// (an agent proxy in front of several agents), each seeing only its own daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velktest {

class DaemonProcess {
 public:
  // Starts program in workDir; pidFile is the daemon's pid file, relative to workDir. argv0 empty
  // means the program path itself. A non-empty launcher is a command that is run instead, with
  // the program path appended, and that ends by executing it (tools/sandbox-host NAME --, which
  // runs the daemon on a test host of its own); argv0 must then be empty.
  DaemonProcess(const std::string& program, const std::string& workDir, const std::string& pidFile,
                const std::string& argv0 = "", const std::vector<std::string>& launcher = {});
  // Kills (SIGKILL) a daemon that still runs and collects it.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // The process id in the pid file, waiting up to ms for it; -1 when none appeared.
  pid_t pid(int ms = 10000);
  // Sends SIGINT to the daemon (by its pid file); false when there is no daemon to send it to.
  bool interrupt();
  // Sends a signal to the daemon (by its pid file); false when there is no daemon to send it to.
  bool signal(int number);
  // Waits up to ms for the daemon to end and returns its exit status (128 + signal when a signal
  // ended it), or -1 when it still runs.
  int waitForExit(int ms = 20000);
  // True until the daemon and every process it started have ended.
  bool running();

 private:
  std::string workDir_;
  std::string pidFile_;
  pid_t keeper_;
  pid_t daemon_;
  int status_;  // the keeper's report once it has ended; -1 before
};

}  // namespace velktest
