// The logon check against the real smbd that tools/sandbox starts on 127.0.0.1:139.
#include "agent/SMBLogonClient.h"

#include <gtest/gtest.h>

#include <string>

#include "globals/CommandLine.h"
#include "globals/CommandRunner.h"
#include "tests/support/Sandbox.h"

// Defining the flag here replaces the weak default in the shared main(), so the sandbox is started
// with --smbd and a Samba server is there to answer the logons below.
bool velkSandboxWantsSmbd = true;

namespace {

// Any non-zero result of runCommand fails the test, showing the command and runCommand's error
// text; an empty input is passed as null. ASSERT inside a void helper returns only from the
// helper, so the caller carries on after a failure.
void run(const CommandLine& line, const std::string& input = "") {
  char error[256] = "";
  ASSERT_EQ(runCommand(line.c_str(), input.empty() ? nullptr : input.c_str(), error, sizeof error), 0)
      << line.str() << ": " << error;
}

void addSambaUser(const char* user, const std::string& password) {
  run(CommandLine("/usr/sbin/useradd").arg(user));
  // smbpasswd -s reads the new password twice from standard input, one line each: "pw\npw\n". The
  // system account must exist first.
  run(CommandLine("/usr/bin/smbpasswd").option("-s").option("-a").arg(user),
      password + "\n" + password + "\n");
}

TEST(SMBLogonClientSystem, TheLocalServerTellsRightFromWrongPasswords) {
  addSambaUser("carol", "Tr0ub4dor");
  struct Case {
    const char* user;
    const char* password;
    int rc;
  };
  // A wrong password, an empty one and an unknown user are all refused; only the exact password,
  // or one that differs only in letter case, is accepted.
  const Case cases[] = {
      {"carol", "Tr0ub4dor", SMB_LOGON_OK},
      {"carol", "Tr0ub4dor!", SMB_LOGON_REFUSED},
      {"carol", "", SMB_LOGON_REFUSED},
      {"nobody-here", "Tr0ub4dor", SMB_LOGON_REFUSED},
      // The LAN Manager response cannot see letter case: why the Samba step sets every changed password.
      {"carol", "TR0UB4DOR", SMB_LOGON_OK},
  };
  for (const Case& c : cases) {
    std::string detail;
    EXPECT_EQ(SambaLogonCheck(c.user, c.password, &detail), c.rc)
        << c.user << " / " << c.password << ": " << detail;
  }
}

// Polls smbstatus until dave's sessions number `expected`; false when they do not within 5 s.
bool daveSessionsBecome(int expected) {
  // Fifty tries with 0.1 s pauses make the 5 s limit. grep -cw counts the smbstatus -b lines that
  // hold dave as a whole word, and the loop exits 0 at the first count equal to expected.
  std::string script = "for i in $(seq 50); do n=$(smbstatus -b 2>/dev/null | grep -cw dave); [ \"$n\" = " +
                       std::to_string(expected) + " ] && exit 0; sleep 0.1; done; exit 1";
  char error[256] = "";
  return runCommand(script.c_str(), nullptr, error, sizeof error) == 0;
}

TEST(SMBLogonClientSystem, ALogonHoldsASessionUntilItsLogoff) {
  addSambaUser("dave", "pw-dave");
  SMBSession session;
  session.pid = 1;
  NetbiosTransport transport;
  transport.namesGiven = 1;
  transport.serverAddress = SMB_SERVER_ADDRESS;
  // The session and transport are filled in by hand before SMBLogon; the transport's lastError
  // explains a failed logon.
  ASSERT_EQ(SMBLogon(SMB_WORKSTATION, SMB_SERVER, "dave", "pw-dave", SMB_DOMAIN, &session, &transport), 0)
      << transport.lastError;
  EXPECT_NE(session.uid, 0) << "the server's UID is kept";
  EXPECT_TRUE(daveSessionsBecome(1)) << "smbstatus does not show the open session";
  EXPECT_EQ(SMBLogoff(&session, &transport), 0);
  EXPECT_EQ(transport.socket, -1);
  EXPECT_TRUE(daveSessionsBecome(0));

  // Even i sends "nope" and expects 1326; odd i sends the right password and expects 0. The
  // session count must still reach 0 afterwards, so no check may leave its session open.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(SambaLogonCheck("dave", i % 2 ? "pw-dave" : "nope"), i % 2 ? 0 : 1326);
  EXPECT_TRUE(daveSessionsBecome(0)) << "a check left its session open";
}

}  // namespace
