// The calls through which the security agent's check reaches the system: the account list, the
// shadow entries, the account tools and its pauses. Tests and benchmarks replace them to drive the
// check over accounts that do not exist, record commands instead of running them, and skip waits.
#pragma once

#include <functional>

#include "Velk/Types.h"

class SecPlatform {
 public:
  virtual ~SecPlatform() = default;

  // Calls visit with the name and comment (gecos) field of every entry of the system's account
  // list, in its order.
  virtual void listAccounts(const std::function<void(const char* name, const char* gecos)>& visit);
  // The expiry field of the user's shadow entry (days since the epoch); -1 when the entry does
  // not exist or has no expiry date.
  virtual long shadowExpiry(const char* name);
  // Runs one command line (runCommand, globals/CommandRunner.h) and returns its status.
  virtual int runCommand(const char* line, const char* stdinText, char* errorText, CUINT4 errorSize);
  // Sleeps the whole time: a signal does not end the pause early.
  virtual void pauseMs(CUINT4 ms);
  // One finished message (never a format) to the syslog channel at one of its levels.
  virtual void syslog(CUINT4 level, const char* text);
};
