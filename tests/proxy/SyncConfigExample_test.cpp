// The shipped example dist/velktvp.conf against the proxy's own reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxy/SyncConfig.h"
#include "tests/support/ExampleConfig.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

// The reader class may live in a namespace of its own, apart from the agent's reader.
namespace Proxy {}
using namespace Proxy;

// Reads text as "velktvp.conf" and returns everything the reader filled.
std::optional<std::string> readSettings(const std::string& text) {
  // Each call gets its own temporary directory, so the reader sees only this text as velktvp.conf.
  velktest::TempDir dir;
  velktest::writeFile(dir.file("velktvp.conf"), text);
  SyncConfig config;
  // The directory is passed with a trailing slash, and any nonzero result maps to nullopt, so the
  // caller can tell refused text from text that read.
  if (config.readConfigFile((dir.path() + "/").c_str(), 0) != 0) return std::nullopt;
  const ProxyConfigData& d = config.data();
  // The core and log records are appended as raw bytes, and the LDAP image byte for byte.
  std::string out(reinterpret_cast<const char*>(&d.core), sizeof d.core);
  out.append(reinterpret_cast<const char*>(&d.log), sizeof d.log);
  out.append(reinterpret_cast<const char*>(d.ldap.bytes().data()), d.ldap.bytes().size());
  // The domain table is reached through a pointer, so its entries are rendered field by field with
  // | separators, with agents up to agentCount.
  out += std::to_string(d.domains->count);
  for (int i = 0; i < d.domains->count; ++i) {
    const DomainConfig& c = d.domains->domain[i];
    out += std::to_string(c.Type) + "|" + c.domainName + "|" + std::to_string(c.agentCount) + "|" +
           c.SyncPolicyAllow + "|" + c.SyncPolicyDeny;
    for (int a = 0; a < c.agentCount; ++a)
      out += "|" + std::string(c.agents[a].name) + "|" + c.agents[a].address + "|" +
             std::to_string(c.agents[a].port) + "|" + std::to_string(c.agents[a].priority);
  }
  return out;
}

}  // namespace

TEST(ProxySyncConfig, ExampleFileNamesOnlyKeysTheReaderTakes) {
  size_t keys = 0;
  // The helper reports a count through keys, and it must exceed 60.
  velktest::expectEveryExampleKeyTaken("velktvp.conf", readSettings, &keys);
  EXPECT_GT(keys, 60u);

  velktest::TempDir dir;
  velktest::writeFile(dir.file("velktvp.conf"),
                      velktest::readFile(velktest::exampleConfigPath("velktvp.conf")));
  SyncConfig config;
  ASSERT_EQ(config.readConfigFile((dir.path() + "/").c_str(), 0), 0);
  const ProxyConfigData& d = config.data();
  // These spot checks use values set in the shipped example: the listener port, the client trust
  // options, two domains, the second agent address of dom-a and the allow policy of the second
  // domain.
  EXPECT_EQ(d.core.core.listenerPort, 8444);
  EXPECT_EQ(d.core.core.trustOptionsClient, 2);
  ASSERT_EQ(d.domains->count, 2);
  EXPECT_STREQ(d.domains->domain[0].domainName, "dom-a");
  EXPECT_EQ(d.domains->domain[0].agentCount, 2);
  EXPECT_STREQ(d.domains->domain[0].agents[1].address, "192.0.2.12");
  EXPECT_STREQ(d.domains->domain[1].SyncPolicyAllow, "staff;dev*");
}
