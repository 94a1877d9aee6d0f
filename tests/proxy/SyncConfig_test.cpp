/*
 * Drives Proxy::SyncConfig through readConfigFile on text written to a temporary velktvp.conf,
 * then checks what lands in ProxyConfigData: the core and log records, the LDAP image read through
 * LdapConfig accessors, and the domain table with its agents. A table of cases covers section and
 * key spelling, values holding further = signs, capped lists and tables, long lines, refused
 * numbers, UTF-8 conversion and ignored lines. Further tests cover agent order by priority, name
 * resolution for each agent, copies that share the domain table, and the snapshot lock that
 * refuses rereads while held. Each case uses a fresh Reader, so no state carries over.
 */
#include "proxy/SyncConfig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/ExampleConfig.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

using RuleList = LdapConfig::RuleList;

// read rewrites velktvp.conf in its directory and rereads it, returning readConfigFile's result,
// which is 0 for text these tests accept.
struct Reader {
  velktest::TempDir dir;
  std::unique_ptr<Proxy::SyncConfig> config = std::make_unique<Proxy::SyncConfig>();

  int read(const std::string& text) {
    // Binary mode writes the text byte for byte, invalid UTF-8 included. The temporary stream
    // flushes and closes at the end of this statement, before the read.
    std::ofstream(dir.file("velktvp.conf"), std::ios::binary) << text;
    return config->readConfigFile((dir.path() + "/").c_str(), 0);
  }
  const ProxyConfigData& data() { return config->data(); }
  const LdapConfig& ldap() { return config->data().ldap; }
  // There is no bounds check, so callers pass an index below domains->count.
  const DomainConfig& domain(int i) { return config->data().domains->domain[i]; }
};

// Widens byte by byte, so only ASCII input gives the matching UTF-16 text.
std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// For example, lines(2, "K", "v") gives "K=v0\nK=v1\n".
std::string lines(int n, const std::string& key, const std::string& valuePrefix) {
  std::string s;
  for (int i = 0; i < n; i++) s += key + "=" + valuePrefix + std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST(ProxySyncConfig, ParsesSectionsKeysAndValues) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(Reader&)> check;
  };
  // Each case is read by a fresh Reader and must return 0 before its check runs; SCOPED_TRACE
  // names the failing case.
  const Case cases[] = {
      {"sections and keys in any case, logCertInfo exactly",
       "[sp_core]\nLISTENERPORT=8443\nconnecttimeout=7\nTrustOptionsClient=258\ntlsminversion=1.3\n"
       "[Sp_Log]\nLogcertinfo=5\nLOGLEVEL=3\n[SP_LOG]\nlogCertInfo=7\n",
       [](Reader& r) {
         EXPECT_EQ(r.data().core.core.listenerPort, 8443);
         EXPECT_EQ(r.data().core.core.ConnectTimeout, 7);
         EXPECT_EQ(r.data().core.core.trustOptionsClient, 258);
         EXPECT_STREQ(r.data().core.core.tlsMinVersion, "1.3");
         EXPECT_EQ(r.data().log.logLevel, 3);
         // sp_core, Sp_Log and SP_LOG all match, and the repeated [SP_LOG] continues the same
         // record. logCertInfo is the only spelling that sets the field, so Logcertinfo=5 is
         // dropped and 7 stays.
         EXPECT_EQ(r.data().log.logCertInfo, 7);
       }},
      {"Logcertinfo alone is ignored", "[SP_LOG]\nLogcertinfo=5\n",
       [](Reader& r) { EXPECT_EQ(r.data().log.logCertInfo, 0); }},
      {"a value keeps every further =",
       "[SP_LDAP]\nLDAPBaseDN = dc=example,dc=com\nAttributeBasedGroups=memberOf=cn=admins,ou=x\n"
       "[SP_DOMAIN]\nSyncPolicyAllow=a=b\n",
       [](Reader& r) {
         // Only the first = separates key from value, and the spaces around it are dropped, so "
         // dc=example,dc=com" is stored as "dc=example,dc=com".
         EXPECT_EQ(r.ldap().LDAPBaseDN(), u"dc=example,dc=com");
         // Rule values split again at their own first =: memberOf=cn=admins,ou=x gives the name
         // memberOf and the value cn=admins,ou=x.
         EXPECT_EQ(r.ldap().ruleName(RuleList::AttributeBasedGroups, 0), u"memberOf");
         EXPECT_EQ(r.ldap().ruleValue(RuleList::AttributeBasedGroups, 0), u"cn=admins,ou=x");
         EXPECT_STREQ(r.domain(0).SyncPolicyAllow, "a=b");
       }},
      {"eleven OU rules fill ten slots", "[SP_LDAP]\n" + lines(11, "AttributeBasedOU", "dept=ou="),
       [](Reader& r) {
         // Ten slots hold rules 0 to 9. The eleventh, dept=ou=10, is dropped, and the byte at the
         // name offset for index 10 stays zero.
         for (int i = 0; i < 10; i++)
           EXPECT_EQ(r.ldap().ruleValue(RuleList::AttributeBasedOU, i), u16("ou=" + std::to_string(i)));
         EXPECT_EQ(r.ldap().bytes()[LdapConfig::ruleNameOffset(RuleList::AttributeBasedOU, 10)], 0);
       }},
      {"rules without value: Env frees its slot, Groups and OU keep the name, only = fills nothing",
       "[SP_LDAP]\nAttributeBasedEnvironment=HOME=\nAttributeBasedEnvironment=LANG\n"
       "AttributeBasedEnvironment=SHELL==/bin/sh\nAttributeBasedGroups===\nAttributeBasedGroups=\n"
       "AttributeBasedGroups==dept=\nAttributeBasedOU=site\n",
       [](Reader& r) {
         // Environment rules need both parts. HOME= and LANG fill nothing, while SHELL==/bin/sh
         // splits at its first = into SHELL and =/bin/sh, taking slot 0 and leaving slot 1 free.
         EXPECT_EQ(r.ldap().ruleName(RuleList::AttributeBasedEnvironment, 0), u"SHELL");
         EXPECT_EQ(r.ldap().ruleValue(RuleList::AttributeBasedEnvironment, 0), u"=/bin/sh");
         EXPECT_TRUE(r.ldap().ruleSlotFree(RuleList::AttributeBasedEnvironment, 1));
         // For Groups, the value =dept= ends up as the name dept with an empty value, while == and
         // an empty value fill no slot.
         EXPECT_EQ(r.ldap().ruleName(RuleList::AttributeBasedGroups, 0), u"dept");
         EXPECT_EQ(r.ldap().ruleValue(RuleList::AttributeBasedGroups, 0), u"");
         EXPECT_TRUE(r.ldap().ruleSlotFree(RuleList::AttributeBasedGroups, 1));
         // OU keeps a bare name without =, so site takes slot 0.
         EXPECT_EQ(r.ldap().ruleName(RuleList::AttributeBasedOU, 0), u"site");
       }},
      {"lists split; a later OU search list overwrites from the first entry",
       "[SP_LDAP]\nSyncAttributes=a b;c,d\nLDAPOUSearchList=\nLDAPOUSearchList=ou=a;ou=b;;ou=c\n"
       "LDAPOUSearchList=ou=z\n",
       [](Reader& r) {
         // Spaces, semicolons and commas all separate items, so "a b;c,d" gives four attributes.
         EXPECT_EQ(r.ldap().syncAttributeCount(), 4);
         EXPECT_EQ(r.ldap().SyncAttributes(0), u"a");
         EXPECT_EQ(r.ldap().SyncAttributes(3), u"d");
         // Each LDAPOUSearchList line writes from entry 0 without clearing later entries and skips
         // empty items. The second line fills ou=a, ou=b and ou=c, then ou=z overwrites entry 0
         // only.
         EXPECT_EQ(r.ldap().ouSearchListSet(), 1);
         EXPECT_EQ(r.ldap().LDAPOUSearchList(0), u"ou=z");
         EXPECT_EQ(r.ldap().LDAPOUSearchList(1), u"ou=b");
         EXPECT_EQ(r.ldap().LDAPOUSearchList(2), u"ou=c");
         EXPECT_EQ(r.ldap().LDAPOUSearchList(3), u"");
       }},
      {"25 sync attributes keep 20; 70 OU search entries keep 64",
       [] {
         std::string s = "[SP_LDAP]\nSyncAttributes=", ou = "LDAPOUSearchList=";
         for (int i = 0; i < 25; i++) s += "attr" + std::to_string(i) + ",";
         for (int i = 0; i < 70; i++) ou += "ou=" + std::to_string(i) + ";";
         return s + "\n" + ou + "\n";
       }(),
       [](Reader& r) {
         // The first 20 of 25 attributes and the first 64 of 70 OU entries are kept; entries lie
         // 512 bytes apart, and the byte where a 65th would start stays zero.
         EXPECT_EQ(r.ldap().syncAttributeCount(), 20);
         EXPECT_EQ(r.ldap().SyncAttributes(19), u"attr19");
         EXPECT_EQ(r.ldap().LDAPOUSearchList(63), u"ou=63");
         EXPECT_EQ(r.ldap().bytes()[LdapConfig::LDAPOUSearchListOffset + 64 * 512], 0);
       }},
      {"101 domains: the table keeps 100 and ignores the rest",
       [] {
         std::string s;
         for (int i = 0; i < 101; i++) s += "[SP_DOMAIN]\ndomainName=dom" + std::to_string(i) + "\n";
         return s + "Server1.Name=10.0.0.1\n";
       }(),
       [](Reader& r) {
         // The 101st [SP_DOMAIN] is ignored, and so is the Server1.Name after it, so domain 99
         // keeps no agents.
         EXPECT_EQ(r.data().domains->count, 100);
         EXPECT_STREQ(r.domain(99).domainName, "dom99");
         EXPECT_EQ(r.domain(99).agentCount, 0);
       }},
      {"a 2000-character line stays one line, cut to its field",
       "[SP_LDAP]\nLDAPBaseDN=" + std::string(2000 - 11 - 10, 'x') +
           "PortLDAP=1\n[SP_DOMAIN]\ndomainName=" + std::string(2000, 'd') + "\n",
       [](Reader& r) {
         // The first line is 11 + 1979 + 10 = 2000 characters, so PortLDAP=1 at its end stays part
         // of the base DN, which is cut to 255 units; domainName is cut to 31 characters.
         EXPECT_EQ(r.ldap().LDAPBaseDN(), std::u16string(255, u'x'));
         EXPECT_EQ(r.ldap().PortLDAP(), 0);
         EXPECT_EQ(std::string(r.domain(0).domainName), std::string(31, 'd'));
       }},
      {"time-outs: negative and overflowing refused",
       "[SP_CORE]\nUsrHoldTimeout=30\nUsrHoldTimeout=-5\nSaProcessTimeout=60\nSaProcessTimeout=99999999999\n",
       [](Reader& r) {
         // Negative and out-of-range numbers are refused and leave the earlier value, so -5 keeps
         // 30 and 99999999999 keeps 60.
         EXPECT_EQ(r.data().core.UsrHoldTimeout, 30);
         EXPECT_EQ(r.data().core.SaProcessTimeout, 60);
       }},
      {"a second AuthDomain overwrites the first",
       "[SP_CORE]\nAuthDomain=FIRST\nauthdomain=SECOND\nAuthDomainType=2\n",
       [](Reader& r) {
         // AuthDomain replaces entry 0 instead of appending, whatever its letter case, so the
         // count stays 1 and entry 1 stays empty.
         EXPECT_STREQ(r.data().core.AuthDomain[0], "SECOND");
         EXPECT_EQ(r.data().core.AuthDomain[1][0], 0);
         EXPECT_EQ(r.data().core.authDomainCount, 1);
         EXPECT_EQ(r.data().core.AuthDomainType, 2);
       }},
      {"odd lines are ignored, reading goes on; unknown sections keep the current one",
       "[SP_CORE]\n=listenerPort=1\n====\n" + std::string(300, 'k') +
           "=1\nlistenerPort\n[SP_NONE]\nrcvTimeout=9\n",
       [](Reader& r) {
         EXPECT_EQ(r.data().core.core.listenerPort, 0);  // a key without "=" takes the empty value
         // Empty keys, lines of only =, the overlong key and keys without = set nothing else. The
         // unknown [SP_NONE] leaves SP_CORE current, so rcvTimeout=9 lands in the core record.
         EXPECT_EQ(r.data().core.core.rcvTimeout, 9);
       }},
      {"UTF-8 into 16-bit units; invalid bytes become ?",
       "[SP_LDAP]\nLDAPHostName=h\xC3\xA9\xE2\x82\xAC\nLDAPOUPrefix=a\xFF"
       "b\nLDAPSSLCACertFile=/etc/ca.pem\n",
       [](Reader& r) {
         // Two-byte and three-byte UTF-8 sequences each become one 16-bit unit. The invalid byte
         // 0xFF becomes ? and decoding resumes at b. The CA file is read back as a narrow string.
         EXPECT_EQ(r.ldap().LDAPHostName(), u"h\u00E9\u20AC");
         EXPECT_EQ(r.ldap().LDAPOUPrefix(), u"a?b");
         EXPECT_EQ(r.ldap().LDAPSSLCACertFile(), "/etc/ca.pem");
       }},
      {"domains: agents, a domain with only its second agent",
       "[SP_DOMAIN]\nType=3\nDomainName=one\nServer1.Name=127.0.0.1\nServer1.Port=9001\n"
       "[sp_domain]\nServer2.Name=127.0.0.1\nServer2.Port=9002\nServer2.Priority=4\n",
       [](Reader& r) {
         // Each [SP_DOMAIN] header opens a new domain, whatever its case. agentCount follows the
         // highest server number named, so a domain naming only Server2 counts two agents with
         // slot 0 unnamed.
         ASSERT_EQ(r.data().domains->count, 2);
         EXPECT_EQ(r.domain(0).Type, 3);
         EXPECT_STREQ(r.domain(0).domainName, "one");
         EXPECT_EQ(r.domain(0).agentCount, 1);
         EXPECT_EQ(r.domain(0).agents[0].port, 9001);
         EXPECT_EQ(r.domain(1).agentCount, 2);
         EXPECT_STREQ(r.domain(1).agents[0].name, "");
         EXPECT_EQ(r.domain(1).agents[1].priority, 4u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r;
    ASSERT_EQ(r.read(c.text), 0);
    c.check(r);
  }
}

TEST(ProxySyncConfig, SortsAgentsByPriority) {
  struct Case {
    const char* p1;
    const char* p2;
    bool swapped;
  };
  // The lower priority goes first and equal priorities keep file order. -1 sorts after both 5 and
  // 0, as the largest value, so "-1 5" swaps and "0 -1" does not.
  for (const Case& c :
       {Case{"10", "5", true}, Case{"5", "5", false}, Case{"-1", "5", true}, Case{"0", "-1", false}}) {
    SCOPED_TRACE(std::string(c.p1) + " " + c.p2);
    Reader r;
    ASSERT_EQ(r.read(std::string("[SP_DOMAIN]\nServer1.Name=127.0.0.1\nServer1.Port=1\nServer1.Priority=") +
                     c.p1 + "\nServer2.Name=127.0.0.2\nServer2.Port=2\nServer2.Priority=" + c.p2 + "\n"),
              0);
    EXPECT_EQ(r.domain(0).agents[0].port, c.swapped ? 2 : 1);
    EXPECT_STREQ(r.domain(0).agents[0].address, c.swapped ? "127.0.0.2" : "127.0.0.1");
    EXPECT_EQ(r.domain(0).agents[1].port, c.swapped ? 1 : 2);
  }
}

// Each agent is resolved on its own: a name that does not resolve leaves its address empty (never
// chosen) but costs the domain none of its other agents. Names outside /etc/hosts are tried in the
// sandbox's system test, where no look-up leaves the machine.
TEST(ProxySyncConfig, ResolvesEachAgentOnItsOwn) {
  Reader r;
  ASSERT_EQ(r.read("[SP_DOMAIN]\ndomainName=a\nServer1.Name=127.0.0.1\nServer2.Name=localhost\n"
                   "[SP_DOMAIN]\ndomainName=b\nServer2.Name=127.1\n"),
            0);
  EXPECT_STREQ(r.domain(0).agents[0].address, "127.0.0.1");
  EXPECT_STREQ(r.domain(0).agents[1].address, "127.0.0.1");
  EXPECT_STREQ(r.domain(1).agents[0].address, "");
  EXPECT_STREQ(r.domain(1).agents[1].address, "127.0.0.1");
  for (int i = 0; i < 2; i++) {
    // Reading leaves the runtime fields lastprocessed and processTimeoutUntil at zero for these
    // domains.
    EXPECT_EQ(r.domain(i).lastprocessed.load(), 0);
    EXPECT_EQ(r.domain(i).agents[1].processTimeoutUntil.load(), 0u);
  }
}

TEST(ProxySyncConfig, CopiesShareTheDomainTableAndOwnTheirImage) {
  Reader r;
  ASSERT_EQ(r.read("[SP_LDAP]\nPortLDAP=389\n[SP_DOMAIN]\ndomainName=a\n"), 0);
  ProxyConfigData copy;
  r.config->copyTo(&copy);
  // copyTo shares the domains pointer but copies the LDAP image, so setting a port on the copy
  // leaves the reader's 389.
  EXPECT_EQ(copy.domains, r.data().domains);
  EXPECT_EQ(copy.ldap.PortLDAP(), 389);
  copy.ldap.setPortLDAP(1);
  EXPECT_EQ(r.ldap().PortLDAP(), 389);
}

TEST(ProxySyncConfig, SnapshotLockAndReadResults) {
  Reader r;
  // An empty file reads successfully, and a missing directory returns -2.
  EXPECT_EQ(r.read(std::string()), 0);
  EXPECT_EQ(r.config->readConfigFile("/nonexistent-dir/", 0), -2);
  ProxyConfigData buffer;
  // The lock returns the handle 0xABCD. While it is held, a second lock and a reread both return
  // -1.
  ASSERT_EQ(r.config->lockSnapshot(&buffer), 0xABCD);
  EXPECT_EQ(r.config->lockSnapshot(&buffer), -1);
  EXPECT_EQ(r.read("[SP_CORE]\nlistenerPort=1\n"), -1);
  buffer.core.core.listenerPort = 77;
  // Unlocking needs the handle the lock returned, so a wrong handle and a repeat unlock both
  // return -1.
  EXPECT_EQ(r.config->unlockSnapshot(1234, &buffer, 1), -1);
  EXPECT_EQ(r.config->unlockSnapshot(0xABCD, &buffer, 1), 0);
  EXPECT_EQ(r.config->unlockSnapshot(0xABCD, &buffer, 1), -1);
  ASSERT_EQ(r.config->lockSnapshot(&buffer), 0xABCD);
  // After relocking, the buffer still reads 77 while data() keeps 0, so the unlock did not write
  // the buffer into the reader's data.
  EXPECT_EQ(buffer.core.core.listenerPort, 77);
  EXPECT_EQ(r.data().core.core.listenerPort, 0);
}

namespace {

// Everything the reader filled from text: the records, the LDAP image and the domains.
std::optional<std::string> readSettings(const std::string& text) {
  Reader r;
  if (r.read(text) != 0) return std::nullopt;
  const ProxyConfigData& d = r.data();
  // The same rendering as in the example-file test: the raw bytes of core, log and the LDAP image,
  // then the domain table field by field.
  std::string out(reinterpret_cast<const char*>(&d.core), sizeof d.core);
  out.append(reinterpret_cast<const char*>(&d.log), sizeof d.log);
  out.append(reinterpret_cast<const char*>(d.ldap.bytes().data()), d.ldap.bytes().size());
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

  Reader r;
  // The shipped example goes through Reader's own write, so the checks below see its values as
  // read.
  ASSERT_EQ(r.read(velktest::readFile(velktest::exampleConfigPath("velktvp.conf"))), 0);
  EXPECT_EQ(r.data().core.core.listenerPort, 8444);
  EXPECT_EQ(r.data().core.core.trustOptionsClient, 2);
  ASSERT_EQ(r.data().domains->count, 2);
  EXPECT_STREQ(r.domain(0).domainName, "dom-a");
  EXPECT_EQ(r.domain(0).agentCount, 2);
  EXPECT_STREQ(r.domain(0).agents[1].address, "192.0.2.12");
  EXPECT_STREQ(r.domain(1).SyncPolicyAllow, "staff;dev*");
}
