// A test host of tools/sandbox made a server of its own by tools/sandbox-host, for system tests and
// benchmarks that run several daemons side by side, each with its own accounts, home directories,
// Samba state and host name:
//
//   velktest::SandboxHost agent2("agent2");            // its /etc, /home, ... made on first use
//   velktest::DaemonProcess agent(AgentWorkDir::program(), dir.path(), "velktva_sys.pid", "",
//                                 agent2.launcher());  // the agent runs on agent2
//   velktest::readAccount("alice", agent2.path("/etc"));  // what the agent did there
//
// The host shares the sandbox's network namespace: it answers on its address (agent2: 127.0.0.3)
// as on every loopback address, so daemons of different hosts need different ports.
#pragma once

#include <string>
#include <vector>

#include "tests/support/Subprocess.h"

namespace velktest {

class SandboxHost {
 public:
  // Makes the host ready (tools/sandbox-host NAME); throws std::runtime_error saying why not
  // (outside the sandbox, or NAME is no test host).
  explicit SandboxHost(std::string name);

  const std::string& name() const { return name_; }
  // The host's address in the sandbox's /etc/hosts.
  const std::string& address() const { return address_; }
  // Where the sandbox sees a path of the host: path("/etc") is the host's /etc; a path outside the
  // host's own directories is the sandbox's and comes back unchanged.
  std::string path(const std::string& hostPath) const;
  // The command that runs a program on the host (as a DaemonProcess launcher, or before a
  // runProgram argv): tools/sandbox-host [--user USER] NAME --. With a user, the program runs as
  // that unprivileged user (made as a system account on the host when it has none).
  std::vector<std::string> launcher(const std::string& user = "") const;
  // Runs argv on the host and returns what it did.
  ProgramRun run(const std::vector<std::string>& argv, const std::string& stdinText = "",
                 int timeoutMs = 30000) const;
  // Starts the host's smbd on 127.0.0.1:139 unless it runs; throws saying why not (another host's
  // smbd holds the port). It runs until the sandbox ends.
  void startSmbd() const;

 private:
  std::string name_;
  std::string address_;
};

}  // namespace velktest
