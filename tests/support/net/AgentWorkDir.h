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
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Velk/Types.h"
#include "globals/net/SyncUserClient.h"
#include "tests/support/TempDir.h"

namespace velktest {

class AgentWorkDir {
 public:
  AgentWorkDir();

  // The agent binary of this build tree (absolute path).
  static std::string program();

  // Sets a key of a section (replacing an earlier value); an empty value removes the key.
  void set(const std::string& section, const std::string& key, const std::string& value);
  // Appends a line to a list section ([SA_ACCEPTLIST], [SA_GROUPMAPPING]), which may repeat keys.
  void add(const std::string& section, const std::string& key, const std::string& value);
  // Writes velktva_sys.conf from the settings.
  void writeConfig();
  // The configuration text writeConfig writes.
  std::string configText() const;

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  CUINT4 port() const { return port_; }
  // The trace log's content so far.
  std::string trace() const;

 private:
  TempDir dir_;
  CUINT4 port_;
  std::vector<std::string> sections_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> keys_;
};

// A client of the agent at 127.0.0.1:port with identity.pem/.key of the test PKI (the proxy's
// certificate by default), trusting its CA.
SyncUserClient testClient(CUINT4 port, const std::string& identity = "proxy");

}  // namespace velktest
