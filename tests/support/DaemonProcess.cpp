#include "tests/support/DaemonProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velktest {

namespace {
int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

DaemonProcess::DaemonProcess(const std::string& program, const std::string& workDir,
                             const std::string& pidFile, const std::string& argv0)
    : workDir_(workDir), pidFile_(pidFile), launcher_(-1), daemon_(-1), lastStatus_(-1), done_(false) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("prctl(PR_SET_CHILD_SUBREAPER) failed");
  std::string name = argv0.empty() ? program : argv0;
  std::fflush(nullptr);
  launcher_ = fork();
  if (launcher_ < 0) throw std::runtime_error("fork failed");
  if (launcher_ == 0) {
    if (chdir(workDir.c_str()) != 0) _exit(126);
    std::vector<char*> argv{name.data(), nullptr};
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  if (!done_) {
    pid_t p = pid(0);
    if (p > 0) kill(p, SIGKILL);
    waitForExit(5000);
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

bool DaemonProcess::interrupt() {
  pid_t p = pid(0);
  return p > 0 && kill(p, SIGINT) == 0;
}

bool DaemonProcess::reap() {
  for (;;) {
    int status = 0;
    pid_t p = waitpid(-1, &status, WNOHANG);
    if (p > 0) {
      ended_[p] = exitStatus(status);
      if (p != launcher_) lastStatus_ = exitStatus(status);
      continue;
    }
    return p < 0 && errno == ECHILD;
  }
}

bool DaemonProcess::running() {
  if (!done_) done_ = reap();
  return !done_;
}

int DaemonProcess::waitForExit(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (daemon_ > 0 && ended_.count(daemon_)) return ended_[daemon_];
  // No pid file was read: the daemon is the last descendant that ended (or the first process, when
  // it never forked).
  return lastStatus_ >= 0 ? lastStatus_ : (ended_.count(launcher_) ? ended_[launcher_] : -1);
}

}  // namespace velktest
