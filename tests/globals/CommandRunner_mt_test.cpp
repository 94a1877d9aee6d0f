/*
 * Runs runCommand from four threads at once, eight times in each thread. Every run feeds a unique
 * text that is copied to error output and exits with a unique status, so text or status mixed up
 * between threads would show as a mismatch. Each thread writes only its own failures entry, and
 * that entry is checked after all threads have been joined.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "globals/CommandRunner.h"

namespace {

// Each call has its own pipes and child: four threads at once never see each other's input,
// output or status.
TEST(CommandRunnerThreads, FourThreadsRunCommandsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < kRuns; ++r) {
        const std::string input = "thread " + std::to_string(t) + " run " + std::to_string(r) + " 'x' $(y)";
        // Statuses run from 10 (thread 0, run 0) up to 10 + 3*8 + 7 = 41, so no two runs share
        // one.
        const int status = 10 + t * kRuns + r;
        // cat copies the standard input to error output, so the expected error text is the input
        // itself.
        const std::string command = "cat >&2; exit " + std::to_string(status);
        char text[250] = "";
        int result = runCommand(command.c_str(), input.c_str(), text, sizeof text);
        if (result != status || input != text)
          failures[t] += "run " + std::to_string(r) + ": " + std::to_string(result) + " '" + text + "'\n";
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
