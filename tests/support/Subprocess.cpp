/*
 * Starts a program with fork and execv and connects its standard input, output and error to three
 * pipes. It then feeds the input and drains both outputs in a single poll loop bounded by the time
 * limit. When the limit passes, the child is killed with SIGKILL. Otherwise the loop ends once
 * both output pipes reach end of file. The result holds the exit status, or 128 plus the signal
 * number.
 */
#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velktest {

ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& stdinText, int timeoutMs,
                      const std::string& workDir, const std::vector<std::string>& env) {
  ProgramRun run;
  // O_CLOEXEC keeps these ends out of the program. The copies that dup2 puts on 0, 1 and 2 do not
  // carry the flag, so only those survive execv.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return run;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    run.err = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  // Built before fork, so the child only has to call execv. The pointers point into argv's
  // strings.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    run.err = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Exit codes 126 and 127, as a shell uses them, tell a bad working directory apart from a
    // failed execv. The reason goes to the captured standard error.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) {
      dprintf(2, "cannot change to %s: %s\n", workDir.c_str(), std::strerror(errno));
      _exit(126);
    }
    // putenv here changes only the child's environment, which execv passes on.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execv(args[0], args.data());
    dprintf(2, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // The program may not read its input at all: write what fits without blocking, and give up on the
  // rest when it closes its end.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int inFd = in[1];
  if (stdinText.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // Non-blocking, so a full pipe returns EAGAIN instead of stalling the loop while the program
    // waits to have its output read.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // The remaining time is worked out again each round and used as poll's timeout, so waiting
    // never runs past the deadline.
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now())
                   .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      run.timedOut = true;
      break;
    }
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) p[n++] = {fds[i], POLLIN, 0};
    // When inFd is -1, poll ignores this entry and leaves its revents at 0.
    p[n++] = {inFd, POLLOUT, 0};
    if (poll(p, n, left) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, got);
      } else if (got == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inFd, stdinText.data() + written, stdinText.size() - written);
      if (w > 0) written += w;
      // A write error other than EAGAIN or EINTR, such as EPIPE, counts the whole input as
      // written, so stdin is closed and the rest is dropped.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = stdinText.size();
      if (written == stdinText.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  if (inFd >= 0) close(inFd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout this is 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace velktest
