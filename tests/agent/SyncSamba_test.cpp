// The Samba step with a recording smbpasswd and a scripted Samba server (the real ones run in
// tests/system/agent/SyncSamba_test.cpp).
#include "agent/SyncSamba.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "agent/SyncConfig.h"
#include "globals/CommandLine.h"
#include "globals/SyncLog.h"
#include "tests/agent/SmbServerScript.h"
#include "tests/support/FileText.h"
#include "tests/support/RecordingCommand.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TextField.h"
#include "tests/support/TraceLog.h"

namespace {

using namespace velktest;
using Calls = std::vector<std::vector<std::string>>;

// SetUp is also called by hand at the start of each table row, so every row starts from an empty
// capture file, an empty trace, a zeroed user and a new SyncSamba.
class SyncSambaTest : public ::testing::Test {
 protected:
  SyncSambaTest()
      : smbpasswd(dir.path(), "smbpasswd"),
        stdinFile(dir.file("smbpasswd.stdin")),
        traceFile(dir.file("trace.log")),
        passwdFile(dir.file("passwd")),
        loginDefs(dir.file("login.defs")),
        user(std::make_unique<user_Token>()) {}

  void SetUp() override {
    smbpasswd.reset();
    // The fake smbpasswd appends whatever it reads on standard input to stdinFile, so a test can
    // compare exactly what the step wrote to it.
    smbpasswd.setEffect("cat >>" + quoteShellWord(stdinFile.c_str()));
    writeFile(stdinFile, "");
    writeFile(traceFile, "");
    // anna has uid 1500, inside the UID_MIN..UID_MAX range of 1000 to 60000 set below. root (0),
    // daemon (1) and nobody (65534) fall outside it.
    writeFile(
        passwdFile,
        "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\nanna:x:1500:1500::/home/anna:/bin/sh\n");
    writeFile(loginDefs, "UID_MIN\t1000\nUID_MAX\t60000\n");
    log = makeTraceLog(traceFile);

    // Zeroing the whole token keeps fields set by the previous row from leaking into the next.
    memset(user.get(), 0, sizeof *user);
    setText(user->clientName, "client7");
    setText(user->userName, "anna");
    setText(user->password, "secret-1");
    samba = std::make_unique<SyncSamba>(log.get(), &config, CAT_LOGIC1);
  }

  // Runs the step against a server that answers with the scripts (none: nothing listens).
  CUINT4 sync(const std::vector<ScriptedServer::Script>& scripts, CUINT4 accountResult = 0) {
    ScriptedServer server(scripts);
    SyncSambaPlatform platform;
    // The platform holds c_str() pointers into fixture strings, which outlive the call.
    platform.smbpasswd = smbpasswd.path().c_str();
    platform.passwdFile = passwdFile.c_str();
    platform.loginDefs = loginDefs.c_str();
    platform.logonTarget.port = scripts.empty() ? ScriptedServer::unusedPort() : server.port();
    platform.logonTarget.waitMs = 300;
    samba->setPlatform(platform);
    CUINT4 result = samba->Sync(*user, accountResult);
    // Read before the server is destroyed at the end of this function.
    serverConnections = server.connections();
    return result;
  }

  std::string trace() const { return readFile(traceFile); }
  bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }

  TempDir dir;
  RecordingCommand smbpasswd;
  std::string stdinFile, traceFile, passwdFile, loginDefs;
  std::unique_ptr<SyncLog> log;
  SyncConfig config;
  std::unique_ptr<user_Token> user;
  std::unique_ptr<SyncSamba> samba;
  int serverConnections = 0;
};

TEST_F(SyncSambaTest, APasswordThatLogsOnRunsNoCommand) {
  EXPECT_EQ(sync({successfulLogon()}), RESULT_OK);
  EXPECT_EQ(serverConnections, 1);
  EXPECT_EQ(smbpasswd.calls(), Calls{});
  EXPECT_TRUE(traced("SAMBA user anna is authenticated (Client: client7)\n")) << trace();
}

TEST_F(SyncSambaTest, AFailedCheckSetsThePasswordThroughStandardInputOnly) {
  // A password with shell metacharacters, one with blanks around it, and one of 200 characters
  // must each reach smbpasswd unchanged, and only through standard input.
  const std::string passwords[] = {"secret-1", "it's $(touch x) `id` \"q\" ; | & > *", "  blanks around  ",
                                   std::string(200, 'p')};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    SetUp();
    setText(user->password, password);
    EXPECT_EQ(sync({}), RESULT_OK);
    EXPECT_EQ(smbpasswd.calls(), (Calls{{"-s", "-a", "anna"}}));
    // The password is written twice, each time followed by a line feed.
    EXPECT_EQ(readFile(stdinFile), password + "\n" + password + "\n");
    EXPECT_TRUE(traced("SAMBA authentication ERROR (8002) user anna (Client: client7)\n")) << trace();
    EXPECT_TRUE(traced("SAMBA user acount for anna updated successfully (Client: client7)\n")) << trace();
    EXPECT_EQ(trace().find(password), std::string::npos) << "the password reached the trace log";
  }

  SetUp();
  // A server that negotiates and then refuses the session setup also leads to setting the
  // password, with its own error number in the trace.
  ScriptedServer::Script refused = dialogue(ScriptedServer::sessionMessage(NegotiateAnswer().message()),
                                            ScriptedServer::sessionMessage(setupAnswer(0x00050001)));
  EXPECT_EQ(sync({refused}), RESULT_OK);
  EXPECT_EQ(smbpasswd.calls(), (Calls{{"-s", "-a", "anna"}}));
  EXPECT_TRUE(traced("SAMBA authentication ERROR (1326) user anna (Client: client7)\n")) << trace();
}

TEST_F(SyncSambaTest, AFailingSmbpasswdGivesTheErrorResultAndItsMessage) {
  smbpasswd.setStatuses({1});
  smbpasswd.setErrorText("Failed to add entry for user anna.\n");
  EXPECT_EQ(sync({}), RESULT_ERROR);
  EXPECT_TRUE(traced("Error updating SAMBA user acount for anna (Client: client7)\n")) << trace();
  // The trailing line feed of the tool's error text is dropped before it is put into the trace
  // line.
  EXPECT_TRUE(traced("Error message: Failed to add entry for user anna. (User: anna Client: client7)\n"))
      << trace();
}

TEST_F(SyncSambaTest, APasswordTheAccountStepHasSetIsSetWithoutTheCheck) {
  struct Case {
    CUINT4 accountResult;
    bool checked;
  };
  // Rows whose flags include RESULT_PASSWORD_CHANGED go straight to smbpasswd with no logon check,
  // even together with RESULT_ERROR or RESULT_DELETED. All other rows are checked, and since the
  // logon succeeds no command runs.
  const Case cases[] = {
      {RESULT_OK | RESULT_PASSWORD_CHANGED, false},
      {RESULT_OK | RESULT_CREATED | RESULT_PASSWORD_CHANGED, false},
      {RESULT_ERROR | RESULT_CREATED | RESULT_PASSWORD_CHANGED | RESULT_DELETED, false},
      {RESULT_OK | RESULT_ENABLED, true},
      {RESULT_OK, true},
      {0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accountResult);
    SetUp();
    // The server would let the password pass: only the account step's flags make the difference.
    EXPECT_EQ(sync({successfulLogon()}, c.accountResult), RESULT_OK);
    EXPECT_EQ(serverConnections, c.checked ? 1 : 0);
    EXPECT_EQ(smbpasswd.calls().size(), c.checked ? 0u : 1u);
  }
}

TEST_F(SyncSambaTest, ARecordThatSmbpasswdCannotTakeIsRefused) {
  struct Case {
    const char* what;
    std::string userName;
    std::string password;
    CUINT4 unfit;
  };
  // Each record is refused before any connection or command, whether the problem is in the
  // password, its unfit flag, or the user name.
  const Case cases[] = {
      {"line feed in the password", "anna", "first\nsecond", 0},
      {"carriage return in the password", "anna", "first\rsecond", 0},
      {"password not taken faithfully", "anna", "secret-1", UNFIT_PASSWORD_CHARS},
      {"user name like an option", "-a", "secret-1", 0},
      {"blank in the user name", "an na", "secret-1", 0},
      {"empty user name", "", "secret-1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    setText(user->userName, c.userName);
    setText(user->password, c.password);
    user->unfit = c.unfit;
    EXPECT_EQ(sync({successfulLogon()}), RESULT_ERROR);
    EXPECT_EQ(serverConnections, 0);
    EXPECT_EQ(smbpasswd.calls(), Calls{});
    EXPECT_TRUE(traced("SAMBA user '" + c.userName + "' refused: ")) << trace();
  }
}

TEST_F(SyncSambaTest, SystemAccountsGetNoSambaPassword) {
  struct Case {
    const char* user;
    CUINT4 accountResult;  // what the account step gave before (0: it did not run)
    const char* line;
  };
  // The uid comes from the scratch password file and the limits from login.defs.
  const Case cases[] = {
      {"root", RESULT_ERROR, "User root is a system account (uid 0 below UID_MIN 1000 or root)"},
      {"daemon", 0, "User daemon is a system account (uid 1 below UID_MIN 1000 or root)"},
      {"nobody", RESULT_ERROR, "User nobody is a system account (uid 65534 above UID_MAX 60000)"},
      // The flags of a password just set do not bypass the rule.
      {"nobody", RESULT_OK | RESULT_PASSWORD_CHANGED,
       "User nobody is a system account (uid 65534 above UID_MAX 60000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    SetUp();
    setText(user->userName, c.user);
    EXPECT_EQ(sync({}, c.accountResult), RESULT_ERROR);
    EXPECT_EQ(serverConnections, 0);
    EXPECT_EQ(smbpasswd.calls(), Calls{});
    EXPECT_TRUE(traced(std::string(c.line) + ": no SAMBA password (Client: client7)\n")) << trace();
  }

  // An account database that cannot be read proves nothing: nothing is set either.
  SetUp();
  // Without the password file the uid cannot be checked, and the step gives RESULT_ERROR without
  // setting anything.
  unlink(passwdFile.c_str());
  EXPECT_EQ(sync({}), RESULT_ERROR);
  EXPECT_EQ(smbpasswd.calls(), Calls{});
  EXPECT_TRUE(traced("ERROR reading the account of anna: no SAMBA password (Client: client7)\n")) << trace();
}

}  // namespace
