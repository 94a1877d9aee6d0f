// The logic thread's request path over real TLS on loopback (requests that reach no account tool),
// its group filter, and how the steps of a full request combine their flags.
#include "agent/SyncLogic.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogToSyncLog.h"
#include "agent/SyncConfig.h"
#include "globals/SyncLog.h"
#include "globals/net/SyncUserClient.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/net/AgentWorkDir.h"
#include "tests/support/net/TestPki.h"

namespace {

// A request of kind 2 from the proxy unless a test says otherwise.
SyncUserRequest nameOnly() {
  SyncUserRequest r;
  r.requestFlags = 2;
  r.clientName = "test-client";
  r.userName = "velkuser";
  return r;
}

// What the client thread saw: answered is true only when the client's exchange returned
// Failure::None, answer holds the reply it decoded, and why takes the client's text, which
// assertions print when they fail.
struct Outcome {
  bool answered = false;
  SyncUserAnswer answer;
  std::string why;
};

// Tests expect this machine's host name as the agent name in a reply. The buffer starts zeroed and
// gethostname is given one byte less than its size, so the text stays terminated even when the
// name is cut.
std::string hostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets its own scratch directory, settings and trace file. The thread is built lazily by
// start(), so a test can change settings such as exceptGroups or the group mapping before anything
// reads them.
class SyncLogicTest : public ::testing::Test {
 protected:
  // data_ points into config_, which is declared before data_, so the initializer reads a
  // constructed object. dir_ is declared first as well, so the log path below can use it.
  SyncLogicTest() : data_(config_.getData()) {
    data_->core.rcvTimeout = 5;
    data_->core.trustOptionsServer = 2;
    data_->system.syncEnabled = 1;
    // snprintf cuts the path to the fixed field and terminates it.
    std::snprintf(data_->log.logFileName, sizeof data_->log.logFileName, "%s",
                  dir_.file("trace.log").c_str());
    data_->log.logLevel = 16;
    data_->log.logToFile = 1;
    data_->log.maxLogFileSize = 100000000;
    // The mutex is handed to SyncLogic in start(), so it is initialised here and destroyed only
    // after logic_ is gone.
    pthread_mutex_init(&serverMutex_, nullptr);
  }
  // The order matters: the thread goes first, then the target is taken out of dispatcher_ while
  // target_ still exists. The members are destroyed afterwards in reverse order, dispatcher_
  // before target_ and log_.
  ~SyncLogicTest() override {
    logic_.reset();
    // Only start() creates log_ and registers target_, so a test that never started the thread has
    // nothing to remove.
    if (log_) dispatcher_.removeLog(target_.get());
    pthread_mutex_destroy(&serverMutex_);
  }

  // Builds the trace log and the thread from the settings as the test left them.
  void start() {
    // The trace log is built from data_->log, so log settings written after start() do not reach
    // it.
    log_ = std::make_unique<SyncLog>(data_->log);
    log_->configure(255, 0x7F, 0, 0);
    log_->setSyncWrite(1);
    // target_ is registered with dispatcher_, and ServeConnection is given that dispatcher. The
    // trace assertions read the file that log_ writes.
    target_ = std::make_unique<Velk::Log::LogToSyncLog>(log_.get(), CAT_LOGIC1);
    dispatcher_.addLog(target_.get());
    logic_ = std::make_unique<SyncLogic>(nullptr, log_.get(), &config_, &serverMutex_, CAT_LOGIC1);
    // A failed ASSERT inside this helper returns only from start(), not from the test, so the test
    // goes on running with whatever was built.
    ASSERT_TRUE(logic_->InitModules());
  }

  // One connection from a client with the given certificate, served by the thread.
  Outcome exchange(const Velk::DynToken::DynToken& request, const std::string& identity = "proxy") {
    // start() runs at most once per test. Later exchanges reuse the same thread and trace file,
    // which is why tests compare against a snapshot taken before each exchange.
    if (!logic_) start();
    velktest::TlsServer server("agent");
    Outcome outcome;
    // The client runs on its own thread because ServeConnection runs on this one, and both ends
    // must make progress at the same time for the TLS handshake to finish.
    std::thread client([&] {
      outcome.answered =
          velktest::testClient(server.port(), identity)
              .exchange(request, 5000, &outcome.answer, &outcome.why) == SyncUserClient::Failure::None;
    });
    // acceptOne waits up to 5000 ms. On a timeout it gives null, the test records a failure, and
    // the client is still joined below.
    auto socket = server.acceptOne(5000);
    EXPECT_NE(nullptr, socket) << "no connection came";
    // release() hands the socket over, so the unique_ptr no longer closes it.
    if (socket) logic_->ServeConnection(socket.release(), dispatcher_);
    // The lambda captures outcome and request by reference, so the client must finish before this
    // frame returns.
    client.join();
    return outcome;
  }
  // Encodes the plain request. The DynToken overload lets a test change the encoded message first,
  // as the user data test does.
  Outcome exchange(const SyncUserRequest& request, const std::string& identity = "proxy") {
    return exchange(buildSyncUserRequest(request), identity);
  }

  // Reads the whole file each time. Tests keep the length read before an exchange and take
  // substr(before.size()) to get only the lines that one exchange added.
  std::string trace() { return velktest::readFile(dir_.file("trace.log")); }

  velktest::TempDir dir_;
  SyncConfig config_;
  // Not owned. It points at the settings inside config_, which the tests edit directly.
  SyncConfigData* data_;
  pthread_mutex_t serverMutex_;
  std::unique_ptr<SyncLog> log_;
  std::unique_ptr<Velk::Log::LogToSyncLog> target_;
  Velk::Log::LogDispatcher dispatcher_;
  std::unique_ptr<SyncLogic> logic_;
};

TEST_F(SyncLogicTest, NameOnlyAndUnknownKindsAreAnsweredWithStatusZero) {
  // Every one of these flag values gets an answer with status 0, this host's name and an empty
  // domain, including values that match no request kind.
  for (CUINT4 flags : {2u, 3u, 0x102u, 7u}) {
    SCOPED_TRACE(flags);
    SyncUserRequest request = nameOnly();
    request.requestFlags = flags;
    Outcome o = exchange(request);
    ASSERT_TRUE(o.answered) << o.why;
    ASSERT_TRUE(o.answer.hasDomainStatus);
    EXPECT_EQ(0u, o.answer.domainStatus.aStatus);
    EXPECT_EQ(hostName(), o.answer.domainStatus.agentName);
    EXPECT_EQ("", o.answer.domainStatus.domain);
  }
  // The trace is checked once after the loop, so the lines may come from any of the four
  // exchanges.
  std::string t = trace();
  EXPECT_TRUE(contains(t, "TLS handshake completed successfully (Socket:"));
  EXPECT_TRUE(contains(t, "Domain response successfully sent to: 127.0.0.1:"));
  EXPECT_TRUE(contains(t, "Sync time: "));
}

TEST_F(SyncLogicTest, RefusedClientTypesAndSpentBudgetsGetNoAnswer) {
  struct Case {
    CUINT4 clientType;
    CUINT4 budget;
    const char* line;  // null: refused without a line
  } cases[] = {
      {1, 10000, "Client Type \"Logon Client\" is not allowed (Socket:"},
      {3, 10000, "Client Type \"Security Agent\" is not allowed (Socket:"},
      {9, 10000, "Client Type \"unknown (9)\" is not allowed (Socket:"},
      {4, 0, nullptr},
      {5, 0, nullptr},
  };
  // Each row is checked only against the lines its own exchange added to the shared trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientType);
    SyncUserRequest request = nameOnly();
    request.clientType = c.clientType;
    request.timeBudgetMs = c.budget;
    std::string before = trace();
    Outcome o = exchange(request);
    EXPECT_FALSE(o.answered);
    std::string added = trace().substr(before.size());
    if (c.line)
      EXPECT_TRUE(contains(added, c.line)) << added;
    else
      EXPECT_FALSE(contains(added, "is not allowed")) << added;
    EXPECT_FALSE(contains(added, "Domain response successfully sent")) << added;
    // Every row logs its sync time, refused or not.
    EXPECT_TRUE(contains(added, "Sync time: ")) << added;
  }
  // Type 5 with time left is served like type 4.
  SyncUserRequest replicator = nameOnly();
  // timeBudgetMs keeps its value from nameOnly(); only the type changes from the last row of the
  // table.
  replicator.clientType = 5;
  EXPECT_TRUE(exchange(replicator).answered);
}

TEST_F(SyncLogicTest, OnlyAPeerWithTheProxyPurposeIsServedWhateverTheTrustWord) {
  struct Case {
    int32_t trust;
    const char* identity;
    const char* refusal;  // null: served
  } cases[] = {
      {2, "proxy", nullptr},
      {0, "proxy", nullptr},
      {2, "client", "OID '1.3.6.1.5.5.7.3.1' not found!"},
      {0, "client", "OID '1.3.6.1.5.5.7.3.1' not found!"},
      {0, "noeku", "OID '1.3.6.1.5.5.7.3.2' not found!"},
      {0, "agent", "Error accepting SSL connection"},  // OpenSSL refuses a server-only certificate itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identity) + " trust " + std::to_string(c.trust));
    // The trust value is written into the live configuration before each exchange. In every row
    // only the peer's certificate decides whether the request is served.
    data_->core.trustOptionsServer = c.trust;
    std::string before = trace();
    Outcome o = exchange(nameOnly(), c.identity);
    // Served exactly when the row expects no refusal.
    EXPECT_EQ(c.refusal == nullptr, o.answered) << o.why;
    if (c.refusal) {
      std::string added = trace().substr(before.size());
      EXPECT_TRUE(contains(added, c.refusal)) << added;
      // Every refused row also logs that no domain response was sent.
      EXPECT_TRUE(contains(added, "Exception occured. Domain response not sent to client: 127.0.0.1:"))
          << added;
    }
  }
}

TEST_F(SyncLogicTest, UserDataThatDidNotArriveWholeIsRefusedWithAnErrorAndNoStep) {
  // A password that can be found by search. The final check after the loop shows it never reached
  // the trace, even when the request was refused.
  const std::string secret = "Pw-Not-In-Logs-7";
  struct Case {
    std::string userName;
    std::vector<UINT2> passwordUnits;
    const char* reason;
  } cases[] = {
      {std::string(40, 'a'), {}, "user name is longer than 31 characters"},
      {"bad/name", {}, "refused: "},
      {"-rf", {}, "refused: "},
      {"", {}, "refused: "},
      {"alice", {'p', 'w', 0x263A}, "password holds a character that does not fit in 8 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userName);
    SyncUserRequest request = nameOnly();
    // Unlike the name-only requests, these carry user data, and every row must be refused before
    // any sync step runs.
    request.requestFlags = 1;
    request.userName = c.userName;
    request.password = secret;
    Velk::DynToken::DynToken message = buildSyncUserRequest(request);
    // Only the last row changes the encoded password; the other rows are refused for their user
    // names.
    if (!c.passwordUnits.empty()) {
      // A password with a character beyond 8 bits, which the request's plain texts cannot carry.
      SyncUserTokenIDs ids;
      UserTokenIDs userIds;
      // The userData sub-token is read out, its password replaced with 16-bit units that include
      // one above 0xFF, and the changed sub-token is written back into the message.
      Velk::DynToken::DynToken user = message.getDynToken(ids.userData);
      user.setWString(userIds.password,
                      Velk::cwstring(c.passwordUnits.data(), (CUINT4)c.passwordUnits.size()));
      message.setDynToken(ids.userData, user);
    }
    std::string before = trace();
    Outcome o = exchange(message);
    // These requests are answered with an error status, not dropped like refused client types.
    ASSERT_TRUE(o.answered) << o.why;
    EXPECT_EQ((CUINT4)RESULT_ERROR, o.answer.domainStatus.aStatus);
    std::string added = trace().substr(before.size());
    EXPECT_TRUE(contains(added, "Request for user ")) << added;
    EXPECT_TRUE(contains(added, c.reason)) << added;
  }
  EXPECT_FALSE(contains(trace(), secret));
}

TEST_F(SyncLogicTest, CertificateDetailsAreLoggedOnRequest) {
  // Set before the first exchange, which builds the thread with this setting.
  data_->log.logCertInfo = 1;
  Outcome o = exchange(nameOnly());
  ASSERT_TRUE(o.answered) << o.why;
  std::string t = trace();
  EXPECT_TRUE(contains(t, "Peer certificate: "));
  EXPECT_TRUE(
      contains(t, "Extended key usage: 1.3.6.1.5.5.7.3.2, 1.3.6.1.5.5.7.3.1, 1.3.6.1.4.1.47951.1.3.2"));
  EXPECT_TRUE(contains(t, "Peer FQDN:          "));
}

TEST_F(SyncLogicTest, ExceptGroupPieces) {
  struct Case {
    const char* list;
    const char* group;
    bool except;
  } cases[] = {
      {"adm, wheel*", "ADM", true},
      {"adm, wheel*", "Admin", false},
      {"adm, wheel*", "Wheel-Users", true},
      {"adm, wheel*", "wheel", true},
      {"adm,,  ,staff ", "STAFF", true},
      {"", "adm", false},
      {" , ", "", false},
      {"*", "anything", true},
      {"dev", "developers", false},
  };
  // The rows show the rules. The list is split at commas, blanks around each piece are ignored,
  // and empty pieces never match. Matching ignores case. A trailing * matches any group that
  // starts with the text before it, including "wheel" itself. Without a *, "dev" does not match
  // "developers". The empty list and the blank list match nothing, not even an empty group name.
  for (const Case& c : cases)
    EXPECT_EQ(c.except, SyncLogic::IsExceptGroup(c.list, c.group) != 0) << c.list << " / " << c.group;
}

// Lists only the names held in the array, counted by storedGroupCount() and not by groupCount.
std::vector<std::string> groupsOf(const user_Token& user) {
  std::vector<std::string> names;
  for (CUINT4 i = 0; i < user.storedGroupCount(); ++i) names.emplace_back(user.groups[i]);
  return names;
}

// Copies at most USER_MAX_GROUPS names but sets groupCount to the full served count, so a test can
// serve more groups than the array keeps, as the 5001-group test does.
std::unique_ptr<user_Token> servedUser(const std::vector<std::string>& groups) {
  auto user = std::make_unique<user_Token>();
  std::strcpy(user->userName, "alice");
  for (size_t i = 0; i < groups.size() && i < USER_MAX_GROUPS; ++i)
    std::strcpy(user->groups[i], groups[i].c_str());
  user->groupCount = (CUINT4)groups.size();
  return user;
}

// Appends one entry. valueLength comes from the copied text, so a value cut by snprintf gets the
// cut length.
void addMapping(ConfigList* list, const char* name, const char* value) {
  ConfigListEntry& e = list->entries[list->count++];
  std::snprintf(e.name, sizeof e.name, "%s", name);
  std::snprintf(e.value, sizeof e.value, "%s", value);
  e.valueLength = (CUINT4)std::strlen(e.value);
}

TEST_F(SyncLogicTest, GroupsOneToOneLeaveOutExceptionsAndRefusedNames) {
  // Set before start() builds the thread.
  std::snprintf(data_->system.exceptGroups, sizeof data_->system.exceptGroups, "adm, wheel*");
  start();
  auto user = servedUser({"Wheel-Users", "Admin", "ADM", "Staff", "bad/name", "-opt", "ok"});
  // Index 6 is the seventh served name, "ok".
  user->groupUnfit[6] = GROUP_UNFIT_LENGTH;  // "ok" arrived cut
  logic_->FilterGroups(*user);
  // Traced through the rows: "Wheel-Users" matches "wheel*" and "ADM" matches "adm" without regard
  // to case, so both are deleted. "bad/name", "-opt" and the cut "ok" are left out. "Admin" and
  // "Staff" stay, lower-cased.
  EXPECT_EQ((std::vector<std::string>{"admin", "staff"}), groupsOf(*user));
  std::string t = trace();
  EXPECT_TRUE(contains(t, "Group Wheel-Users (member of except groups) deleted from user alice's"));
  EXPECT_TRUE(contains(t, "Group ADM (member of except groups) deleted from user alice's"));
  EXPECT_TRUE(contains(t, "Group bad/name left out of user alice's"));
  EXPECT_TRUE(contains(t, "Group -opt left out of user alice's"));
  EXPECT_TRUE(
      contains(t, "Group ok left out of user alice's supplementary group list: the name did not arrive"));
}

TEST_F(SyncLogicTest, GroupsThroughTheMappingKeepTheLocalNamesAsWritten) {
  data_->system.disableEqualGroupMapping = 1;
  std::snprintf(data_->system.exceptGroups, sizeof data_->system.exceptGroups, "print");
  // The value is split at both ';' and ','. Blanks around pieces are trimmed and empty pieces
  // skipped, so "staff" yields users, office, print and "Bad Name". print is then deleted as an
  // except group, and "Bad Name" is refused.
  addMapping(data_->groupMapping, "staff", "users; office ,print;, ;Bad Name");
  addMapping(data_->groupMapping, "dev*", "ignored");
  addMapping(data_->groupMapping, "developers", "devs");
  start();
  auto user = servedUser({"Staff", "Sales", "Developers", "wheel"});
  logic_->FilterGroups(*user);
  // A group matching several entries comes once per entry; an unmatched one is dropped.
  EXPECT_EQ((std::vector<std::string>{"users", "office", "Developers", "devs"}), groupsOf(*user));
  std::string t = trace();
  EXPECT_TRUE(contains(t, "Group print (member of except groups) deleted from user alice's"));
  EXPECT_TRUE(contains(t, "Group Bad Name left out of user alice's"));
}

TEST_F(SyncLogicTest, MoreThan5000GroupsKeepTheFirst5000AndSaySo) {
  start();
  std::vector<std::string> served;
  for (int i = 0; i < 5001; ++i) served.push_back("G" + std::to_string(i));
  auto user = servedUser(served);
  logic_->FilterGroups(*user);
  // Five thousand one groups were served, and only the first 5000 are kept, lower-cased: G0
  // becomes g0.
  ASSERT_EQ(5000u, user->groupCount);
  EXPECT_STREQ("g0", user->groups[0]);
  EXPECT_STREQ("g4999", user->groups[4999]);
  EXPECT_TRUE(contains(trace(), "To many groups 5001 ( MAX=5000 ) served by client for user alice!"));

  // Through the mapping the list fills up and stops at 5000 with the same line.
  data_->system.disableEqualGroupMapping = 1;
  std::string many;
  // The trailing comma leaves an empty last piece, so each "gx" maps to 60 names, m0 to m59.
  for (int i = 0; i < 60; ++i) many += "m" + std::to_string(i) + ",";
  addMapping(data_->groupMapping, "gx", many.c_str());
  // 100 served groups times 60 names would give 6000 entries. The list stops at 5000, and the line
  // reports the 100 groups that were served.
  auto mapped = servedUser(std::vector<std::string>(100, "gx"));
  logic_->FilterGroups(*mapped);
  EXPECT_EQ(5000u, mapped->groupCount);
  EXPECT_TRUE(contains(trace(), "To many groups 100 ( MAX=5000 ) served by client for user alice!"));
}

// Records the steps runSyncSteps takes and answers with scripted flags.
class FakeSteps : public SyncStepCalls {
 public:
  // Scripted results for each step. calls records the order of the steps and their arguments as
  // one string.
  CUINT4 account = 0, groups = 0, samba = 0;
  bool locked = false;
  std::string calls;
  CUINT4 syncAccount(const user_Token&) override {
    calls += "account ";
    return account;
  }
  CUINT4 syncGroups(const user_Token&) override {
    calls += "groups ";
    return groups;
  }
  CUINT4 syncSamba(const user_Token&, CUINT4 accountResult) override {
    // The account step's flags are printed in decimal, so a row's expected calls show exactly
    // which flags the Samba step received.
    calls += "samba(" + std::to_string(accountResult) + ") ";
    return samba;
  }
  bool isDbLocked() override { return locked; }
  void updateDb(const char* name) override { calls += std::string("db:") + name + " "; }
  void deferDbUpdate(const char* name) override { calls += std::string("defer:") + name + " "; }
};

TEST(RunSyncSteps, FlagsOfTheStepsCombine) {
  // The rows show how the steps combine. With system sync on, the account step runs first. The
  // groups step runs for policy 0x4 or 0x20 but not for 0x10 or 0x2. After an account result
  // without ERR the database is updated, or the update is deferred when it is locked. The Samba
  // step then gets the account flags and its result is ORed in. With system sync off it gets 0,
  // and with both off nothing runs and the result is 0.
  const CUINT4 OK = RESULT_OK, ERR = RESULT_ERROR;
  struct Case {
    int32_t system, samba, policy;
    CUINT4 account, groups, sambaResult;
    bool locked;
    CUINT4 expected;
    const char* calls;
  } cases[] = {
      {1, 0, 0, OK | RESULT_CREATED | RESULT_PASSWORD_CHANGED, 0, 0, false,
       OK | RESULT_CREATED | RESULT_PASSWORD_CHANGED, "account db:alice "},
      {1, 0, 0x4, OK, RESULT_GROUPS_ADDED, 0, false, OK | RESULT_GROUPS_ADDED, "account groups db:alice "},
      {1, 0, 0x20, OK, ERR | RESULT_GROUPS_REMOVED, 0, false, ERR | RESULT_GROUPS_REMOVED,
       "account groups db:alice "},
      {1, 1, 0x10, ERR, 0, OK, false, ERR, "account samba(131072) "},
      {1, 1, 0x2, OK, 0, OK, false, OK, "account db:alice samba(65536) "},
      {1, 1, 0, OK | RESULT_ENABLED, 0, ERR, false, ERR | RESULT_ENABLED, "account db:alice samba(65537) "},
      {1, 0, 0, OK, 0, 0, true, OK, "account defer:alice "},
      {0, 1, 0x4, 0, 0, OK, false, OK, "samba(0) "},
      {0, 0, 0x4, 0, 0, 0, false, 0, ""},
  };
  auto user = std::make_unique<user_Token>();
  std::strcpy(user->userName, "alice");
  SyncConfig config;
  // One configuration serves every row; each row overwrites all three settings it uses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    SyncConfigData* data = config.getData();
    data->system.syncEnabled = c.system;
    data->samba.syncEnabled = c.samba;
    data->system.syncPolicy = c.policy;
    // A fresh fake per row, so calls holds only this row's steps.
    FakeSteps steps;
    steps.account = c.account;
    steps.groups = c.groups;
    steps.samba = c.sambaResult;
    steps.locked = c.locked;
    EXPECT_EQ(c.expected, runSyncSteps(*user, *data, steps));
    EXPECT_EQ(c.calls, steps.calls);
  }
}

}  // namespace
