// A daemon of the system started the way an administrator starts it, for system tests: by its
// absolute path (or another argv[0]), from its working directory, driven only from outside (SIGINT).
//
// The daemons fork twice and leave their first process at once. The test process makes itself a
// child subreaper, so the daemon stays its descendant: the test can see it end and read its exit
// status. One DaemonProcess at a time per test process.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace velktest {

class DaemonProcess {
 public:
  // Starts program in workDir; pidFile is the daemon's pid file, relative to workDir. argv0 empty
  // means the program path itself.
  DaemonProcess(const std::string& program, const std::string& workDir, const std::string& pidFile,
                const std::string& argv0 = "");
  // Kills (SIGKILL) a daemon that still runs and collects it.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // The process id in the pid file, waiting up to ms for it; -1 when none appeared.
  pid_t pid(int ms = 10000);
  // Sends SIGINT to the daemon (by its pid file); false when there is no daemon to send it to.
  bool interrupt();
  // Waits up to ms for the daemon to end and returns its exit status (128 + signal when a signal
  // ended it), or -1 when it still runs.
  int waitForExit(int ms = 20000);
  // True until the daemon and every process it started have ended.
  bool running();

 private:
  // Collects every descendant that has ended; true when none is left.
  bool reap();

  std::string workDir_;
  std::string pidFile_;
  pid_t launcher_;
  pid_t daemon_;
  int lastStatus_;
  bool done_;
  std::map<pid_t, int> ended_;
};

}  // namespace velktest
