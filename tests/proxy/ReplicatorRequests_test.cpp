/*
 * Tests ReplicatorRequests: the order of the attribute names it asks for, the attributes answer it
 * writes to a socket, the time-outs of that write, and how it turns a replicator sync request into
 * a SYNCUSER request in place or refuses it. Each test sets rules on the ProxyLdapSetup
 * configuration, calls `ldr`, then checks the resulting token, the bytes written and the trace.
 * WatchedSocket hands its record to the test only when it is deleted, so a test reads `written`,
 * `closed` and `deleted` only after the call under test has disposed of the socket.
 */
#include "proxy/ReplicatorRequests.h"

#include <gtest/gtest.h>

#include <regex>

#include "Velk/DynToken/LdrTokenIDs.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "Velk/Time/TTLTimer.h"
#include "tests/support/ProxyLdapSetup.h"
#include "tests/support/net/MemorySocket.h"

using Velk::cwstring;
using Velk::DynToken::DynToken;
using velktest::narrow;
using velktest::texts;
using List = LdapConfig::RuleList;

namespace {

// The names that open every expected attribute list in these tests.
const std::vector<std::string> kFirstSix = {"objectClass",    "KPXProfilePath",
                                            "KPXShareName",   "KPXForcePasswordChange",
                                            "KPXHomeDirPath", "KPXHomeDirDrive"};
// The names that close every expected attribute list, after any rule-derived names.
const std::vector<std::string> kLastFour = {"cn", "uid", "givenName", "sn"};

// Concatenates the parts in the given order, so an expected list reads as head, rule names, tail.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A socket that tells when it is closed and deleted, and hands out what it received, and with
// which time-outs, as it goes.
class WatchedSocket : public VelkTest::MemorySocket {
 public:
  // The referenced variables belong to the test and must outlive the socket, since the destructor
  // writes into them.
  WatchedSocket(bool& closed, bool& deleted, Velk::ByteBuffer& received,
                std::vector<CUINT4>* writeTimeouts = nullptr)
      : closed_(closed), deleted_(deleted), received_(received), writeTimeouts_(writeTimeouts) {}
  // Copies the written bytes and time-outs out at deletion, setting `deleted_` last, so a true
  // `deleted` means the record is complete.
  ~WatchedSocket() override {
    received_ = written;
    if (writeTimeouts_ != nullptr) *writeTimeouts_ = timeouts;
    deleted_ = true;
  }
  // Only records the close, so the written bytes stay readable until deletion.
  void close() override { closed_ = true; }

 private:
  bool& closed_;
  bool& deleted_;
  Velk::ByteBuffer& received_;
  std::vector<CUINT4>* writeTimeouts_;
};

class ReplicatorRequestsTest : public ::testing::Test, protected velktest::ProxyLdapSetup {
 protected:
  // A 9000 ms budget in the request; the tests then pass their own TTLTimer as the budget that
  // counts.
  DynToken syncRequest(const std::vector<cwstring>& values) {
    DynToken r(TOKEN_LDR_SYNC_REQUEST);
    r.setUINT4(syncIds302.timeBudget, 9000);
    r.setWStringVector(syncIds302.attributeValues, values);
    return r;
  }

  // The ProxyLdapSetup base is constructed before this member, so `config`, `mapping` and `trace`
  // exist when `ldr` is built.
  ReplicatorRequests ldr{config, mapping, trace};
  LdrSyncRequestIDs syncIds302;
  SyncUserTokenIDs syncIds;
  UserTokenIDs userIds;
};

TEST_F(ReplicatorRequestsTest, AttributeNamesInTheirOrder) {
  EXPECT_EQ(narrow(ldr.attributeNames()), joined({kFirstSix, kLastFour}));

  // The rule names below are expected once each in order of first use: the `%dept%` environment
  // rule yields `dept`, which the later `dept` rule does not add again.
  syncAttributes({u"mail", u"phone"});
  rule(List::AttributeBasedGroups, u"%dept%_staff", u"");
  rule(List::AttributeBasedEnvironment, u"cn", u"CN");
  rule(List::AttributeBasedEnvironment, u"%dept%", u"D");
  rule(List::AttributeBasedEnvironment, u"dept", u"D");
  rule(List::AttributeBasedOU, u"ou", u"%dept%");
  EXPECT_EQ(narrow(ldr.attributeNames()),
            joined({kFirstSix, {"%dept%_staff", "cn", "dept", "ou"}, kLastFour}))
      << "SyncAttributes only when enabled";
  // With EnableSyncAttributes at 2 the sync attributes lead the rule-derived names.
  config.setEnableSyncAttributes(2);
  EXPECT_EQ(narrow(ldr.attributeNames()),
            joined({kFirstSix, {"mail", "phone", "%dept%_staff", "cn", "dept", "ou"}, kLastFour}));
}

TEST_F(ReplicatorRequestsTest, AttributesRequestSendsTheAnswer) {
  config.setLDAPGroupTypes(6);
  bool closed = false, deleted = false;
  Velk::ByteBuffer written;
  LdrAttributesRequestIDs ids;
  DynToken request(TOKEN_LDR_ATTRIBUTES_REQUEST);
  // The trace shows this version in hex, as `20601`.
  request.setUINT4(ids.ldrVersion, 0x20601);
  Velk::Time::TTLTimer overall(5000);
  // `attributesRequest` takes the socket: it closes and deletes it whether or not the answer is
  // sent.
  ldr.attributesRequest(new WatchedSocket(closed, deleted, written), request, overall, 40, 30);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(traced("ldrVersion: 20601"));
  EXPECT_TRUE(
      std::regex_search(traceText(), std::regex("Attributes request time: [0-9]+ ms for client: VelkLDR")));
  DynToken answer(0);
  answer.deserialize(written);
  LdrAttributesResponseIDs answerIds;
  // 301 is the attributes response token.
  EXPECT_EQ(answer.getTokenID(), 301u);
  EXPECT_EQ(answer.getUINT4(answerIds.groupTypes, 1), 6u);
  EXPECT_EQ(narrow(answer.getWStringVector(answerIds.attributeNames, 1)), joined({kFirstSix, kLastFour}));
  config.setLDAPGroupTypes(0);
  // The groupTypes element is written even when its value is 0.
  EXPECT_TRUE(ldr.buildAttributesResponse(request).exists(answerIds.groupTypes.id)) << "also when it is 0";

  // Without ldrVersion: the exception is logged, nothing is sent, the socket still goes.
  written.clear();
  closed = deleted = false;
  DynToken bare(TOKEN_LDR_ATTRIBUTES_REQUEST);
  // A request with no ldrVersion element fails with code 0x20003, so no answer is written.
  ldr.attributesRequest(new WatchedSocket(closed, deleted, written), bare, overall, 0, 30);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(written.size(), 0u);
  EXPECT_TRUE(traced("Exception: code 0x20003"));
}

// The answer is written within what the budget has left, but a client has no longer to take it than
// rcvTimeout, however long a budget it asked for.
TEST_F(ReplicatorRequestsTest, TheAnswerIsWrittenWithinTheBudgetAndRcvTimeout) {
  struct Case {
    CUINT4 budgetMs;
    int32_t rcvTimeout;
    CUINT4 lowest, highest;  // of the write time-outs
  } cases[] = {
      {0xFFFFFFFFu, 2, 2000, 2000},
      {1500, 2, 500, 1500},
      // rcvTimeout in ms is beyond 32 bits: the budget bounds the write, not a wrapped product.
      {0xFFFFFFFFu, 4294968, 0xFFFFFFFFu - 1000, 0xFFFFFFFFu},
  };
  LdrAttributesRequestIDs ids;
  DynToken request(TOKEN_LDR_ATTRIBUTES_REQUEST);
  request.setUINT4(ids.ldrVersion, 0x20601);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.budgetMs) + " ms, rcvTimeout " + std::to_string(c.rcvTimeout));
    bool closed = false, deleted = false;
    Velk::ByteBuffer written;
    std::vector<CUINT4> timeouts;
    // In the last case, 4294968 s × 1000 = 4,294,968,000 ms, which exceeds the 32-bit maximum of
    // 4,294,967,295 by 705; a wrapped product would give about 705 ms instead of nearly the full
    // budget.
    Velk::Time::TTLTimer overall(c.budgetMs);
    ldr.attributesRequest(new WatchedSocket(closed, deleted, written, &timeouts), request, overall, 0,
                          c.rcvTimeout);
    ASSERT_EQ(timeouts.size(), 2u) << "header and body";
    for (CUINT4 t : timeouts) {
      EXPECT_GE(t, c.lowest);
      EXPECT_LE(t, c.highest);
    }
  }
}

TEST_F(ReplicatorRequestsTest, SyncRequestBecomesASyncUserRequest) {
  config.setLDAPUserDNPrefix(u"uid=");
  rule(List::AttributeBasedGroups, u"%dept%", u"");
  DynToken request = syncRequest(texts({"uid=maple", "dept=Ops", "sn=Stone"}));
  Velk::Time::TTLTimer overall(5000);

  // On success the 302 request is rewritten in place as a token of type 1.
  ASSERT_TRUE(ldr.ldapSyncRequest(request, overall, 300));
  EXPECT_EQ(request.getTokenID(), 1u);
  EXPECT_EQ(request.getUINT4(syncIds.clientType, 1), 5u);
  EXPECT_EQ(narrow(request.getWString(syncIds.clientVersion, 1)), "1.2.42.11");
  EXPECT_TRUE(
      std::regex_match(narrow(request.getWString(syncIds.buildDate, 1)),
                       std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")));
  // The worker charges the 300 ms again when it re-arms its timer from this budget.
  const CUINT4 budget = request.getUINT4(syncIds.timeBudget, 1);
  // The expected budget is 5000 ms left plus the 300 ms charged, 5300 in all; the lower bound
  // allows up to one second spent in the test.
  EXPECT_LE(budget, 5300u);
  EXPECT_GE(budget, 5300u - 1000u);
  DynToken user = request.getDynToken(syncIds.userData);
  EXPECT_EQ(user.getUINT4(userIds.requestFlags, 1), 0x201u);
  EXPECT_EQ(narrow(user.getWString(userIds.clientName, 1)), "VelkLDR_2006");
  // The user name is the value after `uid=`, upper-cased: `maple` becomes `MAPLE`.
  EXPECT_EQ(narrow(user.getWString(userIds.userName, 1)), "MAPLE");
  EXPECT_EQ(narrow(user.getWString(userIds.password, 1)), "");
  EXPECT_EQ(narrow(user.getWString(userIds.authDomain, 1)), "LDAP LOGON");
  // The `%dept%` group rule takes the value of `dept=Ops`.
  EXPECT_EQ(narrow(user.getWStringVector(userIds.groups, 1)), (std::vector<std::string>{"Ops"}));
  EXPECT_EQ(narrow(user.getWString(userIds.surname, 1)), "Stone");
  EXPECT_TRUE(traced("LDAP Directory Replicator Sync Request"));

  // A budget that has run out leaves only the time charged before.
  DynToken late = syncRequest(texts({"uid=maple"}));
  // An expired timer contributes 0, so the budget is just the 300 ms charged: 0 + 300 = 300.
  ASSERT_TRUE(ldr.ldapSyncRequest(late, Velk::Time::TTLTimer(0), 300));
  EXPECT_EQ(late.getUINT4(syncIds.timeBudget, 1), 300u);
}

// Without a user name the request would end in an exception with no text: it ends with a line.
TEST_F(ReplicatorRequestsTest, SyncRequestWithoutUserNameIsRefusedWithALine) {
  DynToken request = syncRequest({});
  Velk::Time::TTLTimer overall(5000);
  EXPECT_FALSE(ldr.ldapSyncRequest(request, overall, 0));
  EXPECT_EQ(request.getTokenID(), 302u) << "the request stays as it was";
  EXPECT_TRUE(
      traced("LDAP Directory Replicator Sync Request refused: no user name, LDAPUserDNPrefix is not set"));

  config.setLDAPUserDNPrefix(u"uid=");
  DynToken noValue = syncRequest(texts({"cn=maple"}));
  // The prefix names `uid`, but only a `cn` value is present, so the request is refused with a
  // line.
  EXPECT_FALSE(ldr.ldapSyncRequest(noValue, overall, 0));
  EXPECT_TRUE(traced("refused: no value for the user name attribute 'uid'"));

  // With no attributeValues element at all, the call throws 0x20003 instead of returning false.
  DynToken missing(TOKEN_LDR_SYNC_REQUEST);
  try {
    ldr.ldapSyncRequest(missing, overall, 0);
    ADD_FAILURE() << "attributeValues is mandatory";
  } catch (const Velk::Exception& e) {
    EXPECT_EQ(e.code(), 0x20003u);
  }
}

}  // namespace
