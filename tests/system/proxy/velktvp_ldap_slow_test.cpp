// The helper path of the whole chain: velktvp with AuthDomainType 2 verifies each client's user
// through "./bin/velk_ldap" (here the test's stand-in, which plays a directory that knows one
// password and the user's groups and names) before a real velktva_sys on agent1 serves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/Accounts.h"
#include "tests/support/LdapStandin.h"
#include "tests/support/net/ProxyChain.h"

namespace {

using velktest::LdapStandin;
using velktest::ProxyChain;
using velktest::ProxyReply;

TEST(VelktvpLdap, VerifiedUsersGetTheHelpersGroupsAndAWrongPasswordIsRefused) {
  ProxyChain chain(false);
  struct TracesOnFailure {
    const ProxyChain& chain;
    ~TracesOnFailure() {
      if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", chain.traces().c_str());
    }
  } tracesOnFailure{chain};
  chain.addAgent("agent1", "alpha");
  chain.proxyDir().set("SP_CORE", "AuthDomainType", "2");
  ASSERT_TRUE(LdapStandin::install(chain.proxyDir().path()));
  LdapStandin::scenario(chain.proxyDir().path(), {"password=Right-pw-1", "group=staff", "group=video",
                                                  "firstName=Hank", "surname=Helper"});
  ASSERT_NO_THROW(chain.start()) << chain.traces();
  const std::string etc = chain.agent("agent1").host.path("/etc");

  // The client names no group: the directory's groups and names reach the agent.
  ProxyReply ok = chain.syncUser("hank", "Right-pw-1", {"--auth-domain", "anything"});
  ASSERT_TRUE(ok.answered) << ok.describe() << chain.traces();
  EXPECT_EQ(PSTATUS_OK, ok.pStatus) << ok.describe();
  EXPECT_EQ(0u, ok.authStatus);
  ASSERT_EQ(1u, ok.domains.size()) << ok.describe();
  EXPECT_EQ(RESULT_CREATED | RESULT_PASSWORD_CHANGED | RESULT_GROUPS_ADDED | RESULT_OK, ok.domains[0].aStatus)
      << ok.describe();
  velktest::Account hank = velktest::readAccount("hank", etc);
  ASSERT_TRUE(hank.exists);
  EXPECT_EQ("Hank Helper,SERV_TMP_USER", hank.comment);
  std::vector<std::string> groups = velktest::memberGroups("hank", etc);
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ((std::vector<std::string>{"staff", "video"}), groups);
  LdapStandin::Record record = LdapStandin::record(chain.proxyDir().path());
  EXPECT_EQ("hank", LdapStandin::value(record, "userName"));

  // The directory refuses the password: the helper's status comes back, no agent hears of it.
  ProxyReply refused = chain.syncUser("ivan", "Wrong-pw-1");
  ASSERT_TRUE(refused.answered) << refused.describe();
  EXPECT_EQ(1, refused.run.status);
  EXPECT_EQ(E_AUTHENTICATION, refused.pStatus);
  EXPECT_EQ(49u, refused.authStatus);
  EXPECT_TRUE(refused.domains.empty());
  EXPECT_FALSE(velktest::readAccount("ivan", etc).exists);
  EXPECT_EQ(std::string::npos, chain.agent("agent1").dir.trace().find("ivan"));
}

}  // namespace
