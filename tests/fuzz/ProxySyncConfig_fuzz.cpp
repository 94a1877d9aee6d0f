// The proxy's configuration reader on arbitrary files: it must read every input to its end, keep
// the domain table within its bounds and leave every text field terminated within its width.
#include <netdb.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "proxy/SyncConfig.h"

namespace {

bool terminated(const char* field, size_t size) { return memchr(field, 0, size) != nullptr; }

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/velk-fuzz-proxy-config-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    static const std::string made = pattern;
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return std::string(pattern) + "/";
  }();
  FILE* f = fopen((dir + "velktvp.conf").c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  auto config = std::make_unique<Proxy::SyncConfig>();
  // Host names from the input must not become look-ups that leave the machine.
  config->nameResolver = [](const char*, char*, size_t) { return EAI_NONAME; };
  const int rc = config->readConfigFile(dir.c_str(), 0);
  check(rc == 0);
  const ProxyConfigData& d = config->data();
  check(terminated(d.core.core.workingDirectory, sizeof d.core.core.workingDirectory));
  check(terminated(d.core.core.tlsCertFile, sizeof d.core.core.tlsCertFile));
  check(terminated(d.core.core.tlsMinVersion, sizeof d.core.core.tlsMinVersion));
  check(terminated(d.core.AuthDomain[0], sizeof d.core.AuthDomain[0]));
  check(d.core.UsrHoldTimeout >= 0 && d.core.SaProcessTimeout >= 0);
  check(terminated(d.log.logFileName, sizeof d.log.logFileName));
  check(d.ldap.syncAttributeCount() >= 0 && d.ldap.syncAttributeCount() <= LdapConfig::SYNC_ATTRIBUTES);
  check(d.ldap.LDAPUserDNPrefix().size() < LdapConfig::LDAPUserDNPrefixUnits);
  check(d.ldap.LDAPSSLCACertFile().size() < LdapConfig::LDAPSSLCACertFileBytes);
  const DomainTable& t = *d.domains;
  check(t.count <= DomainTable::MAX_DOMAINS);
  for (int i = 0; i < t.count; i++) {
    const DomainConfig& dom = t.domain[i];
    check(dom.agentCount <= DomainConfig::CONFIGURED_AGENTS);
    check(terminated(dom.domainName, sizeof dom.domainName));
    check(terminated(dom.SyncPolicyAllow, sizeof dom.SyncPolicyAllow));
    for (int j = 0; j < dom.agentCount; j++) {
      check(terminated(dom.agents[j].name, sizeof dom.agents[j].name));
      check(terminated(dom.agents[j].address, sizeof dom.agents[j].address));
      if (j > 0) check(dom.agents[j - 1].priority <= dom.agents[j].priority);
    }
  }
  return 0;
}
