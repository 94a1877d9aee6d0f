// A silent server holds the logon check, and with it a logic thread, for one wait only: five seconds
// for an answer, five seconds and four milliseconds for the answer to the session setup.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Velk/ByteCodec.h"
#include "agent/SMBLogonClient.h"
#include "tests/support/ScriptedServer.h"

namespace {

using velktest::ScriptedServer;

std::string negotiateAnswer() {
  Velk::ByteBuffer m;
  Velk::ByteWriter w(m);
  w.u8(0xFF).u8('S').u8('M').u8('B').u8(0x72).u32le(0).u8(0x80).u16le(1).zeros(12);
  w.u16le(0).u16le(1).u16le(0).u16le(1);
  w.u8(13).u16le(4).u16le(3).u16le(4356).u16le(50).u16le(1).u16le(0).u32le(7);
  w.u16le(0).u16le(0).u16le(0).u16le(8).u16le(0).u16le(8).zeros(8);
  return ScriptedServer::sessionMessage(std::string(reinterpret_cast<char*>(m.data()), m.size()));
}

TEST(SMBLogonClientSlow, ASilentServerIsGivenUpAfterOneWait) {
  const std::string positive("\x82\0\0\0", 4);
  struct Case {
    const char* what;
    ScriptedServer::Script script;
    int rc;
    long minMs;
  };
  const Case cases[] = {
      {"silent after the session response",
       {ScriptedServer::readFrame(), ScriptedServer::send(positive), ScriptedServer::hold()},
       SMB_NEGOTIATE_FAILED,
       5000},
      {"silent after the negotiate answer",
       {ScriptedServer::readFrame(), ScriptedServer::send(positive), ScriptedServer::readFrame(),
        ScriptedServer::send(negotiateAnswer()), ScriptedServer::hold()},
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
