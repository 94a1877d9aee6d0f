/*
 * Checks the default time limit of runCommand: a command that would sleep for 20 s is stopped with
 * SIGKILL after about 10.5 s. A background sleep that the command started must also be gone
 * afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "globals/CommandRunner.h"
#include "tests/support/TempDir.h"

namespace {

using velktest::TempDir;

std::string readFile(const std::string& path) {
  // Only the first line is read, so the line feed that echo writes does not become part of the pid
  // text.
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// The daemons' own limit: 25 ms + 140 x 75 ms, then the command and what it started are killed.
TEST(CommandRunnerSlow, CommandPastTheLimitIsKilled) {
  TempDir dir;
  // $$ is the shell's own pid and $! is the pid of the background sleep; both are written to files
  // for the checks below.
  const std::string command = "echo $$ > " + dir.file("pid") + "; sleep 60 & echo $! > " +
                              dir.file("grandchild") + "; sleep 20; exit 0";
  char text[250] = "";
  auto started = std::chrono::steady_clock::now();
  int result = runCommand(command.c_str(), nullptr, text, sizeof text);
  auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result, SIGKILL);
  // The error text names the shell's pid and signal 9.
  EXPECT_EQ(std::string(text), "Process " + readFile(dir.file("pid")) + " terminated through signal 9");
  // 25 + 140 * 75 = 10525 ms is the least time that can pass before the kill; 12 s is the upper
  // bound allowed.
  EXPECT_GE(elapsed, std::chrono::milliseconds(10525));
  EXPECT_LT(elapsed, std::chrono::milliseconds(12000));

  const int grandchild = std::stoi(readFile(dir.file("grandchild")));
  // Gives the grandchild up to 100 * 20 ms = 2 s to disappear once the process group has been
  // killed.
  for (int i = 0; i < 100 && isProcessRunning(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(isProcessRunning(grandchild));
}

}  // namespace
