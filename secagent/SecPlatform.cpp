/*
 * The SecPlatform methods that reach the running system: the passwd walk, the shadow lookup, the
 * shared command runner, a monotonic-clock pause and the syslog writer. Each method passes
 * straight through, with no state of its own.
 */
#include "secagent/SecPlatform.h"

#include <pwd.h>
#include <shadow.h>

#include <cerrno>
#include <vector>

#include "Velk/Time/Clock.h"
#include "globals/CommandRunner.h"
#include "globals/Runtime.h"
#include "globals/SysLogger.h"

void SecPlatform::listAccounts(const std::function<void(const char* name, const char* gecos)>& visit) {
  setpwent();
  while (struct passwd* pw = getpwent()) visit(pw->pw_name, pw->pw_gecos ? pw->pw_gecos : "");
  endpwent();
}

long SecPlatform::shadowExpiry(const char* name) {
  struct spwd entry;
  struct spwd* found = nullptr;
  std::vector<char> buffer(4096);
  for (;;) {
    int rc = getspnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 4096 bytes until it reaches 1
    // MiB (eight doublings); after that, found stays null and -1 is returned.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  return found ? found->sp_expire : -1;
}

int SecPlatform::runCommand(const char* line, const char* stdinText, char* errorText, CUINT4 errorSize) {
  return ::runCommand(line, stdinText, errorText, errorSize);
}

void SecPlatform::pauseMs(CUINT4 ms) {
  // The clock reads whole milliseconds: one more keeps a truncated start from ending the pause early.
  const int64_t end = Velk::Time::monotonicMs() + ms + 1;
  // Each round sleeps for whatever the clock says is left. For example, with ms 500, end is
  // start+501; a sleep cut short after 200 ms goes on for about 301 more.
  for (int64_t left = ms; left > 0; left = end - Velk::Time::monotonicMs()) sleepMs(CUINT4(left));
}

void SecPlatform::syslog(CUINT4 level, const char* text) { SysLogger::log(level, "%s", text); }
