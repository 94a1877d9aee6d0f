/*
 * Prepares the agent's working directory: the constructor hands the base class the agent's PKI
 * files, file names and six starting sections, then fills in defaults with set(). testClient
 * builds a client from a test PKI identity.
 */
#include "tests/support/net/AgentWorkDir.h"

#include "tests/support/net/TestPki.h"

namespace velktest {

// The base class is built first, so its sections exist when the body's set() calls run, and port_
// is fixed before the body writes it as listenerPort.
AgentWorkDir::AgentWorkDir()
    : DaemonWorkDir({"agent.pem", "agent.key", "ca.pem"}, "velktva_sys.conf", "velktva_sys.log",
                    {"SA_CORE", "SA_LOG", "SA_SYSTEM", "SA_SAMBA", "SA_ACCEPTLIST", "SA_GROUPMAPPING"}),
      port_(closedPort()) {
  set("SA_CORE", "listenerPort", std::to_string(port_));
  set("SA_CORE", "rcvTimeout", "10");
  set("SA_CORE", "tlsCertFile", "agent.pem");
  set("SA_CORE", "tlsKeyFile", "agent.key");
  set("SA_CORE", "tlsCaFile", "ca.pem");
  set("SA_CORE", "trustOptionsServer", "2");
  set("SA_LOG", "logFileName", "velktva_sys.log");
  set("SA_LOG", "logLevel", "16");
  set("SA_LOG", "logToFile", "1");
  set("SA_LOG", "maxLogFileSize", "10485760");
  set("SA_SYSTEM", "syncEnabled", "1");
  set("SA_SYSTEM", "syncPolicy", "0");
  set("SA_SYSTEM", "cmdUserAdd", "/usr/sbin/useradd");
  set("SA_SYSTEM", "cmdUserMod", "/usr/sbin/usermod");
  set("SA_SYSTEM", "cmdUserDel", "/usr/sbin/userdel");
  set("SA_SAMBA", "syncEnabled", "0");
}

std::string AgentWorkDir::program() { return std::string(VELK_BINARY_DIR) + "/velktva_sys"; }

SyncUserClient testClient(CUINT4 port, const std::string& identity) {
  SyncUserClient::Settings settings;
  settings.port = port;
  settings.certFile = pkiFile(identity + ".pem");
  settings.keyFile = pkiFile(identity + ".key");
  settings.caFile = pkiFile("ca.pem");
  return SyncUserClient(settings);
}

}  // namespace velktest
