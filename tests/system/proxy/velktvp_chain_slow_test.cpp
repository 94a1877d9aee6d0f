// The whole chain in the sandbox: the real velktvp, run as an unprivileged user, in front of real
// velktva_sys agents on hosts of their own (domain alpha: agent1 and agent2 of equal priority;
// domain beta: agent3, with its smbd), driven only from outside with velk_syncuser and signals.
// What the requests did is read where an administrator looks: each host's passwd, shadow and
// group, the agents' user databases, and an SMB logon at agent3's Samba.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/Accounts.h"
#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"
#include "tests/support/net/ProxyChain.h"

namespace {

using velktest::ProxyChain;
using velktest::ProxyReply;
using velktest::readAccount;

const std::vector<std::string> kAgentHosts = {"agent1", "agent2", "agent3"};
const CUINT4 kCreated = RESULT_CREATED | RESULT_PASSWORD_CHANGED | RESULT_OK;

class Chain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      chain_ = std::make_unique<ProxyChain>();
      // alpha takes everyone except the group games; beta the groups staff and vid*, never audio.
      chain_->setPolicy("alpha", "*", "games");
      chain_->setPolicy("beta", "staff;vid*", "audio");
      chain_->proxyDir().set("SP_CORE", "ConnectTimeout", "1");
      chain_->proxyDir().set("SP_CORE", "SaProcessTimeout", "3");
      chain_->proxyDir().set("SP_LOG", "logCertInfo", "1");
      chain_->proxyDir().set("SP_LDAP", "LDAPUserDNPrefix", "uid=");
      chain_->start();
    } catch (const std::exception& e) {
      startError_ = e.what();
    }
  }
  static void TearDownTestSuite() { chain_.reset(); }

  void SetUp() override { ASSERT_TRUE(startError_.empty()) << startError_; }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "%s\n", chain_->traces().c_str());
  }

  static bool hasAccount(const std::string& host, const std::string& user) {
    return readAccount(user, chain_->agent(host).host.path("/etc")).exists;
  }
  // The hosts that hold the account, in the order of kAgentHosts.
  static std::vector<std::string> hostsWith(const std::string& user) {
    std::vector<std::string> hosts;
    for (const std::string& h : kAgentHosts) {
      if (hasAccount(h, user)) hosts.push_back(h);
    }
    return hosts;
  }
  // The domain names of an answer, in its order.
  static std::vector<std::string> domainsOf(const ProxyReply& r) {
    std::vector<std::string> names;
    for (const ProxyReply::Domain& d : r.domains) names.push_back(d.domain);
    return names;
  }
  static bool dbHolds(const std::string& host, const std::string& user) {
    return velktest::readFile(chain_->agent(host).dir.file("syncuserdb_sys.dat")).find(user + " ") !=
           std::string::npos;
  }

  static std::unique_ptr<ProxyChain> chain_;
  static std::string startError_;
};

std::unique_ptr<ProxyChain> Chain::chain_;
std::string Chain::startError_;

TEST_F(Chain, NewUserIsCreatedInBothDomainsByTheAgentsThatServedIt) {
  ProxyReply r = chain_->syncUser("carla", "Carla-pw-1", {"--group", "staff", "--first-name", "Carla"});
  ASSERT_TRUE(r.answered) << r.describe();
  EXPECT_EQ(0, r.run.status) << r.describe();
  EXPECT_EQ(PSTATUS_OK, r.pStatus);
  EXPECT_EQ(AUTH_STATUS_UNSET, r.authStatus);
  EXPECT_EQ("proxy", r.proxyHost);
  ASSERT_EQ((std::vector<std::string>{"alpha", "beta"}), domainsOf(r)) << r.describe();

  const ProxyReply::Domain* alpha = r.domain("alpha");
  const ProxyReply::Domain* beta = r.domain("beta");
  EXPECT_EQ(kCreated | RESULT_GROUPS_ADDED, alpha->aStatus) << r.describe();
  EXPECT_EQ(kCreated | RESULT_GROUPS_ADDED, beta->aStatus) << r.describe();
  EXPECT_EQ("agent3", beta->agent);
  ASSERT_TRUE(alpha->agent == "agent1" || alpha->agent == "agent2") << alpha->agent;
  // The account exists where the answer says, and on no other host of alpha.
  EXPECT_EQ((std::vector<std::string>{alpha->agent, "agent3"}), hostsWith("carla"));
  for (const std::string& host : {alpha->agent, std::string("agent3")}) {
    SCOPED_TRACE(host);
    velktest::Account a = readAccount("carla", chain_->agent(host).host.path("/etc"));
    EXPECT_EQ("Carla,SERV_TMP_USER", a.comment);
    EXPECT_EQ(std::vector<std::string>{"staff"},
              velktest::memberGroups("carla", chain_->agent(host).host.path("/etc")));
    EXPECT_TRUE(dbHolds(host, "carla"));
  }
  // agent3 synchronises Samba: its smbd takes the password.
  velktest::ProgramRun smb = velktest::runProgram({"/usr/bin/smbclient", "-L", "//127.0.0.1", "-U", "carla"},
                                                  "", 30000, "", {"PASSWD=Carla-pw-1"});
  EXPECT_EQ(0, smb.status) << smb.out << smb.err;
}

TEST_F(Chain, FreshUsersRotateAndAUserReturnsToItsAgent) {
  // Each step: the user, and the agent that must serve it ("a" the first agent, "b" the other).
  // Fresh users alternate between the two agents of equal priority; a user served before goes back
  // to its agent although the rotation would pick the other one (rota1 after rota3, rota2 after
  // rotb); the cached choice does not move the rotation on. The answer names the agent that served
  // the request, also when another one was chosen last for the domain (rota3 after rotb).
  const std::pair<const char*, char> steps[] = {{"rota1", 'a'}, {"rota2", 'b'}, {"rota3", 'a'},
                                                {"rota1", 'a'}, {"rotb", 'b'},  {"rota2", 'b'},
                                                {"rota3", 'a'}};
  std::string a, b;
  std::set<std::string> seen;
  for (const auto& [user, which] : steps) {
    SCOPED_TRACE(user);
    bool fresh = seen.insert(user).second;
    ProxyReply r = chain_->syncUser(user, "Rota-pw-1");
    ASSERT_EQ(PSTATUS_OK, r.pStatus) << r.describe();
    ASSERT_EQ(std::vector<std::string>{"alpha"}, domainsOf(r)) << r.describe();
    EXPECT_EQ(fresh ? kCreated : RESULT_OK, r.domain("alpha")->aStatus) << r.describe();
    const std::string& agent = r.domain("alpha")->agent;
    if (a.empty()) a = agent;
    if (b.empty() && agent != a) b = agent;
    EXPECT_EQ(which == 'a' ? a : b, agent);
    EXPECT_EQ(std::vector<std::string>{agent}, hostsWith(user));
  }
  EXPECT_NE(a, b);
}

TEST_F(Chain, SyncPoliciesAdmitDomainsPerGroup) {
  struct Case {
    const char* user;
    std::vector<std::string> groups;
    std::vector<std::string> domains;  // in the answer, in the table's order
  } cases[] = {
      {"pola", {}, {"alpha"}},                  // no group: only alpha's "*" takes it
      {"polb", {"staff"}, {"alpha", "beta"}},   // beta allows staff
      {"polc", {"video"}, {"alpha", "beta"}},   // and vid*
      {"pold", {"staff", "audio"}, {"alpha"}},  // beta's deny wins over its allow
      {"pole", {"games", "staff"}, {"beta"}},   // alpha denies games
      {"polf", {"games"}, {}},                  // no domain at all: an empty answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::vector<std::string> options;
    for (const std::string& g : c.groups) options.insert(options.end(), {"--group", g});
    ProxyReply r = chain_->syncUser(c.user, "Policy-pw-1", options);
    ASSERT_TRUE(r.answered) << r.describe();
    EXPECT_EQ(PSTATUS_OK, r.pStatus) << r.describe();
    EXPECT_EQ(c.domains, domainsOf(r)) << r.describe();
    bool inAlpha = std::count(c.domains.begin(), c.domains.end(), "alpha") > 0;
    bool inBeta = std::count(c.domains.begin(), c.domains.end(), "beta") > 0;
    EXPECT_EQ(inAlpha, hasAccount("agent1", c.user) || hasAccount("agent2", c.user));
    EXPECT_EQ(inBeta, hasAccount("agent3", c.user));
  }
}

// Requests the proxy refuses get its answer (or none) and reach no agent.
TEST_F(Chain, RefusedRequestsChangeNothingOnAnyAgent) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* password;
    int exitStatus;  // velk_syncuser's: 1 an answer without success, 3 no answer
    CUINT4 pStatus;
  } cases[] = {
      {"wrong authentication domain", {"--auth-domain", "ELSEWHERE"}, "Refused-pw-1", 1, E_AUTHENTICATION},
      {"blank password", {}, "", 1, E_SYNC_USER},
      {"web client without LDAP verification", {"--client-type", "2"}, "Refused-pw-1", 1, E_AUTHENTICATION},
      {"unknown client type", {"--client-type", "7"}, "Refused-pw-1", 3, 0},
      {"budget used up", {"--budget", "0", "--wait", "3000"}, "Refused-pw-1", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--group", "staff"});
    ProxyReply r = chain_->syncUser("mallory", c.password, options);
    EXPECT_EQ(c.exitStatus, r.run.status) << r.describe();
    EXPECT_EQ(c.exitStatus == 1, r.answered) << r.describe();
    if (r.answered) {
      EXPECT_EQ(c.pStatus, r.pStatus);
      EXPECT_EQ(AUTH_STATUS_UNSET, r.authStatus);
      EXPECT_TRUE(r.domains.empty()) << r.describe();
    }
  }
  EXPECT_TRUE(hostsWith("mallory").empty());
  for (const std::string& h : kAgentHosts) {
    EXPECT_EQ(std::string::npos, chain_->agent(h).dir.trace().find("mallory")) << h;
    EXPECT_FALSE(dbHolds(h, "mallory")) << h;
  }
  // The authentication domain is compared ignoring case; a budget near 2^32 ms is a long one.
  ProxyReply accepted = chain_->syncUser(
      "trudy", "Trudy-pw-1", {"--auth-domain", "VelkTest", "--budget", "4294967295", "--wait", "20000"});
  EXPECT_EQ(PSTATUS_OK, accepted.pStatus) << accepted.describe();
  EXPECT_EQ(1u, hostsWith("trudy").size());
}

TEST_F(Chain, ReturnLogonDataGivesTheUserDataBackWithAnEmptyPassword) {
  ProxyReply r = chain_->syncUser("dora", "Dora-pw-1",
                                  {"--return-logon-data", "--group", "video", "--first-name", "Dora",
                                   "--surname", "Explorer", "--client-name", "desk 9"});
  ASSERT_EQ(PSTATUS_OK, r.pStatus) << r.describe();
  EXPECT_EQ(2u, r.domains.size()) << r.describe();
  EXPECT_EQ("0x00000101", r.userData["requestFlags"]);
  EXPECT_EQ("dora", r.userData["userName"]);
  EXPECT_EQ("desk 9", r.userData["clientName"]);
  EXPECT_EQ(ProxyChain::kAuthDomain, r.userData["authDomain"]);
  EXPECT_EQ("Dora", r.userData["firstName"]);
  EXPECT_EQ("Explorer", r.userData["surname"]);
  EXPECT_EQ("video", r.userData["groups"]);
  EXPECT_EQ("(empty)", r.userData["password"]);
  // Without the flag no user data comes back.
  ProxyReply plain = chain_->syncUser("dora", "Dora-pw-1", {"--group", "video"});
  EXPECT_EQ(PSTATUS_OK, plain.pStatus) << plain.describe();
  EXPECT_TRUE(plain.userData.empty());
}

// The replicator's two messages, trusted on the client certificate alone, which the proxy names in
// its trace.
TEST_F(Chain, ReplicatorAttributesAndSyncRequests) {
  ProxyReply names = chain_->send({"--message", "300", "--ldr-version", "7"});
  EXPECT_EQ(0, names.run.status) << names.describe();
  EXPECT_EQ(
      (std::vector<std::string>{"objectClass", "KPXProfilePath", "KPXShareName", "KPXForcePasswordChange",
                                "KPXHomeDirPath", "KPXHomeDirDrive", "cn", "uid", "givenName", "sn"}),
      names.attributeNames);
  EXPECT_EQ("0", names.groupTypes);

  ProxyReply r = chain_->send({"--message", "302", "--attribute", "uid=rita", "--attribute", "givenName=Rita",
                               "--attribute", "sn=Replica", "--attribute", "__GROUP__=CN=staff,OU=Groups"});
  ASSERT_TRUE(r.answered) << r.describe();
  EXPECT_EQ(PSTATUS_OK, r.pStatus) << r.describe();
  EXPECT_EQ(0u, r.authStatus);
  // The mapped user (uid, upper-cased by the mapping, lower-cased by the agent) in group staff
  // reaches both domains as the replicator's request. Its password is empty, which no agent can set
  // on a new account: each removes the account it made and answers with its error.
  ASSERT_EQ((std::vector<std::string>{"alpha", "beta"}), domainsOf(r)) << r.describe();
  for (const ProxyReply::Domain& d : r.domains) {
    EXPECT_EQ(RESULT_CREATED | RESULT_DELETED | RESULT_ERROR, d.aStatus) << r.describe();
  }
  EXPECT_TRUE(chain_->agent("agent3").dir.waitForTrace(
      "User acount for rita created successfully (Client: VelkLDR_2006)", 1000));
  EXPECT_TRUE(hostsWith("rita").empty());

  std::string trace = chain_->proxyDir().trace();
  EXPECT_NE(std::string::npos, trace.find("request 300 trusted on the client certificate of")) << trace;
  EXPECT_NE(std::string::npos, trace.find("Client type 5 accepted on the client certificate of")) << trace;
}

// Runs last among the cases of this program: it stops and starts agent1 again.
TEST_F(Chain, UsersOfAStoppedAgentAreServedByTheOther) {
  // Two users, one on each agent of alpha.
  ProxyReply first = chain_->syncUser("stopa", "Stop-pw-1");
  ProxyReply second = chain_->syncUser("stopb", "Stop-pw-1");
  ASSERT_EQ(PSTATUS_OK, first.pStatus) << first.describe();
  ASSERT_EQ(PSTATUS_OK, second.pStatus) << second.describe();
  std::string user1 = first.domain("alpha")->agent == "agent1" ? "stopa" : "stopb";
  ASSERT_EQ(0, chain_->stopAgent("agent1"));

  // agent1's user goes to agent2, where the account is made; fresh users too.
  ProxyReply moved = chain_->syncUser(user1, "Stop-pw-1");
  ASSERT_EQ(PSTATUS_OK, moved.pStatus) << moved.describe();
  EXPECT_EQ("agent2", moved.domain("alpha")->agent);
  EXPECT_EQ(kCreated, moved.domain("alpha")->aStatus);
  EXPECT_TRUE(hasAccount("agent2", user1));
  for (const char* user : {"stopc", "stopd"}) {
    ProxyReply r = chain_->syncUser(user, "Stop-pw-1");
    EXPECT_EQ("agent2", r.domain("alpha")->agent) << r.describe();
    EXPECT_EQ(kCreated, r.domain("alpha")->aStatus) << r.describe();
  }
  chain_->startAgent("agent1");
}

}  // namespace
