// Runs a program for a test: arguments passed as they are (no shell), a text on its standard input,
// its standard output and error collected, a time limit.
#pragma once

#include <string>
#include <vector>

namespace velktest {

struct ProgramRun {
  int status = -1;  // exit status; 128 + the signal number when a signal ended it; -1 when it did not run
  bool timedOut = false;  // killed after the time limit
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, writes stdinText to its standard input and closes it, and waits at
// most timeoutMs before killing it. The working directory is the caller's unless workDir is given;
// env adds "NAME=value" entries to the inherited environment. SIGPIPE is ignored in the caller from
// then on, so that a program that does not read its input cannot end the test.
ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& stdinText = "",
                      int timeoutMs = 30000, const std::string& workDir = "",
                      const std::vector<std::string>& env = {});

}  // namespace velktest
