// main() of every system test program (tests/system/**).
//
// System tests run the real account tools, PAM and Samba as root, so they only ever run inside
// tools/sandbox. Started anywhere else, the program starts itself again through
//   tools/sandbox [--smbd] -- <this program> <its arguments>
// and returns that run's status. When the sandbox cannot be made (not root, no namespaces; the sandbox
// answers 77) the tests run here instead, but every one of them is skipped with the sandbox's reason,
// and the program exits 77, which ctest counts as skipped: a system test never passes without running.
// Listing the tests (--gtest_list_tests, as ctest's discovery does) and help need no sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/Sandbox.h"

// The default for programs that do not ask for smbd; a test file's own definition replaces it.
__attribute__((weak)) bool velkSandboxWantsSmbd = false;

namespace {

const int kSandboxUnavailable = 77;
const char kSandboxPrefix[] = "tools/sandbox: ";

bool needsNoSandbox(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--gtest_list_tests", 0) == 0 || a == "--help" || a == "-h" || a == "-?" ||
        a.rfind("--gtest_help", 0) == 0)
      return true;
  }
  return false;
}

struct SandboxRun {
  int status = 1;
  std::string reason;  // the sandbox's last "tools/sandbox: ..." line
};

// Runs this program again inside tools/sandbox, passing its standard error through and keeping the
// sandbox's own last message.
SandboxRun runInSandbox(int argc, char** argv) {
  SandboxRun run;
  std::string sandbox = VELK_SOURCE_DIR "/tools/sandbox";
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "system test: cannot read /proc/self/exe: %s\n", std::strerror(errno));
    return run;
  }
  self[n] = '\0';

  std::vector<std::string> args{sandbox};
  if (velkSandboxWantsSmbd) args.push_back("--smbd");
  args.push_back("--");
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "system test: pipe for %s failed: %s\n", sandbox.c_str(), std::strerror(errno));
    return run;
  }
  std::fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "system test: fork for %s failed: %s\n", sandbox.c_str(), std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    // When the test runner kills this program on a time-out, the sandbox and everything in it go too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(fds[1], STDERR_FILENO);
    execv(cargs[0], cargs.data());
    dprintf(STDERR_FILENO, "system test: cannot run %s: %s\n", cargs[0], std::strerror(errno));
    _exit(127);
  }
  close(fds[1]);

  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    (void)!write(STDERR_FILENO, buf, got);
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      if (line.rfind(kSandboxPrefix, 0) == 0) run.reason = line;
      line.clear();
    }
  }
  if (line.rfind(kSandboxPrefix, 0) == 0) run.reason = line;
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "system test: waiting for %s failed: %s\n", sandbox.c_str(), std::strerror(errno));
      return run;
    }
  }
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else {
    std::fprintf(stderr, "system test: %s ended by signal %d\n", sandbox.c_str(), WTERMSIG(status));
    run.status = 128 + WTERMSIG(status);
  }
  return run;
}

class SandboxUnavailable : public ::testing::Environment {
 public:
  explicit SandboxUnavailable(std::string reason) : reason_(std::move(reason)) {}
  void SetUp() override { GTEST_SKIP() << "system test skipped, no sandbox: " << reason_; }

 private:
  std::string reason_;
};

}  // namespace

int main(int argc, char** argv) {
  if (needsNoSandbox(argc, argv) || Velk::Testing::insideSandbox()) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  SandboxRun run = runInSandbox(argc, argv);
  if (run.status != kSandboxUnavailable) return run.status;

  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new SandboxUnavailable(run.reason.empty() ? "tools/sandbox answered 77 without a reason" : run.reason));
  int rc = RUN_ALL_TESTS();
  return rc == 0 ? kSandboxUnavailable : rc;
}
