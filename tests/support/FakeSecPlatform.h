// The security agent's system calls played by the test: an account list and shadow expiry dates of
// the test's own, commands recorded (and answered with scripted statuses) instead of run, pauses
// handed to the test instead of slept, syslog lines kept.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "secagent/SecPlatform.h"

namespace velktest {

class FakeSecPlatform : public SecPlatform {
 public:
  struct Account {
    std::string name;
    std::string gecos;
    long expiry = -1;  // the shadow entry's expiry day; -1 none
  };
  struct Command {
    std::string line;
    std::optional<std::string> stdinText;  // nothing: no standard input text
  };

  std::vector<Account> accounts;
  std::vector<Command> commands;
  // The status of a command line (default 0) and the error text a failure writes.
  std::function<int(const std::string& line)> status;
  std::string errorText;
  std::vector<CUINT4> pauses;
  // Called with every pause instead of sleeping, e.g. to move a pinned clock on.
  std::function<void(CUINT4 ms)> onPause;
  std::vector<std::pair<CUINT4, std::string>> syslogLines;

  void listAccounts(const std::function<void(const char*, const char*)>& visit) override {
    for (const Account& a : accounts) visit(a.name.c_str(), a.gecos.c_str());
  }
  long shadowExpiry(const char* name) override {
    for (const Account& a : accounts)
      if (a.name == name) return a.expiry;
    return -1;
  }
  int runCommand(const char* line, const char* stdinText, char* error, CUINT4 errorSize) override {
    commands.push_back({line, stdinText ? std::optional<std::string>(stdinText) : std::nullopt});
    const int rc = status ? status(line) : 0;
    if (rc != 0 && errorSize > 0) snprintf(error, errorSize, "%s", errorText.c_str());
    return rc;
  }
  void pauseMs(CUINT4 ms) override {
    pauses.push_back(ms);
    if (onPause) onPause(ms);
  }
  void syslog(CUINT4 level, const char* text) override { syslogLines.emplace_back(level, text); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Command& c : commands) out.push_back(c.line);
    return out;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : syslogLines)
      if (l.second == text) return true;
    return false;
  }
};

}  // namespace velktest
