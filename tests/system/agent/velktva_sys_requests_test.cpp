// The real velktva_sys, started by its absolute path in a directory of its own and driven only from
// outside, as an administrator checks a deployment: requests from the test client velk_syncuser,
// SIGINT to stop. Accounts, the user database and Samba passwords are checked where an administrator
// would look: /etc/passwd and /etc/shadow, "syncuserdb_sys.dat" and an SMB logon at the local Samba
// server.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/Accounts.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/net/AgentWorkDir.h"
#include "tests/support/net/TestPki.h"

bool velkSandboxWantsSmbd = true;

namespace {

using velktest::ProgramRun;

using velktest::Account;

Account account(const std::string& name) { return velktest::readAccount(name); }

// The user database lines that belong to the user (the name field up to its first blank).
std::vector<std::string> dbLines(const std::string& workDir, const std::string& user) {
  std::vector<std::string> lines;
  std::istringstream in(velktest::readFile(workDir + "/syncuserdb_sys.dat"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.substr(0, line.find(' ')) == user) lines.push_back(line + "\n");
  }
  return lines;
}

// An SMB logon at the local Samba server; smbclient takes the password from PASSWD, off its
// command line.
bool sambaAccepts(const std::string& user, const std::string& password) {
  ProgramRun run = velktest::runProgram({"/usr/bin/smbclient", "-L", "//127.0.0.1", "-U", user}, "", 30000,
                                        "", {"PASSWD=" + password});
  return run.status == 0;
}

// The Samba passdb as pdbedit lists it: one line per Samba account with its hashes.
std::string passdb() { return velktest::runProgram({"/usr/bin/pdbedit", "-L", "-w"}, "", 30000).out; }

struct SyncResult {
  ProgramRun run;
  bool answered = false;  // an AStatus line came back
  CUINT4 aStatus = 0;
};

std::string describe(const SyncResult& r) {
  return "velk_syncuser exit " + std::to_string(r.run.status) + "\n" + r.run.out + r.run.err;
}

class AgentRequests : public ::testing::Test {
 protected:
  void startAgent(const std::string& trustOptionsServer = "2") {
    dir_.set("SA_CORE", "trustOptionsServer", trustOptionsServer);
    dir_.set("SA_LOG", "logLevel", "3");
    dir_.set("SA_LOG", "logCertInfo", "1");
    dir_.set("SA_SYSTEM", "createHomeDir", "1");
    dir_.set("SA_SAMBA", "syncEnabled", "1");
    dir_.writeConfig();
    agent_ = std::make_unique<velktest::DaemonProcess>(velktest::AgentWorkDir::program(), dir_.path(),
                                                       "velktva_sys.pid");
    ASSERT_TRUE(syslog_.waitForText("daemon started successfully", 30000)) << dir_.trace();
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "trace log of the agent:\n%s\n", dir_.trace().c_str());
    if (agent_ && agent_->interrupt()) {
      EXPECT_EQ(0, agent_->waitForExit(30000)) << "velktva_sys did not stop in order after SIGINT";
    }
  }

  // One request with velk_syncuser as the proxy's host would send it; the password on standard
  // input. options are further velk_syncuser options.
  SyncResult sync(const std::string& user, const std::string& password, std::vector<std::string> options = {},
                  const std::string& identity = "proxy") {
    std::vector<std::string> args = {VELK_BINARY_DIR "/velk_syncuser",
                                     "--port",
                                     std::to_string(dir_.port()),
                                     "--cert",
                                     velktest::pkiFile(identity + ".pem"),
                                     "--key",
                                     velktest::pkiFile(identity + ".key"),
                                     "--ca",
                                     velktest::pkiFile("ca.pem"),
                                     "--user",
                                     user,
                                     "--client-name",
                                     "system test"};
    args.insert(args.end(), options.begin(), options.end());
    SyncResult r;
    r.run = velktest::runProgram(args, password + "\n", 60000);
    size_t at = r.run.out.find("AStatus: 0x");
    if (at != std::string::npos) {
      r.answered = true;
      r.aStatus = (CUINT4)std::strtoul(r.run.out.c_str() + at + 11, nullptr, 16);
    }
    return r;
  }

  // The trace log holds the text, waiting a little for lines still on their way to the file.
  bool traced(const std::string& text) {
    for (int i = 0; i < 150; i++) {
      if (dir_.trace().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Velk::Testing::SyslogCapture syslog_;
  velktest::AgentWorkDir dir_;
  std::unique_ptr<velktest::DaemonProcess> agent_;
};

TEST_F(AgentRequests, NewUserThenTheSameLogonThenANewPassword) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  const std::vector<std::string> names = {"--first-name", "Alice", "--surname", "Liddell"};
  time_t before = time(nullptr);

  SyncResult first = sync("alice", "Wonder-land 1", names);
  ASSERT_TRUE(first.answered) << describe(first);
  EXPECT_EQ(RESULT_CREATED | RESULT_PASSWORD_CHANGED | RESULT_OK, first.aStatus) << describe(first);
  EXPECT_NE(std::string::npos,
            first.run.out.find("AStatus: 0x0001000A RESULT_PASSWORD_CHANGED RESULT_CREATED RESULT_OK\n"));

  Account a = account("alice");
  ASSERT_TRUE(a.exists);
  EXPECT_EQ("Alice Liddell,SERV_TMP_USER", a.comment);
  EXPECT_EQ("/home/alice", a.home);
  EXPECT_EQ(0, access("/home/alice", F_OK)) << "no home directory";
  EXPECT_FALSE(a.hash.empty() || a.hash[0] == '!' || a.hash[0] == '*') << a.hash;

  std::vector<std::string> db = dbLines(dir_.path(), "alice");
  ASSERT_EQ(1u, db.size());
  const std::string& line = db[0];
  ASSERT_EQ(139u, line.size()) << line;
  EXPECT_EQ("alice" + std::string(27, ' ') + " : " + std::string(32, 'X') + " : 0 : ", line.substr(0, 74));
  long stamp = std::atol(line.substr(74, 10).c_str());
  EXPECT_GE(stamp, (long)before);
  EXPECT_LE(stamp, (long)time(nullptr));
  EXPECT_EQ(" : " + std::string(24, 'X') + "\n", line.substr(111));

  EXPECT_TRUE(sambaAccepts("alice", "Wonder-land 1"));

  // The same logon again: the password works everywhere, nothing changes.
  SyncResult again = sync("alice", "Wonder-land 1", names);
  EXPECT_EQ(RESULT_OK, again.aStatus) << describe(again);
  EXPECT_EQ(a.hash, account("alice").hash);
  EXPECT_EQ(1u, dbLines(dir_.path(), "alice").size());

  // A new password: set on the system and in Samba; the old one is gone from both.
  SyncResult changed = sync("alice", "Looking-glass 2", names);
  EXPECT_EQ(RESULT_PASSWORD_CHANGED | RESULT_OK, changed.aStatus) << describe(changed);
  EXPECT_NE(a.hash, account("alice").hash);
  EXPECT_TRUE(sambaAccepts("alice", "Looking-glass 2"));
  EXPECT_FALSE(sambaAccepts("alice", "Wonder-land 1"));
  SyncResult verified = sync("alice", "Looking-glass 2", names);
  EXPECT_EQ(RESULT_OK, verified.aStatus) << describe(verified);
  EXPECT_EQ(1u, dbLines(dir_.path(), "alice").size());
}

TEST_F(AgentRequests, ExpiredAccountIsEnabledAgain) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  SyncResult created = sync("bob", "Builder-9");
  ASSERT_EQ(RESULT_CREATED | RESULT_PASSWORD_CHANGED | RESULT_OK, created.aStatus) << describe(created);

  ProgramRun expire = velktest::runProgram({"/usr/sbin/usermod", "-e", "1970-01-02", "bob"});
  ASSERT_EQ(0, expire.status) << expire.err;
  ASSERT_EQ("1", account("bob").expire);

  SyncResult enabled = sync("bob", "Builder-9");
  EXPECT_EQ(RESULT_ENABLED | RESULT_OK, enabled.aStatus) << describe(enabled);
  EXPECT_EQ("", account("bob").expire);
  SyncResult after = sync("bob", "Builder-9");
  EXPECT_EQ(RESULT_OK, after.aStatus) << describe(after);
}

// Requests the agent must not serve get no answer at all, and nothing happens to the account. The
// trust word is 0 here: the proxy's purpose is required all the same.
TEST_F(AgentRequests, RefusedRequestsGetNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(startAgent("0"));
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* identity;
    const char* traceLine;  // expected in the trace log, or null
  };
  const Case cases[] = {
      {"logon client", {"--client-type", "1"}, "proxy", "Client Type \"Logon Client\" is not allowed"},
      {"web client", {"--client-type", "2"}, "proxy", "Client Type \"Web Client\" is not allowed"},
      {"security agent", {"--client-type", "3"}, "proxy", "Client Type \"Security Agent\" is not allowed"},
      {"unknown type", {"--client-type", "9"}, "proxy", "Client Type \"unknown (9)\" is not allowed"},
      {"budget used up", {"--budget", "0", "--wait", "5000"}, "proxy", nullptr},
      {"certificate without the proxy's purpose", {}, "client", nullptr},
      {"certificate without any purpose", {}, "noeku", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncResult r = sync("mallory", "Sneaky-1", c.options, c.identity);
    EXPECT_EQ(3, r.run.status) << describe(r);
    EXPECT_FALSE(r.answered);
    if (c.traceLine != nullptr) {
      EXPECT_TRUE(traced(c.traceLine)) << c.traceLine;
    }
  }
  EXPECT_FALSE(account("mallory").exists);
  EXPECT_TRUE(dbLines(dir_.path(), "mallory").empty());
  EXPECT_FALSE(sambaAccepts("mallory", "Sneaky-1"));

  // The agent is still there for the requests it serves: the replicator's type, and the kinds that
  // carry only a user name, which it answers with AStatus 0.
  SyncResult replicator = sync("trent", "Replica-5", {"--client-type", "5"});
  EXPECT_EQ(RESULT_CREATED | RESULT_PASSWORD_CHANGED | RESULT_OK, replicator.aStatus) << describe(replicator);
  for (const char* kind : {"2", "3", "0x102"}) {
    SyncResult k = sync("mallory", "", {"--flags", kind});
    EXPECT_TRUE(k.answered) << kind << ": " << describe(k);
    EXPECT_EQ(0u, k.aStatus) << kind;
  }
  EXPECT_FALSE(account("mallory").exists);
}

// nobody (uid 65534, above UID_MAX) is a system account as much as root is: a request for it with a
// password and groups gets the error result and changes nothing, on the system or in Samba.
TEST_F(AgentRequests, AccountAboveUidMaxIsLeftAlone) {
  ProgramRun groupadd = velktest::runProgram({"/usr/sbin/groupadd", "velkshare"});
  ASSERT_EQ(0, groupadd.status) << groupadd.err;
  ASSERT_EQ("65534", account("nobody").uid) << "the sandbox's /etc has no nobody";
  const std::vector<std::string> shadowBefore = velktest::fieldsOf("/etc/shadow", "nobody");
  const std::vector<std::string> groupsBefore = velktest::memberGroups("nobody");
  const std::string passdbBefore = passdb();
  dir_.set("SA_SYSTEM", "syncPolicy", "4");
  dir_.set("SA_SYSTEM", "createGroups", "1");
  ASSERT_NO_FATAL_FAILURE(startAgent());

  SyncResult r = sync("nobody", "Nobody-65534", {"--group", "velkshare", "--group", "velknew"});
  ASSERT_TRUE(r.answered) << describe(r);
  EXPECT_EQ(RESULT_ERROR, r.aStatus) << describe(r);
  EXPECT_EQ(shadowBefore, velktest::fieldsOf("/etc/shadow", "nobody"));
  EXPECT_EQ(groupsBefore, velktest::memberGroups("nobody"));
  EXPECT_TRUE(velktest::fieldsOf("/etc/group", "velknew").empty());
  EXPECT_EQ(passdbBefore, passdb());
  EXPECT_FALSE(sambaAccepts("nobody", "Nobody-65534"));
  EXPECT_TRUE(dbLines(dir_.path(), "nobody").empty());
  EXPECT_TRUE(traced("User nobody is a system account (uid 65534 above UID_MAX 60000): no account"));
  EXPECT_TRUE(traced("User nobody is a system account (uid 65534 above UID_MAX 60000): no SAMBA password"));
}

}  // namespace
