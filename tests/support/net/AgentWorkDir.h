// A working directory for a real velktva_sys, for system tests: the test PKI's agent certificate,
// key and CA, and a "velktva_sys.conf" that a test adjusts before it starts the agent.
//
//   AgentWorkDir dir;                                   // defaults below, a free listener port
//   dir.set("SA_SAMBA", "syncEnabled", "1");
//   dir.writeConfig();
//   velktest::DaemonProcess agent(velktest::AgentWorkDir::program(), dir.path(), "velktva_sys.pid");
//   velktest::testClient(dir.port()).exchange(buildSyncUserRequest(request), 10000, &answer, &why);
//
// Defaults: [SA_CORE] the port, rcvTimeout 10, agent.pem/agent.key/ca.pem, trustOptionsServer 2;
// [SA_LOG] "velktva_sys.log", level 16, file output, 10 MiB; [SA_SYSTEM] syncEnabled 1, syncPolicy 0,
// the shadow tools as account commands; [SA_SAMBA] syncEnabled 0. The directory is removed at the end.
// set(), add(), writeConfig() and trace() are DaemonWorkDir's.
#pragma once

#include <string>

#include "Velk/Types.h"
#include "globals/net/SyncUserClient.h"
#include "tests/support/net/DaemonWorkDir.h"

namespace velktest {

class AgentWorkDir : public DaemonWorkDir {
 public:
  AgentWorkDir();

  // The agent binary of this build tree (absolute path).
  static std::string program();

  CUINT4 port() const { return port_; }

 private:
  CUINT4 port_;
};

// A client of the agent at 127.0.0.1:port with identity.pem/.key of the test PKI (the proxy's
// certificate by default), trusting its CA.
SyncUserClient testClient(CUINT4 port, const std::string& identity = "proxy");

}  // namespace velktest
