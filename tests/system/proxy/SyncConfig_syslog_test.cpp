// What the proxy's configuration reader tells syslog, and how it resolves the agents' names, inside
// the sandbox: its /etc/hosts names the test hosts and no look-up leaves the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <fstream>
#include <memory>
#include <string>

#include "proxy/SyncConfig.h"
#include "tests/support/Sandbox.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/WorkingDir.h"

namespace {

using Velk::Testing::SyslogCapture;

class ProxySyncConfigSyslog : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(workDir_.enter()); }
  void TearDown() override { workDir_.leave(); }

  int read(const std::string& text) {
    std::ofstream("velktvp.conf", std::ios::binary | std::ios::trunc) << text;
    return config_->read();
  }
  // The severity of the first line that holds text, or -1 when none arrives.
  int severityOf(const std::string& text, int waitMs = 2000) {
    auto line = capture_.waitForText(text, waitMs);
    return line ? line->severity : -1;
  }
  const DomainConfig& domain(int i) { return config_->data().domains->domain[i]; }

  velktest::WorkingDir workDir_;
  SyslogCapture capture_;
  std::unique_ptr<Proxy::SyncConfig> config_ = std::make_unique<Proxy::SyncConfig>();
};

}  // namespace

TEST_F(ProxySyncConfigSyslog, MissingFile) {
  EXPECT_EQ(config_->read(), -2);
  EXPECT_EQ(severityOf("error opening config-file"), LOG_ERR);
  EXPECT_EQ(severityOf("error reading config file"), LOG_ERR);
}

// A name that does not resolve is logged and leaves only its own address empty: the domain's other
// agent stays usable, also when it comes after the failed one.
TEST_F(ProxySyncConfigSyslog, ResolvesEachAgentOnItsOwn) {
  const std::string agent2 = Velk::Testing::kTestHosts[1].name;
  ASSERT_EQ(
      read("[SP_CORE]\ntrustOptionsClient=2\n[SP_DOMAIN]\ndomainName=dom1\nServer1.Name=nohost.velk.test\n"
           "Server2.Name=" +
           agent2 + "\n[SP_DOMAIN]\ndomainName=dom2\nServer1.Name=" + agent2 + "\nServer2.Name=127.0.0.1\n"),
      0);
  EXPECT_STREQ(domain(0).agents[0].address, "");
  EXPECT_STREQ(domain(0).agents[1].address, Velk::Testing::kTestHosts[1].address);
  EXPECT_STREQ(domain(1).agents[0].address, Velk::Testing::kTestHosts[1].address);
  EXPECT_STREQ(domain(1).agents[1].address, "127.0.0.1");
  // The line ends in its own text: the message's own line end shows no stand-in.
  auto line = capture_.waitForText("Error resolving IP Address for SA: dom1 -> nohost.velk.test", 2000);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->severity, LOG_ERR);
  EXPECT_THAT(line->text,
              testing::MatchesRegex(
                  "Error resolving IP Address for SA: dom1 -> nohost\\.velk\\.test \\(-?[0-9]+\\)"));
  EXPECT_EQ(severityOf("purpose check of client certificates off", 200), -1);
}

TEST_F(ProxySyncConfigSyslog, ReportsWhatItCutsIgnoresOrRefuses) {
  std::string text = "[SP_CORE]\nUsrHoldTimeout=-5\nSaProcessTimeout=99999999999\n=1\n[SP_LDAP]\n";
  for (int i = 0; i < 11; i++) text += "AttributeBasedOU=ou" + std::to_string(i) + "=x\n";
  text += "SyncAttributes=";
  for (int i = 0; i < 25; i++) text += "attr" + std::to_string(i) + " ";
  text += "\nLDAPUserDNPrefix=" + std::string(100, 'p') + "\n";
  for (int i = 0; i < 101; i++) text += "[SP_DOMAIN]\ndomainName=d" + std::to_string(i) + "\n";
  ASSERT_EQ(read(text), 0);
  EXPECT_EQ(severityOf("value of UsrHoldTimeout in line 2 of config-file refused"), LOG_ERR);
  EXPECT_EQ(severityOf("value of SaProcessTimeout in line 3 of config-file refused"), LOG_ERR);
  EXPECT_EQ(severityOf("line 4 of config-file has no key before its \"=\"; ignored"), LOG_WARNING);
  EXPECT_EQ(severityOf("more than 10 AttributeBasedOU rules in config-file; line 16 ignored"), LOG_WARNING);
  EXPECT_EQ(
      severityOf("more than 20 SyncAttributes in line 17 of config-file; 'attr20' and later ones ignored"),
      LOG_WARNING);
  EXPECT_EQ(severityOf("value of LDAPUserDNPrefix in line 18 of config-file cut to 63 characters"),
            LOG_WARNING);
  EXPECT_EQ(severityOf("more than 100 [SP_DOMAIN] sections in config-file; the section in line 219"),
            LOG_ERR);
  EXPECT_EQ(severityOf("WARNING: trustOptionsClient 0 leaves the purpose check of client certificates off"),
            LOG_WARNING);
  EXPECT_EQ(config_->data().domains->count, 100);
}
