// Runs the system's tools: one command line through "/bin/bash" "-c", under a fixed time limit.
//
// Build every command line with CommandLine (globals/CommandLine.h): outside values go in as one
// quoted shell word each, passwords only through stdinText.
#pragma once

#include "Velk/Types.h"

// How runCommand starts and waits. The defaults are the daemons' values; the others exist so that
// tests and tools can shorten the limit or start another shell.
struct CommandRunSettings {
  const char* shell = "/bin/bash";
  CUINT4 firstWaitMs = 25;  // the limit is firstWaitMs + maxPolls * pollMs
  CUINT4 pollMs = 75;
  CUINT4 maxPolls = 140;
  // Wake at once when the command ends (a process descriptor); false polls the child every pollMs
  // after firstWaitMs, as on kernels without process descriptors.
  bool watchProcessFd = true;
};

// Runs command through the shell as "bash" "-c" command, its standard input the text stdinText (or
// the null device when it is null), and waits for it at most 10,525 ms; then its whole process group
// is killed with SIGKILL. The child has only descriptors 0 to 2 and its own process group. Returns:
//   -1          nothing could be started (pipe, null device or fork), or waiting for the child
//               failed; errorText says which call failed;
//   1 to 127    the signal that ended the command (9 when the limit was reached); errorText holds
//               "Process %d terminated through signal %d";
//   otherwise   the exit status (127 when the shell cannot be started); when it is not 0, errorText
//               holds the first (at most 255) bytes of its error output without one final line feed;
//               when it is 0, errorText is left as it was.
// errorText receives at most errorSize bytes with the terminator; errorSize 0 writes nothing. Standard
// and error output are read while the command runs, so a command that writes a lot is not held.
// Any thread may call it; the calling thread blocks until the command has ended.
int runCommand(const char* command, const char* stdinText, char* errorText, CUINT4 errorSize);
int runCommand(const CommandRunSettings& settings, const char* command, const char* stdinText,
               char* errorText, CUINT4 errorSize);

// How a command ended, with the exit status and the signal kept apart: runCommand's one number
// cannot tell a command killed by signal 32 from one that exited with 32.
struct CommandOutcome {
  enum Ending {
    NOT_RUN,    // nothing could be started, or waiting for it failed; code is -1
    EXITED,     // code is the exit status
    SIGNALLED,  // code is the signal that ended it (9 when the limit was reached)
  };
  Ending ending;
  int code;

  // runCommand's one number for this outcome.
  int combined() const { return code; }
};
// runCommand with the same steps, error text and limit, returning how the command ended.
CommandOutcome runCommandOutcome(const CommandRunSettings& settings, const char* command,
                                 const char* stdinText, char* errorText, CUINT4 errorSize);

// False when "/proc/<pid>/status" cannot be opened or its "State:" line shows a zombie ('Z'); true
// otherwise, also when no "State:" line is found.
CBOOL isProcessRunning(int pid);
