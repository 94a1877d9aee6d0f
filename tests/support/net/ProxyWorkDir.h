// A working directory for a real velktvp, for system tests, the demo and benchmarks: the test PKI's
// proxy certificate, key and CA, and a "velktvp.conf" that a test adjusts before it starts the proxy.
//
//   ProxyWorkDir dir;                                  // defaults below, a free listener port
//   dir.addDomain("alpha", "*", "", {{"agent1.velk.test", agentPort, 1}});
//   dir.writeConfig();
//   velktest::DaemonProcess proxy(velktest::ProxyWorkDir::program(), dir.path(), "velktvp.pid");
//
// Defaults: [SP_CORE] the port, rcvTimeout 10, ConnectTimeout 2, proxy.pem/proxy.key/ca.pem,
// trustOptionsServer and trustOptionsClient 2 (the peer's purposes required), UsrHoldTimeout 60,
// SaProcessTimeout 30, AuthDomain VELKTEST with AuthDomainType 0; [SP_LOG] "velktvp.log", level 16,
// file output, 10 MiB; [SP_LDAP] empty. The directory is removed at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Velk/Types.h"
#include "tests/support/net/DaemonWorkDir.h"

namespace velktest {

class ProxyWorkDir : public DaemonWorkDir {
 public:
  // One agent of a domain: its host name (or address), its port and its priority.
  struct AgentRef {
    std::string name;
    CUINT4 port;
    int priority;
  };

  ProxyWorkDir();

  // The proxy binary of this build tree (absolute path).
  static std::string program();

  CUINT4 port() const { return port_; }
  // Appends an [SP_DOMAIN] section (up to two agents, as the file allows).
  void addDomain(const std::string& name, const std::string& allow, const std::string& deny,
                 const std::vector<AgentRef>& agents);
  // Gives the directory and everything in it to uid and gid, for a proxy run as that user (after
  // everything the proxy reads or writes there, such as "./bin/velk_ldap", is in place).
  void giveTo(uid_t uid, gid_t gid);

 private:
  CUINT4 port_;
};

}  // namespace velktest
