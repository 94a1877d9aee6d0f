// A silent server holds the logon check, and with it a logic thread, for one wait only: five seconds
// for an answer, five seconds and four milliseconds for the answer to the session setup.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/SMBLogonClient.h"
#include "tests/agent/SmbServerScript.h"
#include "tests/support/ScriptedServer.h"

namespace {

using namespace velktest;

TEST(SMBLogonClientSlow, ASilentServerIsGivenUpAfterOneWait) {
  struct Case {
    const char* what;
    ScriptedServer::Script script;
    int rc;
    long minMs;
  };
  const Case cases[] = {
      {"silent after the session response",
       {ScriptedServer::readFrame(), ScriptedServer::send(kPositive), ScriptedServer::hold()},
       SMB_NEGOTIATE_FAILED,
       5000},
      {"silent after the negotiate answer",
       {ScriptedServer::readFrame(), ScriptedServer::send(kPositive), ScriptedServer::readFrame(),
        ScriptedServer::send(ScriptedServer::sessionMessage(NegotiateAnswer().message())),
        ScriptedServer::hold()},
       SMB_SESSION_SETUP_FAILED,
       5004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server({c.script});
    SmbLogonTarget target;
    target.port = server.port();
    ASSERT_EQ(target.waitMs, 5000u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SambaLogonCheck(target, "alice", "secret"), c.rc);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, 7000);
  }
}

}  // namespace
