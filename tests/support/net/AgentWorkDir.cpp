#include "tests/support/net/AgentWorkDir.h"

#include <filesystem>

#include "tests/support/FileText.h"
#include "tests/support/net/TestPki.h"

namespace velktest {

AgentWorkDir::AgentWorkDir() : port_(closedPort()) {
  for (const char* f : {"agent.pem", "agent.key", "ca.pem"})
    std::filesystem::copy_file(pkiFile(f), dir_.file(f), std::filesystem::copy_options::overwrite_existing);
  sections_ = {"SA_CORE", "SA_LOG", "SA_SYSTEM", "SA_SAMBA", "SA_ACCEPTLIST", "SA_GROUPMAPPING"};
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

void AgentWorkDir::set(const std::string& section, const std::string& key, const std::string& value) {
  auto& list = keys_[section];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == key) {
      list.erase(it);
      break;
    }
  }
  if (!value.empty()) list.emplace_back(key, value);
}

void AgentWorkDir::add(const std::string& section, const std::string& key, const std::string& value) {
  keys_[section].emplace_back(key, value);
}

std::string AgentWorkDir::configText() const {
  std::string text = "# written by the test\n";
  for (const std::string& section : sections_) {
    text += "[" + section + "]\n";
    auto it = keys_.find(section);
    if (it == keys_.end()) continue;
    for (const auto& kv : it->second) text += kv.first + "=" + kv.second + "\n";
  }
  return text;
}

void AgentWorkDir::writeConfig() { writeFile(file("velktva_sys.conf"), configText()); }

std::string AgentWorkDir::trace() const { return readFile(file("velktva_sys.log")); }

SyncUserClient testClient(CUINT4 port, const std::string& identity) {
  SyncUserClient::Settings settings;
  settings.port = port;
  settings.certFile = pkiFile(identity + ".pem");
  settings.keyFile = pkiFile(identity + ".key");
  settings.caFile = pkiFile("ca.pem");
  return SyncUserClient(settings);
}

}  // namespace velktest
