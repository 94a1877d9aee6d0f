// The Samba step with the real smbpasswd and the real smbd that tools/sandbox starts on 127.0.0.1:139.
#include "agent/SyncSamba.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "agent/SMBLogonClient.h"
#include "agent/SyncConfig.h"
#include "globals/CommandLine.h"
#include "globals/CommandRunner.h"
#include "globals/SyncLog.h"
#include "tests/support/FileText.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TempDir.h"
#include "tests/support/TextField.h"
#include "tests/support/TraceLog.h"

// Asks the shared main() to start the sandbox with smbd, which every test here talks to.
bool velkSandboxWantsSmbd = true;

namespace {

using velktest::readFile;
using velktest::setText;

// Fails only this helper on a non-zero result; the test goes on to its next line.
void run(const CommandLine& line, const std::string& input = "") {
  char error[256] = "";
  ASSERT_EQ(runCommand(line.c_str(), input.empty() ? nullptr : input.c_str(), error, sizeof error), 0)
      << line.str() << ": " << error;
}

// The NT hash that the passdb holds for a user (empty when there is none): it tells one password
// from another exactly, where the logon check cannot.
std::string ntHashOf(const std::string& user) {
  // pdbedit -L -w prints smbpasswd-style lines. The user name goes through quoteShellWord because
  // popen runs the command in a shell, and standard error is dropped, so an unknown user simply
  // gives no line.
  std::string command = "pdbedit -L -w -u " + quoteShellWord(user.c_str()) + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "";
  char line[512] = "";
  // Only the first line is read; no output leaves line empty, which later yields "".
  if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
  pclose(p);
  std::string fields = line;  // name:uid:LM hash:NT hash:flags:LCT
  // Strips name, uid and LM hash. For "u:1000:LMHASH:NTHASH:[U]:LCT" the rest is "NTHASH:[U]:LCT",
  // and the substr returns "NTHASH". Fewer than three colons gives "".
  for (int i = 0; i < 3; ++i) {
    size_t colon = fields.find(':');
    if (colon == std::string::npos) return "";
    fields.erase(0, colon + 1);
  }
  return fields.substr(0, fields.find(':'));
}

// The NT hash smbpasswd stores for a password, read from a scratch account of its own.
std::string ntHashFor(const std::string& password) {
  // The counter keeps growing across calls, giving ref1, ref2 and so on; this matters because
  // useradd fails on a name that already exists and run would fail the test.
  static int n = 0;
  std::string name = "ref" + std::to_string(++n);
  run(CommandLine("/usr/sbin/useradd").arg(name.c_str()));
  run(CommandLine("/usr/bin/smbpasswd").option("-s").option("-a").arg(name.c_str()),
      password + "\n" + password + "\n");
  return ntHashOf(name);
}

class SyncSambaSystem : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir exists before traceFile takes a path in it.
  // Samba sync is switched on before SyncSamba is built, and the token is zeroed before its client
  // name is set.
  SyncSambaSystem() : traceFile(dir.file("trace.log")), user(std::make_unique<user_Token>()) {
    log = velktest::makeTraceLog(traceFile);
    config.getData()->samba.syncEnabled = 1;
    samba = std::make_unique<SyncSamba>(log.get(), &config, CAT_LOGIC2);
    memset(user.get(), 0, sizeof *user);
    setText(user->clientName, "client7");
  }

  // accountResult stands for the account step's result bits, which Sync weighs alongside the logon
  // check.
  CUINT4 sync(const std::string& name, const std::string& password, CUINT4 accountResult = 0) {
    setText(user->userName, name);
    setText(user->password, password);
    return samba->Sync(*user, accountResult);
  }
  size_t count(const std::string& text) const {
    std::string t = readFile(traceFile);
    size_t n = 0;
    // Searching again from at + 1 also counts overlapping occurrences.
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
    return n;
  }

  velktest::TempDir dir;
  std::string traceFile;
  std::unique_ptr<SyncLog> log;
  SyncConfig config;
  std::unique_ptr<user_Token> user;
  std::unique_ptr<SyncSamba> samba;
};

TEST_F(SyncSambaSystem, ANewUserGetsASambaPasswordAndTheSameRequestAgainRunsNoCommand) {
  run(CommandLine("/usr/sbin/useradd").arg("erik"));
  // The account exists but has no Samba password yet, so the logon is refused.
  ASSERT_EQ(SambaLogonCheck("erik", "Fjord-42"), SMB_LOGON_REFUSED);

  EXPECT_EQ(sync("erik", "Fjord-42"), RESULT_OK);
  EXPECT_EQ(SambaLogonCheck("erik", "Fjord-42"), SMB_LOGON_OK);
  // "acount" is spelled as the module logs it; the count proves smbpasswd ran exactly once.
  EXPECT_EQ(count("SAMBA user acount for erik updated successfully"), 1u) << readFile(traceFile);

  // The same password again passes the logon check, so no smbpasswd runs and the update line still
  // counts 1.
  EXPECT_EQ(sync("erik", "Fjord-42"), RESULT_OK);
  EXPECT_EQ(count("SAMBA user erik is authenticated"), 1u) << readFile(traceFile);
  EXPECT_EQ(count("SAMBA user acount for erik updated successfully"), 1u) << "smbpasswd ran again";

  // A different password fails the logon check, so it is set, and the old one stops working.
  EXPECT_EQ(sync("erik", "Fjord-43"), RESULT_OK) << "another password is set";
  EXPECT_EQ(SambaLogonCheck("erik", "Fjord-43"), SMB_LOGON_OK);
  EXPECT_EQ(SambaLogonCheck("erik", "Fjord-42"), SMB_LOGON_REFUSED);
}

TEST_F(SyncSambaSystem, APasswordChangedOnlyInLetterCaseReachesSamba) {
  run(CommandLine("/usr/sbin/useradd").arg("frida"));
  ASSERT_EQ(sync("frida", "Secret1x"), RESULT_OK);
  // Comparing NT hashes shows the difference in letter case that the logon check cannot see.
  const std::string mixed = ntHashOf("frida");
  const std::string upper = ntHashFor("SECRET1X");
  ASSERT_EQ(mixed, ntHashFor("Secret1x"));
  ASSERT_NE(mixed, upper);

  // The logon check alone takes the new password for the old one ...
  EXPECT_EQ(sync("frida", "SECRET1X", RESULT_OK), RESULT_OK);
  // Without RESULT_PASSWORD_CHANGED the case-blind check accepts "SECRET1X", and the stored hash
  // stays the mixed-case one.
  EXPECT_EQ(ntHashOf("frida"), mixed);
  // ... so the password that the account step has just changed is set without asking.
  EXPECT_EQ(sync("frida", "SECRET1X", RESULT_OK | RESULT_PASSWORD_CHANGED), RESULT_OK);
  // With the account step's PASSWORD_CHANGED bit, the password is set without asking first, and
  // the hash becomes the upper-case one.
  EXPECT_EQ(ntHashOf("frida"), upper);
}

TEST_F(SyncSambaSystem, ShellCharactersReachSmbpasswdUnchanged) {
  run(CommandLine("/usr/sbin/useradd").arg("gustav"));
  // Quotes, command substitution, backticks, operators and a trailing blank; equal hashes show
  // every byte reached smbpasswd as typed.
  const std::string password = "it's $(id) `x` \"q\" ;|&>* ";
  EXPECT_EQ(sync("gustav", password), RESULT_OK);
  EXPECT_EQ(ntHashOf("gustav"), ntHashFor(password));
}

TEST_F(SyncSambaSystem, SmbpasswdRefusingAUserWithoutAnAccountGivesTheErrorResult) {
  // No system account exists, so smbpasswd refuses; the module returns RESULT_ERROR and logs the
  // failure and smbpasswd's message once each.
  EXPECT_EQ(sync("no-account", "whatever1"), RESULT_ERROR);
  EXPECT_EQ(count("Error updating SAMBA user acount for no-account (Client: client7)"), 1u)
      << readFile(traceFile);
  EXPECT_EQ(count("Error message: "), 1u) << readFile(traceFile);
}

}  // namespace
