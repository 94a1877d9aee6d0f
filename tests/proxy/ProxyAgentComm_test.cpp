// The client worker's checks over real TLS on loopback, for requests that start no domain thread:
// time budget, password, client type, authentication domain, the user cache, the answer's shape,
// and the sync policy.
#include "proxy/ProxyAgentComm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/DynToken/LdrTokenIDs.h"
#include "tests/proxy/ProxyWorkerFixture.h"

namespace {

using proxytest::contains;
using proxytest::logonRequest;
using proxytest::ProxyWorkerTest;
using proxytest::Reply;

// One domain whose policy admits nobody: accepted requests start no thread.
const std::string CLOSED_DOMAIN = "[SP_DOMAIN]\ndomainName=closed\nSyncPolicyAllow=\n";

// Every case goes through one worker set up with the closed domain, so an accepted request is
// answered without any agent. Each case is judged by the log lines it adds and, when answered, by
// the reply's statuses.
TEST_F(ProxyWorkerTest, RequestsAreAnsweredByTheirChecksInOrder) {
  ASSERT_NO_FATAL_FAILURE(start("", CLOSED_DOMAIN));
  struct Case {
    const char* what;
    CUINT4 clientType;
    std::string password;
    std::string authDomain;
    // Time budget in ms: 0 means it is already spent and the client gets nothing, while 0xFFFFFFF0
    // is still served like any long budget.
    CUINT4 budget;
    bool answered;
    // pStatus and authStatus are only compared for cases that expect an answer.
    CUINT4 pStatus;
    CUINT4 authStatus;
    const char* line;
  } cases[] = {
      {"accepted: domain equal ignoring case", 1, "pw", "TestDom", 10000, true, PSTATUS_OK, AUTH_STATUS_UNSET,
       "Sync user OK"},
      {"a budget near 2^32 is a long one", 1, "pw", "testdom", 0xFFFFFFF0u, true, PSTATUS_OK,
       AUTH_STATUS_UNSET, "Sync user OK"},
      {"blank password", 1, "", "testdom", 10000, true, E_SYNC_USER, AUTH_STATUS_UNSET,
       "E_SYNC_USER because of blank password from client test-client"},
      {"blank password of the replicator is served, without a domain check", 5, "", "other", 10000, true,
       PSTATUS_OK, 0, "Client type 5 accepted on the client certificate of "},
      {"wrong domain", 1, "pw", "otherdom", 10000, true, E_AUTHENTICATION, AUTH_STATUS_UNSET,
       "Client request authentication ERROR Authentication Domain: otherdom (NO VERIFY -> REG_CHECK)!"},
      {"web client without verification", 2, "pw", "testdom", 10000, true, E_AUTHENTICATION,
       AUTH_STATUS_UNSET, "AUTH_DOMAIN_NO_VERIFY is not supported for web clients"},
      {"unknown client type: no answer", 7, "pw", "testdom", 10000, false, 0, 0,
       "Unknown clientType: unknown (7) from client test-client"},
      {"budget used up: no answer", 1, "pw", "testdom", 0, false, 0, 0,
       "ERROR timeout: Response TOKEN NOT sent to client"},
  };
  // The cases run in sequence on the same worker, so a case that gets no answer must still leave
  // it free to serve the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncUserRequest request = logonRequest();
    request.clientType = c.clientType;
    request.password = c.password;
    request.authDomain = c.authDomain;
    request.timeBudgetMs = c.budget;
    // trace() keeps growing across cases; taking only the part added after this mark keeps a case
    // from matching a line an earlier case wrote.
    const size_t before = trace().size();
    Reply reply = exchange(request);
    const std::string added = trace().substr(before);
    EXPECT_TRUE(contains(added, c.line)) << added;
    // The sync time is logged for every case, whether or not an answer is sent.
    EXPECT_TRUE(contains(added, "Sync time: ")) << added;
    ASSERT_EQ(c.answered, reply.answered) << reply.why;
    // An unanswered exchange has no token to read, so the status checks stop here.
    if (!c.answered) continue;
    EXPECT_EQ(c.pStatus, reply.pStatus());
    EXPECT_EQ(c.authStatus, reply.authStatus());
    // Only a successful answer carries the (here empty) domain status list: the closed domain's
    // policy left it out.
    EXPECT_EQ(c.pStatus == PSTATUS_OK, reply.hasDomainList());
    // For the accepted cases the list is present but empty, because the closed domain's policy
    // admits nobody.
    if (reply.hasDomainList()) {
      EXPECT_TRUE(reply.domains().empty());
    }
    // No case sets the return-logon-data flag, so no answer carries user data.
    EXPECT_FALSE(reply.hasUserData());
  }
  // This line comes only from requests that pass every check and reach the policy, which is why it
  // is looked for in the whole trace.
  EXPECT_TRUE(contains(trace(), "Sync to domain 'closed' not allowed by policy!"));
}

TEST_F(ProxyWorkerTest, AuthenticationFollowsTheDomainType) {
  struct Case {
    const char* core;
    CUINT4 pStatus;
    const char* line;
  } cases[] = {
      {"AuthDomainType=7\n", E_AUTHENTICATION,
       "E_AUTHENTICATION because of illegal 'AuthDomainType' (REG: 7)"},
      // Without any AuthDomain every client but the replicator is refused.
      {"AuthDomain=\n", E_AUTHENTICATION,
       "Client request authentication ERROR Authentication Domain: testdom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core);
    // Each case needs its own core settings, so the worker from the previous case is dropped
    // before start runs with the new ones.
    worker_.reset();
    ASSERT_NO_FATAL_FAILURE(start(c.core, CLOSED_DOMAIN));
    Reply reply = exchange(logonRequest());
    ASSERT_TRUE(reply.answered) << reply.why;
    EXPECT_EQ(c.pStatus, reply.pStatus());
    EXPECT_TRUE(contains(trace(), c.line)) << trace();
  }
}

TEST_F(ProxyWorkerTest, OnlyAcceptedRequestsTakeAPlaceInTheUserCache) {
  ASSERT_NO_FATAL_FAILURE(start("", CLOSED_DOMAIN));
  SyncUserRequest refused = logonRequest("refused");
  refused.authDomain = "otherdom";
  // The replies are ignored here: only the effect on the cache is checked.
  exchange(refused);
  SyncUserRequest blank = logonRequest("blank");
  blank.password = "";
  exchange(blank);
  // Neither the wrong-domain request nor the blank-password request added an entry, so the count
  // is still 0.
  EXPECT_EQ(0u, cache_.count());
  exchange(logonRequest("accepted"));
  EXPECT_EQ(1u, cache_.count());
  EXPECT_TRUE(cache_.find("accepted", 0));
}

TEST_F(ProxyWorkerTest, AnyMessageButTheReplicatorsIsServedAsSyncUser) {
  ASSERT_NO_FATAL_FAILURE(start("", CLOSED_DOMAIN));
  Velk::DynToken::DynToken request = buildSyncUserRequest(logonRequest());
  // Token ID 4 is not the replicator's, yet the answer still comes back as TOKEN_SYNCUSER.
  request.setTokenID(4);
  Reply reply = exchange(request);
  ASSERT_TRUE(reply.answered) << reply.why;
  EXPECT_EQ(TOKEN_SYNCUSER, reply.token.getTokenID());
  EXPECT_EQ(PSTATUS_OK, reply.pStatus());
}

// With default settings the "client" identity is served and "noeku" is refused. Setting
// trustOptionsClient=0 lets "noeku" through as well.
TEST_F(ProxyWorkerTest, ClientsMustCarryTheClientPurposeWhenTheTrustWordSaysSo) {
  struct Case {
    const char* core;
    const char* identity;
    bool answered;
  } cases[] = {
      {"", "client", true},
      {"", "noeku", false},
      {"trustOptionsClient=0\n", "noeku", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identity) + " " + c.core);
    // Each case restarts the worker with its own core section, the same way as in the domain-type
    // test.
    worker_.reset();
    ASSERT_NO_FATAL_FAILURE(start(c.core, CLOSED_DOMAIN));
    const size_t before = trace().size();
    Reply reply = exchange(buildSyncUserRequest(logonRequest()), c.identity);
    EXPECT_EQ(c.answered, reply.answered) << reply.why;
    if (!c.answered) {
      // A refused client is logged by its loopback address, not by the name test-client.
      EXPECT_TRUE(contains(trace().substr(before),
                           "Exception occured. Proxy response not sent to client: 127.0.0.1:"))
          << trace();
    }
  }
}

TEST_F(ProxyWorkerTest, ReturnLogonDataGivesTheUserDataBackWithoutPasswords) {
  ASSERT_NO_FATAL_FAILURE(start("", CLOSED_DOMAIN));
  SyncUserRequest request = logonRequest();
  // REQUEST_RETURNLOGONDATA asks for the user data to be sent back in the answer, with both
  // password fields emptied.
  request.requestFlags = REQUEST_KIND_FULL | REQUEST_RETURNLOGONDATA;
  request.firstName = "Alice";
  Velk::DynToken::DynToken token = proxytest::withNewPassword(request, "New-Secret-2");
  SyncUserTokenIDs s;
  UserTokenIDs u;

  Reply reply = exchange(token);
  ASSERT_TRUE(reply.answered) << reply.why;
  ASSERT_TRUE(reply.hasUserData());
  Velk::DynToken::DynToken back = reply.userData();
  EXPECT_EQ(0u, back.getWString(u.password, 1).length());
  EXPECT_EQ(0u, back.getWString(u.newPassword, 1).length());
  EXPECT_EQ(std::string("Alice"), back.getWString(u.firstName, 1).c_str());
  EXPECT_TRUE(contains(trace(), "RETURNLOGONDATA added by request"));
  // The new password must not show up in the log either; "Secret-" is part of "New-Secret-2".
  EXPECT_FALSE(contains(trace(), "Secret-"));
}

TEST_F(ProxyWorkerTest, TheReplicatorsMessagesAreServedOnItsCertificateAlone) {
  // With the prefix uid=, a sync value that starts with uid= names the user.
  ASSERT_NO_FATAL_FAILURE(start("", "[SP_LDAP]\nLDAPUserDNPrefix=uid=\n" + CLOSED_DOMAIN));
  Velk::DynToken::DynToken ask = buildAttributesRequest(1, 10000);
  Reply names = exchange(ask);
  ASSERT_TRUE(names.answered) << names.why;
  EXPECT_EQ(TOKEN_LDR_ATTRIBUTES_RESPONSE, names.token.getTokenID());
  EXPECT_EQ(10u, readAttributesAnswer(names.token).attributeNames.size());
  EXPECT_TRUE(
      contains(trace(), "LDAP Directory Replicator request 300 trusted on the client certificate of "));

  struct Case {
    std::vector<std::string> values;
    bool answered;
  } cases[] = {
      {{"uid=carol"}, true}, {{"cn=Carol"}, false},  // no user name: no answer
  };
  for (const Case& c : cases) {
    Velk::DynToken::DynToken request = buildLdapSyncRequest(10000, c.values);
    const size_t before = trace().size();
    Reply reply = exchange(request);
    ASSERT_EQ(c.answered, reply.answered) << reply.why;
    if (!c.answered) continue;
    EXPECT_EQ(PSTATUS_OK, reply.pStatus());
    EXPECT_EQ(0u, reply.authStatus());
    EXPECT_TRUE(contains(trace().substr(before), "Client type 5 accepted on the client certificate of "));
  }
  // The accepted LDAP request leaves the user in the cache, where it is found under CAROL.
  EXPECT_TRUE(cache_.find("CAROL", 0));
}

// A user record with the given groups.
std::unique_ptr<user_Token> userWithGroups(std::initializer_list<const char*> groups) {
  auto user = std::make_unique<user_Token>();
  // Groups are copied into the record's group slots in the order given, and groupCount is raised
  // by one for each.
  for (const char* g : groups) std::strcpy(user->groups[user->groupCount++], g);
  return user;
}

// Deny wins over allow. Items are matched ignoring case and blanks around them, and a trailing '*'
// matches a prefix, so "dev*" admits Developers while "devel" does not. A user with no groups is
// admitted only when allow holds "*" and deny does not.
TEST(ProxySyncPolicy, DenyWinsAndAUserWithoutGroupsNeedsAnItemForTheStandIn) {
  struct Case {
    std::initializer_list<const char*> groups;
    const char* allow;
    const char* deny;
    bool admitted;
  } cases[] = {
      {{"Admins", "Developers"}, "*", "Admins", false},
      {{"Developers"}, "dev*", "", true},
      {{"Developers"}, "Sales;DEVELOPERS", "", true},
      {{"Developers"}, "", "", false},  // an empty allow list admits nobody
      {{"Developers"}, "devel", "", false},
      {{"Staff", "Root"}, "*", "Admins, Root", false},  // blanks around items do not hide them
      {{"Staff"}, "Admins , Staff ", "", true},
      {{}, "Staff", "", false},
      {{}, "*", "", true},
      {{}, "*", "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("allow '") + c.allow + "' deny '" + c.deny + "'");
    auto domain = std::make_unique<DomainConfig>();
    // The allow and deny lists are copied into the domain's fixed-size policy fields.
    std::strcpy(domain->SyncPolicyAllow, c.allow);
    std::strcpy(domain->SyncPolicyDeny, c.deny);
    // checkSyncPolicy is called on its own here, with no worker or connection involved.
    EXPECT_EQ(c.admitted, ProxyAgentComm::checkSyncPolicy(*userWithGroups(c.groups), *domain));
  }
}

}  // namespace
