/*
 * Tests runCommand, runCommandOutcome and isProcessRunning against real bash commands. The cases
 * cover exit status and error text, deaths by signal, the time limit on the whole process group,
 * feeding standard input, which descriptors the child inherits, and failures to start or to wait.
 * Most tests run twice through CommandRunnerModes, once with watchProcessFd set and once with it
 * cleared. The run helper fills the buffer with canaries, so every case also checks that nothing
 * is written at or beyond the error size it passes.
 */
#include "globals/CommandRunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/TempDir.h"

namespace {

using velktest::TempDir;

constexpr char kCanary = '#';
// Bigger than the largest error size used here (1024), so canaries always follow the part the
// runner may write.
constexpr size_t kBufferSize = 1100;

struct Outcome {
  int result;
  std::string text;
  // When errorSize is 0, this also requires that "untouched" is left as it was.
  bool canaryIntact;  // nothing written at or after errorSize
};

// Runs with a buffer that starts with "untouched" and is filled with canaries behind it.
Outcome run(const CommandRunSettings& settings, const std::string& command, const char* stdinText,
            CUINT4 errorSize) {
  char buffer[kBufferSize];
  memset(buffer, kCanary, sizeof buffer);
  // Ten bytes: the nine letters of "untouched" plus the zero that ends them.
  memcpy(buffer, "untouched", 10);
  Outcome o;
  o.result = runCommand(settings, command.c_str(), stdinText, buffer, errorSize);
  // Bytes below 10 are skipped because they hold "untouched". For example, with errorSize 1 only
  // byte 0 may be written, and bytes 1 to 9 are not checked.
  size_t from = std::max<size_t>(errorSize, 10);
  o.canaryIntact = true;
  for (size_t i = from; i < sizeof buffer; ++i) o.canaryIntact = o.canaryIntact && buffer[i] == kCanary;
  if (errorSize == 0) o.canaryIntact = o.canaryIntact && memcmp(buffer, "untouched", 10) == 0;
  // The text is read up to the first zero but never past errorSize. With size 0 it reports
  // "untouched", because nothing may be written at all.
  o.text = errorSize == 0 ? "untouched" : std::string(buffer, strnlen(buffer, errorSize));
  return o;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

CommandRunSettings settingsFor(bool watchProcessFd) {
  CommandRunSettings s;
  s.watchProcessFd = watchProcessFd;
  return s;
}

class CommandRunnerModes : public ::testing::TestWithParam<bool> {};
// The instances are named ProcessFd when watchProcessFd is true and Polling when it is false.
INSTANTIATE_TEST_SUITE_P(Wake, CommandRunnerModes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ProcessFd" : "Polling"; });

TEST_P(CommandRunnerModes, ExitStatusAndErrorText) {
  const std::string x255(255, 'x');
  // The expected texts show the rules. Exit 0 leaves the buffer untouched. One trailing line feed
  // is dropped ("two\n\n" gives "two\n"). Error text is capped at 255 characters. A size of 10
  // keeps 9 characters plus the ending zero, a size of 1 gives "", and a size of 0 writes nothing.
  // Output only on stdout still gives an empty text.
  struct Case {
    const char* command;
    CUINT4 errorSize;
    int result;
    std::string text;
  } cases[] = {
      {"echo noise >&2; exit 0", 250, 0, "untouched"},
      {"echo 'no such user' >&2; exit 1", 250, 1, "no such user"},
      {"printf 'two\\n\\n' >&2; exit 4", 250, 4, "two\n"},
      {"echo only-stdout; exit 3", 250, 3, ""},
      {"head -c 400 /dev/zero | tr '\\0' x >&2; exit 2", 1024, 2, x255},
      {"head -c 400 /dev/zero | tr '\\0' x >&2; exit 2", 10, 2, std::string(9, 'x')},
      {"head -c 400 /dev/zero | tr '\\0' x >&2; exit 2", 1, 2, ""},
      {"echo lost >&2; exit 2", 0, 2, "untouched"},
      // More than a pipe holds: read while it runs, so it ends by itself rather than at the limit.
      {"head -c 1000000 /dev/zero | tr '\\0' x >&2; exit 5", 1024, 5, x255},
      {"printf '\\xff\\x80 high' >&2; exit 255", 250, 255, "\xff\x80 high"},
      {"echo bad >&2; exit 9", 250, 9, "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + std::string(" size ") + std::to_string(c.errorSize));
    Outcome o = run(settingsFor(GetParam()), c.command, nullptr, c.errorSize);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.text, c.text);
    EXPECT_TRUE(o.canaryIntact);
  }
}

TEST_P(CommandRunnerModes, SignalIsReportedWithProcessId) {
  TempDir dir;
  const std::string command = "echo $$ > " + dir.file("pid") + "; echo dying >&2; kill -TERM $$";
  for (CUINT4 errorSize : {250u, 8u, 0u}) {
    SCOPED_TRACE(errorSize);
    Outcome o = run(settingsFor(GetParam()), command, nullptr, errorSize);
    EXPECT_EQ(o.result, SIGTERM);
    std::string full = "Process " + readFile(dir.file("pid")) + " terminated through signal 15";
    // The signal message replaces anything the command wrote to error output and is cut to
    // errorSize - 1 characters: size 8 gives "Process".
    EXPECT_EQ(o.text, errorSize == 0 ? "untouched" : full.substr(0, errorSize - 1));
    EXPECT_TRUE(o.canaryIntact);
  }
}

// The outcome keeps apart what the one number mixes: exit status 32 and death by signal 32.
TEST(CommandRunner, OutcomeTellsExitStatusFromSignal) {
  struct Case {
    const char* command;
    CommandOutcome::Ending ending;
    int code;
  } cases[] = {
      {"exit 32", CommandOutcome::EXITED, 32},
      {"exit 0", CommandOutcome::EXITED, 0},
      {"kill -s 32 $$", CommandOutcome::SIGNALLED, 32},
      {"kill -KILL $$", CommandOutcome::SIGNALLED, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    char text[250] = "";
    CommandOutcome o = runCommandOutcome(CommandRunSettings{}, c.command, nullptr, text, sizeof text);
    EXPECT_EQ(o.ending, c.ending);
    EXPECT_EQ(o.code, c.code);
    // combined() equals the single number runCommand returns. Both exit 32 and signal 32 give 32,
    // which is why the outcome keeps the ending separately.
    EXPECT_EQ(o.combined(), runCommand(c.command, nullptr, nullptr, 0));
  }
  CommandRunSettings noShell;
  noShell.shell = nullptr;
  // With no shell set, nothing runs; the outcome is NOT_RUN with code -1.
  CommandOutcome o = runCommandOutcome(noShell, "true", nullptr, nullptr, 0);
  EXPECT_EQ(o.ending, CommandOutcome::NOT_RUN);
  EXPECT_EQ(o.code, -1);
}

// The limit ends the command's whole process group, not only the shell.
TEST_P(CommandRunnerModes, TimeLimitKillsGroup) {
  TempDir dir;
  CommandRunSettings s = settingsFor(GetParam());
  s.firstWaitMs = 25;
  s.pollMs = 100;
  // This limit comes to 25 + 4 * 100 = 425 ms. The test allows anything from 400 ms up to 5 s.
  s.maxPolls = 4;
  const std::string command = "echo $$ > " + dir.file("pid") + "; sleep 30 & echo $! > " +
                              dir.file("grandchild") + "; sleep 30; exit 0";
  auto started = std::chrono::steady_clock::now();
  Outcome o = run(s, command, nullptr, 250);
  auto elapsed = std::chrono::steady_clock::now() - started;

  // 9 is SIGKILL, the signal that the time limit sends.
  EXPECT_EQ(o.result, 9);
  EXPECT_EQ(o.text, "Process " + readFile(dir.file("pid")) + " terminated through signal 9");
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  EXPECT_LT(elapsed, std::chrono::seconds(5));

  std::string grandchild = readFile(dir.file("grandchild"));
  ASSERT_FALSE(grandchild.empty());
  bool gone = false;
  // Polls for up to 2 s, because the grandchild may take a moment to end after its group is
  // killed.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !isProcessRunning(std::stoi(grandchild));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " outlived the limit";
}

TEST_P(CommandRunnerModes, StandardInput) {
  TempDir dir;
  // Quotes, substitutions, backslashes, a line feed and high bytes. If any of it were run by the
  // shell, pwned would exist, and the check at the end rules that out.
  const std::string hostile = "pa'ss\"wo rd; touch " + dir.file("pwned") + " $(touch " + dir.file("pwned") +
                              ") `touch " + dir.file("pwned") + "` \\ $HOME *\nsecond line\t\xc3\xa9\xff";
  // 1 << 20 = 1048576 bytes, the count that wc -c is expected to report.
  const std::string mib(1 << 20, 'p');
  struct Case {
    const char* command;
    const char* input;
    int result;
    std::string text;
  } cases[] = {
      {"cat >&2; exit 1", hostile.c_str(), 1, hostile},
      // The text reaches the command through the pipe only: the shell's arguments are bash -c command.
      {"cat >/dev/null; tr '\\0' '|' </proc/$$/cmdline >&2; exit 1", hostile.c_str(), 1,
       "bash|-c|cat >/dev/null; tr '\\0' '|' </proc/$$/cmdline >&2; exit 1|"},
      // A reader to the end gets the whole text and its end at once.
      {"wc -c >&2; exit 1", mib.c_str(), 1, "1048576"},
      {"cat; exit 7", "", 7, ""},
      // The command stops reading: the rest is dropped without SIGPIPE in this process.
      {"exec 0<&-; sleep 0.2; exit 6", mib.c_str(), 6, ""},
      // Its standard output is read and dropped while it runs.
      {"cat >/dev/null; head -c 1000000 /dev/zero; exit 8", "x", 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto started = std::chrono::steady_clock::now();
    // The same 1024-byte error size is used for every case.
    Outcome o = run(settingsFor(GetParam()), c.command, c.input, 1024);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.text, c.text);
    // Each case must end within 5 s, well below the default limit of about 10.5 s, so none of them
    // is stopped by the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  EXPECT_EQ(access(dir.file("pwned").c_str(), F_OK), -1) << "the input text was run";
}

// Only descriptors 0 to 2 reach the command, also one a library left without close-on-exec.
TEST_P(CommandRunnerModes, ChildGetsOnlyStandardDescriptors) {
  // This descriptor is opened without O_CLOEXEC, so only the runner can keep it out of the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The [ -e ] test drops any listed entry that has already closed by the time it is tested.
  const char* command =
      "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\" >&2; done; exit 1";
  EXPECT_EQ(run(settingsFor(GetParam()), command, nullptr, 250).text, "0 1 2 ");
  // Also with input, where descriptor 0 is a pipe, the child sees only 0, 1 and 2.
  EXPECT_EQ(run(settingsFor(GetParam()), command, "input", 250).text, "0 1 2 ");
  close(leaked);
}

TEST(CommandRunner, ShellThatCannotStartGives127) {
  CommandRunSettings s;
  s.shell = "/nonexistent/bash";
  Outcome o = run(s, "exit 0", nullptr, 250);
  EXPECT_EQ(o.result, 127);
  // Error code 2 is the errno returned when exec finds no such file.
  EXPECT_EQ(o.text, "Cannot execute /nonexistent/bash (ErrorCode: 2)");
}

TEST(CommandRunner, FailuresToRunOrWaitGiveMinusOne) {
  Outcome o = run(CommandRunSettings{}, "", nullptr, 250);
  EXPECT_EQ(o.result, 0);  // an empty line is a command that does nothing

  char text[100] = "untouched";
  // A null command line returns -1 and fills the text rather than running anything.
  EXPECT_EQ(runCommand(nullptr, nullptr, text, sizeof text), -1);
  EXPECT_STREQ(text, "Cannot start command: no command line");

  // Out of descriptors part-way: nothing runs and no pipe end stays open.
  int lowestFree = open("/dev/null", O_RDONLY);
  // lowestFree is the lowest free descriptor number. Setting the soft limit to lowestFree + spare
  // leaves room for exactly spare new descriptors.
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit previousLimit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previousLimit), 0);
  for (const char* input : {static_cast<const char*>(nullptr), "input"}) {
    for (int spare : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::to_string(spare) + (input ? " with input" : ""));
      rlimit tight = previousLimit;
      tight.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
      Outcome o = run(CommandRunSettings{}, "exit 0", input, 250);
      // The limit is restored right after the run so that the leak check below can open its
      // descriptor even when spare is 0.
      setrlimit(RLIMIT_NOFILE, &previousLimit);
      // Without input, up to two spare descriptors are too few; with input, up to three are. The
      // case of three spares without input is not checked.
      if (input != nullptr || spare < 3) {
        EXPECT_EQ(o.result, -1);
        EXPECT_NE(o.text.find("Cannot start command:"), std::string::npos) << o.text;
        EXPECT_NE(o.text.find("(ErrorCode: 24)"), std::string::npos) << o.text;
      }
      int next = open("/dev/null", O_RDONLY);
      // If the next open returns lowestFree, every descriptor the failed start opened was closed
      // again.
      EXPECT_EQ(next, lowestFree) << "a descriptor was left open";
      close(next);
    }
  }

  // With SIGCHLD ignored the kernel reaps the child itself, so the wait fails.
  for (bool watch : {true, false}) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    // Both watch modes must report the wait failure with -1.
    Outcome failed = run(settingsFor(watch), "exit 0", nullptr, 250);
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(failed.result, -1);
    EXPECT_NE(failed.text.find("Waiting for process"), std::string::npos) << failed.text;
  }
}

TEST(IsProcessRunning, TellsLivingFromEndedProcesses) {
  EXPECT_TRUE(isProcessRunning(getpid()));
  // INT_MAX is larger than any pid the kernel hands out, so no such process can exist.
  EXPECT_FALSE(isProcessRunning(INT_MAX));
  EXPECT_FALSE(isProcessRunning(-1));

  pid_t sleeper = fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    // The child waits until a signal arrives, so it stays alive until the test kills it.
    pause();
    _exit(0);
  }
  EXPECT_TRUE(isProcessRunning(sleeper));
  kill(sleeper, SIGKILL);
  siginfo_t info{};
  // WNOWAIT waits until the child has died but leaves it as a zombie. The next check therefore
  // sees an unreaped process.
  ASSERT_EQ(waitid(P_PID, sleeper, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(isProcessRunning(sleeper)) << "a zombie counts as ended";
  // Reaps the zombie so that no child is left behind.
  waitpid(sleeper, nullptr, 0);
}

}  // namespace
