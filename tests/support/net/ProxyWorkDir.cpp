/*
 * Prepares the working directory for a real velktvp: the constructor fills the SP_CORE and SP_LOG
 * sections with test defaults around a port taken from closedPort, addDomain appends one SP_DOMAIN
 * section per call, and giveTo hands the whole tree to another user so that a proxy run as that
 * user can read and write it. Every setting goes through the base class's set and addSection.
 */
#include "tests/support/net/ProxyWorkDir.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/net/TestPki.h"

namespace velktest {

ProxyWorkDir::ProxyWorkDir()
    : DaemonWorkDir({"proxy.pem", "proxy.key", "ca.pem"}, "velktvp.conf", "velktvp.log",
                    {"SP_CORE", "SP_LOG", "SP_LDAP"}),
      port_(closedPort()) {
  set("SP_CORE", "listenerPort", std::to_string(port_));
  set("SP_CORE", "rcvTimeout", "10");
  set("SP_CORE", "ConnectTimeout", "2");
  set("SP_CORE", "tlsCertFile", "proxy.pem");
  set("SP_CORE", "tlsKeyFile", "proxy.key");
  set("SP_CORE", "tlsCaFile", "ca.pem");
  set("SP_CORE", "trustOptionsServer", "2");
  set("SP_CORE", "trustOptionsClient", "2");
  set("SP_CORE", "UsrHoldTimeout", "60");
  set("SP_CORE", "SaProcessTimeout", "30");
  set("SP_CORE", "AuthDomain", "VELKTEST");
  set("SP_CORE", "AuthDomainType", "0");
  set("SP_LOG", "logFileName", "velktvp.log");
  set("SP_LOG", "logLevel", "16");
  set("SP_LOG", "logToFile", "1");
  set("SP_LOG", "maxLogFileSize", "10485760");
}

std::string ProxyWorkDir::program() { return std::string(VELK_BINARY_DIR) + "/velktvp"; }

void ProxyWorkDir::addDomain(const std::string& name, const std::string& allow, const std::string& deny,
                             const std::vector<AgentRef>& agents) {
  // The check comes before addSection, so a rejected call adds nothing to the configuration.
  if (agents.size() > 2) throw std::invalid_argument("a domain of velktvp.conf has at most two agents");
  addSection("SP_DOMAIN");
  set("SP_DOMAIN", "domainName", name);
  set("SP_DOMAIN", "SyncPolicyAllow", allow);
  set("SP_DOMAIN", "SyncPolicyDeny", deny);
  for (size_t i = 0; i < agents.size(); ++i) {
    // Agents are numbered from 1 in the order given: two agents give the keys Server1.Name,
    // Server1.Port, Server1.Priority and Server2.Name, Server2.Port, Server2.Priority.
    std::string server = "Server" + std::to_string(i + 1);
    set("SP_DOMAIN", server + ".Name", agents[i].name);
    set("SP_DOMAIN", server + ".Port", std::to_string(agents[i].port));
    set("SP_DOMAIN", server + ".Priority", std::to_string(agents[i].priority));
  }
}

void ProxyWorkDir::giveTo(uid_t uid, gid_t gid) {
  // recursive_directory_iterator does not yield the directory itself, so the top directory is
  // changed here first.
  if (chown(path().c_str(), uid, gid) != 0) throw std::runtime_error("chown " + path() + " failed");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path())) {
    // lchown changes a symbolic link itself, not its target; the first failure throws and leaves
    // the entries already changed as they are.
    if (lchown(entry.path().c_str(), uid, gid) != 0)
      throw std::runtime_error("chown " + entry.path().string() + " failed");
  }
}

}  // namespace velktest
