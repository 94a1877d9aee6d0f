/*
 * Wraps the tools/sandbox-host script for one test host. The constructor looks up the host's
 * address in kTestHosts and has the tool prepare the host. launcher() builds the prefix that runs
 * a command there, and path() maps host paths onto the directories the sandbox sees under
 * kHostsRoot. run() and startSmbd() both go through runProgram, and check() turns a failure of the
 * tool into std::runtime_error.
 */
#include "tests/support/SandboxHost.h"

#include <stdexcept>
#include <utility>

#include "tests/support/Sandbox.h"

namespace velktest {

namespace {

const char kTool[] = VELK_SOURCE_DIR "/tools/sandbox-host";
const char kHostsRoot[] = "/run/velk-sandbox/hosts/";

// The host's own directories and their names under its root (tools/sandbox-host).
const std::pair<const char*, const char*> kOwnDirs[] = {
    {"/etc", "etc"},
    {"/home", "home"},
    {"/var/mail", "mail"},
    {"/var/lib/samba", "lib-samba"},
    {"/var/log", "log"},
    {"/var/cache/samba", "cache-samba"},
    {"/run/samba", "run-samba"},
};

// Turns a non-zero exit into an exception that carries the tool's standard error.
void check(const ProgramRun& run, const std::string& what) {
  if (run.status != 0)
    throw std::runtime_error(what + " failed (exit " + std::to_string(run.status) + "): " + run.err);
}

}  // namespace

SandboxHost::SandboxHost(std::string name) : name_(std::move(name)) {
  for (const Velk::Testing::TestHost& h : Velk::Testing::kTestHosts) {
    if (name_ == h.shortName || name_ == h.name) address_ = h.address;
  }
  if (address_.empty()) throw std::runtime_error("'" + name_ + "' is no test host of tools/sandbox");
  check(runProgram({kTool, name_}), std::string(kTool) + " " + name_);
}

std::string SandboxHost::path(const std::string& hostPath) const {
  for (const auto& [dir, own] : kOwnDirs) {
    std::string d = dir;
    // Comparing with d plus "/" keeps /etcx from counting as under /etc. For agent2, /etc/passwd
    // becomes /run/velk-sandbox/hosts/agent2/etc/passwd.
    if (hostPath == d || hostPath.compare(0, d.size() + 1, d + "/") == 0)
      return kHostsRoot + name_ + "/" + own + hostPath.substr(d.size());
  }
  return hostPath;
}

std::vector<std::string> SandboxHost::launcher(const std::string& user) const {
  std::vector<std::string> command{kTool};
  // With user "bob" the result reads kTool --user bob NAME --, and run() appends argv after the
  // "--".
  if (!user.empty()) command.insert(command.end(), {"--user", user});
  command.insert(command.end(), {name_, "--"});
  return command;
}

ProgramRun SandboxHost::run(const std::vector<std::string>& argv, const std::string& stdinText,
                            int timeoutMs) const {
  std::vector<std::string> command = launcher();
  command.insert(command.end(), argv.begin(), argv.end());
  return runProgram(command, stdinText, timeoutMs);
}

void SandboxHost::startSmbd() const {
  // Allows 40 seconds, more than runProgram's default, for the tool to finish.
  check(runProgram({kTool, "--smbd", name_}, "", 40000), std::string(kTool) + " --smbd " + name_);
}

}  // namespace velktest
