// The proxy's configuration reader on arbitrary files: it must read every input to its end, keep
// the domain table within its bounds and leave every text field terminated within its width.
#include <netdb.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "proxy/SyncConfig.h"
#include "tests/fuzz/FuzzInput.h"

using velkfuzz::check;
using velkfuzz::terminated;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = velkfuzz::workDir("proxy-config");
  velkfuzz::writeInput(dir + "velktvp.conf", data, size);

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
