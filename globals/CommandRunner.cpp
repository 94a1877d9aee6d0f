#include "globals/CommandRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

// The error text keeps at most this many bytes of the command's error output.
constexpr size_t kErrorOutputMax = 255;
// Bytes read from one pipe per wake-up, so that a command writing without pause cannot keep the
// runner from its time limit.
constexpr size_t kDrainPerWake = 64 * 1024;

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void setErrorText(char* errorText, CUINT4 errorSize, const char* format, ...) VELK_PRINTF(3, 4);
void setErrorText(char* errorText, CUINT4 errorSize, const char* format, ...) {
  if (errorText == nullptr || errorSize == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(errorText, errorSize, format, args);
  va_end(args);
}

// Keeps a new descriptor off 0 to 2: the child's dup2 onto 0 to 2 must never meet its own source,
// since dup2 of a descriptor onto itself leaves its close-on-exec flag set and exec would close it.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  writeEnd.reset(aboveStdio(ends[1]));
  if (!writeEnd.isOpen()) {
    int saved = errno;
    close(ends[0]);
    errno = saved;
    return false;
  }
  readEnd.reset(aboveStdio(ends[0]));
  return readEnd.isOpen();
}

bool setNonBlocking(const Fd& fd) {
  int flags = fcntl(fd.get(), F_GETFL);
  return flags >= 0 && fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

int openProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
#else
  (void)pid;
  return -1;
#endif
}

// One write to a pipe whose reader may be gone: EPIPE is returned, and the SIGPIPE that the kernel
// sends to this thread is taken back, so it never reaches the daemon.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigemptyset(&pending);
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written = write(fd, data, size);
  int saved = errno;
  if (written < 0 && saved == EPIPE && !alreadyPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

// Reads what the pipe holds now, at most limit bytes, keeping the first bytes in keep (up to
// keepMax). Returns false when the pipe is at its end or broken; it is then closed.
bool drainPipe(Fd& fd, char* keep, size_t keepMax, size_t& kept, size_t limit) {
  char chunk[4096];
  size_t total = 0;
  while (total < limit) {
    ssize_t n = read(fd.get(), chunk, std::min(sizeof chunk, limit - total));
    if (n > 0) {
      if (keep != nullptr && kept < keepMax) {
        size_t take = std::min(keepMax - kept, static_cast<size_t>(n));
        memcpy(keep + kept, chunk, take);
        kept += take;
      }
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    fd.reset();
    return false;
  }
  return true;
}

// Everything the child needs, made before fork: after fork a threaded parent's child may only make
// async-signal-safe calls.
struct ChildPlan {
  const char* shell;
  char* const* argv;
  int in, out, err;
  char execFailure[320];  // "Cannot execute <shell> (ErrorCode: " - the number and ")\n" follow
  size_t execFailureLength;
  struct sigaction defaultAction;
  sigset_t emptyMask;
};

[[noreturn]] void runChild(const ChildPlan& plan) {
  // The daemon ignores SIGPIPE and threads may block signals; both would pass through exec.
  sigaction(SIGPIPE, &plan.defaultAction, nullptr);
  sigprocmask(SIG_SETMASK, &plan.emptyMask, nullptr);
  // Its own process group, so that the time limit can end everything the command started.
  setpgid(0, 0);
  if (dup2(plan.in, 0) < 0 || dup2(plan.out, 1) < 0 || dup2(plan.err, 2) < 0) _exit(127);
  // Descriptors of libraries that did not ask for close-on-exec stay behind too.
  close_range(3, ~0U, 0);
  execve(plan.shell, plan.argv, environ);

  int code = errno;
  char digits[16];
  size_t n = sizeof digits;
  do {
    digits[--n] = static_cast<char>('0' + code % 10);
    code /= 10;
  } while (code > 0 && n > 0);
  ssize_t ignored = write(2, plan.execFailure, plan.execFailureLength);
  ignored = write(2, digits + n, sizeof digits - n);
  ignored = write(2, ")\n", 2);
  (void)ignored;
  _exit(127);
}

int pollTimeoutMs(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
  return static_cast<int>(std::min<long long>((us + 999) / 1000, INT_MAX));
}

}  // namespace

int runCommand(const char* command, const char* stdinText, char* errorText, CUINT4 errorSize) {
  return runCommand(CommandRunSettings{}, command, stdinText, errorText, errorSize);
}

int runCommand(const CommandRunSettings& settings, const char* command, const char* stdinText,
               char* errorText, CUINT4 errorSize) {
  return runCommandOutcome(settings, command, stdinText, errorText, errorSize).combined();
}

CommandOutcome runCommandOutcome(const CommandRunSettings& settings, const char* command,
                                 const char* stdinText, char* errorText, CUINT4 errorSize) {
  const CommandOutcome notRun{CommandOutcome::NOT_RUN, -1};
  if (command == nullptr || settings.shell == nullptr) {
    setErrorText(errorText, errorSize, "Cannot start command: no command line");
    return notRun;
  }
  const bool withInput = stdinText != nullptr;
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, devNull;
  const char* failedCall = nullptr;
  if (withInput) {
    if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite)) failedCall = "pipe";
  } else {
    devNull.reset(aboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!devNull.isOpen()) failedCall = "open /dev/null";
  }
  if (failedCall == nullptr && !makePipe(errRead, errWrite)) failedCall = "pipe";
  if (failedCall == nullptr && withInput && (!setNonBlocking(inWrite) || !setNonBlocking(outRead)))
    failedCall = "fcntl";
  if (failedCall == nullptr && !setNonBlocking(errRead)) failedCall = "fcntl";
  if (failedCall != nullptr) {
    int failure = errno;  // before the descriptors close
    setErrorText(errorText, errorSize, "Cannot start command: %s failed (ErrorCode: %d)", failedCall,
                 failure);
    return notRun;
  }

  const char* argv[] = {"bash", "-c", command, nullptr};
  ChildPlan plan{};
  plan.shell = settings.shell;
  plan.argv = const_cast<char* const*>(argv);
  plan.in = withInput ? inRead.get() : devNull.get();
  plan.out = withInput ? outWrite.get() : devNull.get();
  plan.err = errWrite.get();
  int length =
      snprintf(plan.execFailure, sizeof plan.execFailure, "Cannot execute %s (ErrorCode: ", settings.shell);
  plan.execFailureLength = std::min(static_cast<size_t>(std::max(length, 0)), sizeof plan.execFailure - 1);
  plan.defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&plan.defaultAction.sa_mask);
  sigemptyset(&plan.emptyMask);

  pid_t pid = fork();
  if (pid < 0) {
    setErrorText(errorText, errorSize, "Cannot start command: fork failed (ErrorCode: %d)", errno);
    return notRun;
  }
  if (pid == 0) runChild(plan);

  // Also here: whichever of parent and child comes first, the group exists before any kill.
  setpgid(pid, pid);
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  devNull.reset();

  Fd processFd;
  if (settings.watchProcessFd) processFd.reset(openProcessFd(pid));

  const char* input = stdinText;
  size_t inputLeft = withInput ? strlen(stdinText) : 0;
  // A command that reads to the end of its input must see the end as soon as the text is written.
  if (inputLeft == 0) inWrite.reset();

  char errorOutput[kErrorOutputMax];
  size_t errorKept = 0;
  size_t discarded = 0;

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(settings.firstWaitMs +
                                        static_cast<uint64_t>(settings.maxPolls) * settings.pollMs);
  Clock::time_point nextCheck = start + std::chrono::milliseconds(settings.firstWaitMs);
  enum { RUNNING, ENDED, WAIT_FAILED } state = RUNNING;
  int status = 0;
  int waitError = 0;

  for (;;) {
    pollfd fds[4];
    nfds_t count = 0;
    int inIndex = -1, outIndex = -1, errIndex = -1;
    if (inWrite.isOpen()) {
      inIndex = static_cast<int>(count);
      fds[count++] = {inWrite.get(), POLLOUT, 0};
    }
    if (outRead.isOpen()) {
      outIndex = static_cast<int>(count);
      fds[count++] = {outRead.get(), POLLIN, 0};
    }
    if (errRead.isOpen()) {
      errIndex = static_cast<int>(count);
      fds[count++] = {errRead.get(), POLLIN, 0};
    }
    if (processFd.isOpen()) fds[count++] = {processFd.get(), POLLIN, 0};

    Clock::time_point now = Clock::now();
    int timeout = pollTimeoutMs(now, processFd.isOpen() ? deadline : std::min(deadline, nextCheck));
    int ready = poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      // poll cannot wait (no memory): wait out the step instead of spinning.
      const timespec pause{timeout / 1000, (timeout % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
    }
    if (ready > 0) {
      if (inIndex >= 0 && fds[inIndex].revents != 0) {
        bool pipeFull = false;
        while (inputLeft > 0 && !pipeFull) {
          ssize_t n = writeWithoutSigpipe(inWrite.get(), input, inputLeft);
          if (n > 0) {
            input += n;
            inputLeft -= static_cast<size_t>(n);
          } else if (n < 0 && errno == EAGAIN) {
            pipeFull = true;
          } else if (!(n < 0 && errno == EINTR)) {
            break;  // the command closed its input: the rest has no reader
          }
        }
        if (!pipeFull) inWrite.reset();
      }
      if (outIndex >= 0 && fds[outIndex].revents != 0)
        drainPipe(outRead, nullptr, 0, discarded, kDrainPerWake);
      if (errIndex >= 0 && fds[errIndex].revents != 0)
        drainPipe(errRead, errorOutput, sizeof errorOutput, errorKept, kDrainPerWake);
    }

    pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      state = ENDED;
      break;
    }
    if (waited < 0 && errno != EINTR) {
      waitError = errno;
      state = WAIT_FAILED;
      break;
    }
    now = Clock::now();
    if (now >= deadline) break;
    while (nextCheck <= now) nextCheck += std::chrono::milliseconds(settings.pollMs ? settings.pollMs : 1);
  }

  if (state == RUNNING) {
    // The limit: the whole group, so that nothing the command started outlives it. The child is not
    // reaped yet, so its id still names this group and no other.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    for (;;) {
      pid_t waited = waitpid(pid, &status, 0);
      if (waited == pid) {
        state = ENDED;
        break;
      }
      if (waited < 0 && errno == EINTR) continue;
      waitError = errno;
      state = WAIT_FAILED;
      break;
    }
  }

  if (state == WAIT_FAILED) {
    setErrorText(errorText, errorSize, "Waiting for process %d failed (ErrorCode: %d)", pid, waitError);
    return notRun;
  }
  if (WIFSIGNALED(status)) {
    int signalNumber = WTERMSIG(status);
    setErrorText(errorText, errorSize, "Process %d terminated through signal %d", pid, signalNumber);
    return {CommandOutcome::SIGNALLED, signalNumber};
  }
  int exitStatus = WEXITSTATUS(status);
  if (exitStatus != 0 && errorText != nullptr && errorSize > 0) {
    // What the command wrote just before it ended is still in the pipe.
    if (errRead.isOpen() && errorKept < sizeof errorOutput)
      drainPipe(errRead, errorOutput, sizeof errorOutput, errorKept, kDrainPerWake);
    size_t n = std::min(errorKept, static_cast<size_t>(errorSize) - 1);
    memcpy(errorText, errorOutput, n);
    errorText[n] = '\0';
    n = strlen(errorText);
    if (n > 0 && errorText[n - 1] == '\n') errorText[n - 1] = '\0';
  }
  return {CommandOutcome::EXITED, exitStatus};
}

CBOOL isProcessRunning(int pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* file = fopen(path, "re");
  if (file == nullptr) return 0;
  CBOOL running = 1;
  char line[255];
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, "State:", 6) == 0) {
      // "State:\tZ (zombie)": the letter follows the tab.
      if (strlen(line) > 7 && line[7] == 'Z') running = 0;
      break;
    }
  }
  fclose(file);
  return running;
}
