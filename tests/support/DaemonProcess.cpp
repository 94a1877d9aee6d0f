#include "tests/support/DaemonProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velktest {

namespace {

const int kUnknownStatus = 255;  // the keeper's exit status when it saw no status of the daemon

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Everything below runs in the keeper, a child of a process that may have threads: only calls that
// are safe after fork (no allocation, no locks).

// The positive decimal process id at the start of the file; 0 when there is none.
pid_t readPidFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[24];
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  long value = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && value < 100000000; ++i)
    value = value * 10 + (text[i] - '0');
  return (pid_t)value;
}

// Starts the daemon, collects every process of its tree and ends with the daemon's exit status:
// that of the process named in the pid file, or, when none was read, of the last process that
// ended (the launcher's when it never forked).
// No parent-death signal: it would come when the thread that started the keeper ends, not the test,
// and the daemon would lose its keeper while it runs.
[[noreturn]] void keep(const char* path, char** argv, const char* workDir, const char* pidPath) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(kUnknownStatus);
  pid_t launcher = fork();
  if (launcher < 0) _exit(kUnknownStatus);
  if (launcher == 0) {
    if (chdir(workDir) != 0) _exit(126);
    execv(path, argv);
    _exit(127);
  }
  pid_t daemon = 0;
  int daemonStatus = -1, lastStatus = -1, launcherStatus = -1;
  for (;;) {
    int status = 0;
    pid_t p = waitpid(-1, &status, WNOHANG);
    if (p > 0) {
      int s = exitStatus(status);
      if (p == launcher) {
        launcherStatus = s;
      } else {
        lastStatus = s;
      }
      if (p == daemon) daemonStatus = s;
      continue;
    }
    if (p < 0 && errno == ECHILD) break;
    if (daemon == 0) daemon = readPidFile(pidPath);
    timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  int s = daemonStatus >= 0 ? daemonStatus : lastStatus >= 0 ? lastStatus : launcherStatus;
  _exit(s < 0 || s > 254 ? kUnknownStatus : s);
}

}  // namespace

DaemonProcess::DaemonProcess(const std::string& program, const std::string& workDir,
                             const std::string& pidFile, const std::string& argv0,
                             const std::vector<std::string>& launcher)
    : workDir_(workDir), pidFile_(pidFile), keeper_(-1), daemon_(-1), status_(-1) {
  if (!launcher.empty() && !argv0.empty())
    throw std::invalid_argument("a launcher runs the program by its path");
  std::vector<std::string> args = launcher;
  args.push_back(argv0.empty() ? program : argv0);
  std::string path = launcher.empty() ? program : launcher.front();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string pidPath = workDir + "/" + pidFile;
  std::fflush(nullptr);
  keeper_ = fork();
  if (keeper_ < 0) throw std::runtime_error("fork failed");
  if (keeper_ == 0) keep(path.c_str(), argv.data(), workDir.c_str(), pidPath.c_str());
}

DaemonProcess::~DaemonProcess() {
  if (!running()) return;
  pid_t p = pid(0);
  if (p > 0) kill(p, SIGKILL);
  if (waitForExit(5000) < 0 && running()) {
    kill(keeper_, SIGKILL);
    waitpid(keeper_, nullptr, 0);
  }
}

pid_t DaemonProcess::pid(int ms) {
  if (daemon_ > 0) return daemon_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    std::ifstream in(workDir_ + "/" + pidFile_);
    long value = 0;
    if (in >> value && value > 0) {
      daemon_ = (pid_t)value;
      return daemon_;
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

bool DaemonProcess::interrupt() { return signal(SIGINT); }

bool DaemonProcess::signal(int number) {
  pid_t p = pid(0);
  return p > 0 && running() && kill(p, number) == 0;
}

bool DaemonProcess::running() {
  if (keeper_ <= 0) return false;
  int status = 0;
  pid_t p = waitpid(keeper_, &status, WNOHANG);
  if (p == 0) return true;
  int s = p == keeper_ ? exitStatus(status) : -1;
  status_ = s == kUnknownStatus ? -1 : s;
  keeper_ = -1;
  return false;
}

int DaemonProcess::waitForExit(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

}  // namespace velktest
