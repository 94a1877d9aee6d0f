/*
 * Checks the SMB logon client in two layers. The message builders, the password hashing and the
 * answer parsers are compared byte for byte against hand-assembled expectations. SambaLogonCheck
 * runs end to end against ScriptedServer dialogues from SmbServerScript. Expected messages are
 * assembled from unhex, u16 and u32 pieces, so each field's offset can be traced. The end-to-end
 * cases compare return codes, the detail text, how many connections were made and whether each one
 * was closed.
 */
#include "agent/SMBLogonClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Velk/ByteCodec.h"
#include "tests/agent/SmbServerScript.h"
#include "tests/support/ScriptedServer.h"

namespace {

using namespace velktest;

std::string bytesOf(const Velk::ByteBuffer& b) {
  return std::string(reinterpret_cast<char*>(b.data()), b.size());
}
std::string bytesOf(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

SmbLogonTarget targetAt(uint16_t port) {
  SmbLogonTarget t;
  t.port = port;
  // 300 ms keeps the silent-server cases short; SmbLogonTarget's default wait is 5000.
  t.waitMs = 300;
  return t;
}

TEST(SMBLogonClient, NegotiateRequestOffersTheFiveDialects) {
  SMBSession session;
  session.pid = 1;
  // A 32-byte header (five bytes, 21 zeros, three 16-bit fields), then word count 0 and byte count
  // 69. Each dialect adds a prefix byte and a terminator: 59 characters plus 10 makes 69, and 32 +
  // 3 + 69 gives 104.
  std::string expected =
      unhex("ff534d4272") + std::string(4 + 1 + 2 + 12 + 2, '\0') + u16(1) + u16(0) + u16(1);
  expected += '\0' + u16(69);
  for (const char* d : {"PC NETWORK PROGRAM 1.0", "XENIX CORE", "LANMAN1.0", "LM1.2X002", "LANMAN2.1"})
    expected += '\x02' + std::string(d) + '\0';
  EXPECT_EQ(bytesOf(BuildNegotiateRequest(session)), expected);
  EXPECT_EQ(expected.size(), 104u);
}

TEST(SMBLogonClient, SessionSetupCarriesTheResponseAndChainsATreeConnectToIpc) {
  SMBSession session;
  session.pid = 1;
  session.sessionKey = 0xA1B2C3D4;
  unsigned char response[LM_RESPONSE_LENGTH];
  for (unsigned i = 0; i < sizeof response; ++i) response[i] = static_cast<unsigned char>(0xC0 + i);

  std::string expected =
      unhex("ff534d4273") + std::string(4 + 1 + 2 + 12 + 2, '\0') + u16(1) + u16(0) + u16(1);
  // Ten words (20 bytes) follow the count, ending in byte count 70. These include two bytes, then
  // offset 125 where the chained request starts (32 + 1 + 22 + 70), the session key and response
  // length 24. The 70 bytes are the 24 response bytes plus 46 bytes of four terminated strings.
  expected += '\x0A' + unhex("7500") + u16(125) + u16(4356) + u16(50) + u16(0) + u32(0xA1B2C3D4) + u16(24) +
              u32(0) + u16(70);
  expected += bytesOf(response, sizeof response) +
              std::string("alice\0SMBDOM\0OS/2 Warp   \0IBM LAN Server 5.06\0", 46);
  // The chained request is nine bytes, then byte count 21: a zero byte plus 20 bytes of path and
  // service. 125 + 32 gives 157.
  expected += unhex("04ff00000000000100") + u16(21) + '\0' + std::string("\\\\SMBSRV\\IPC$\0?????\0", 20);
  EXPECT_EQ(bytesOf(BuildSessionSetupRequest(session, response, "alice", SMB_DOMAIN, SMB_SERVER)), expected);
  EXPECT_EQ(expected.size(), 157u);

  // Only the user name varies in length. With n characters, the message is n+152 bytes (5 gives
  // 157), and the chain offset at byte 35 is n+120. The session setup's byte count at 53 is n+65
  // (24 + n+1 + 40), and the tree connect's count sits nine bytes after the chain offset.
  for (size_t n : {1u, 20u, 31u}) {
    SCOPED_TRACE(n);
    Velk::ByteBuffer m =
        BuildSessionSetupRequest(session, response, std::string(n, 'u').c_str(), SMB_DOMAIN, SMB_SERVER);
    Velk::ByteReader r(m);
    ASSERT_EQ(m.size(), n + 152);
    r.seek(35);
    EXPECT_EQ(r.u16le(), n + 120) << "AndXOffset";
    r.seek(53);
    EXPECT_EQ(r.u16le(), n + 65) << "ByteCount of the session setup";
    r.seek(n + 120 + 9);
    EXPECT_EQ(r.u16le(), 21) << "ByteCount of the tree connect";
  }
}

TEST(SMBLogonClient, LanManagerPasswordHashAndResponse) {
  struct Prepared {
    const char* password;
    std::string expected;
  };
  // The prepared password is uppercased, cut at 14 bytes and zero-filled. A newline or carriage
  // return ends it early, and a byte above 0x7F is left as it is.
  const Prepared prepared[] = {
      {"secret", std::string("SECRET") + std::string(8, '\0')},
      {"abcdefghijklmnopqrst", "ABCDEFGHIJKLMN"},
      {"abcdefghijklmn", "ABCDEFGHIJKLMN"},
      {"abc\ndef", std::string("ABC") + std::string(11, '\0')},
      {"Pa\rss", std::string("PA") + std::string(12, '\0')},
      {"\xe4x1!", std::string("\xe4X1!") + std::string(10, '\0')},
      {"", std::string(14, '\0')},
  };
  for (const Prepared& p : prepared) {
    unsigned char out[LM_PASSWORD_LENGTH];
    PrepareLmPassword(out, p.password);
    EXPECT_EQ(bytesOf(out, sizeof out), p.expected) << p.password;
  }

  unsigned char hash[LM_HASH_LENGTH];
  // This hash and the response to kChallenge that follows are the same 24 bytes the logon test
  // expects at offset 55.
  LmHash("Password", hash);
  EXPECT_EQ(bytesOf(hash, sizeof hash), unhex("e52cac67419a9a224a3b108f3fa6cb6d"));
  unsigned char response[LM_RESPONSE_LENGTH];
  LmResponse(hash, reinterpret_cast<const unsigned char*>(kChallenge.data()), response);
  EXPECT_EQ(bytesOf(response, sizeof response), unhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"));
  LmHash("", hash);
  EXPECT_EQ(bytesOf(hash, sizeof hash), unhex("aad3b435b51404eeaad3b435b51404ee"));
  // The hash fills the first LM_HASH_LENGTH bytes of the larger response buffer. Uppercase input
  // gives the same hash as "Password" above, because the password is uppercased first.
  LmHash("PASSWORD", response);
  EXPECT_EQ(bytesOf(response, LM_HASH_LENGTH), unhex("e52cac67419a9a224a3b108f3fa6cb6d"));
}

TEST(SMBLogonClient, ALogonAnswersTheServersChallengeAndHangsUpAfterwards) {
  NegotiateAnswer negotiate;
  ScriptedServer server({dialogue(ScriptedServer::sessionMessage(negotiate.message()),
                                  ScriptedServer::sessionMessage(setupAnswer(0)))});
  // Preset so the check has to clear detail on success.
  std::string detail = "stale";
  EXPECT_EQ(SambaLogonCheck(targetAt(server.port()), "alice", "Password", &detail), SMB_LOGON_OK);
  EXPECT_EQ(detail, "");
  ASSERT_TRUE(server.waitEnded(0, 2000)) << "the session stays open after the check";

  std::vector<std::string> frames = server.frames(0);
  // The frames read are the session request, then negotiate, then session setup; each is compared
  // after its four-byte frame header.
  ASSERT_EQ(frames.size(), 3u);
  SMBSession session;
  session.pid = 1;
  EXPECT_EQ(frames[1].substr(4), bytesOf(BuildNegotiateRequest(session)));
  std::string setup = frames[2].substr(4);
  // The offsets follow the request layout above: the session key at 32+1+2+2+2+2+2 = 43, and the
  // response after its length, four zero bytes and the byte count at 55, ending at 79.
  ASSERT_GE(setup.size(), 79u);
  EXPECT_EQ(setup.substr(43, 4), u32(0x11223344)) << "the server's session key goes back";
  EXPECT_EQ(setup.substr(55, 24), unhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"))
      << "the response answers the server's challenge";
}

TEST(SMBLogonClient, EveryAnswerMapsToItsResult) {
  auto frame = [](const std::string& smb) { return ScriptedServer::sessionMessage(smb); };
  const std::string goodNegotiate = frame(NegotiateAnswer().message());
  auto negotiateWith = [&](auto change) {
    NegotiateAnswer a;
    change(a);
    return frame(a.message());
  };
  struct Case {
    const char* what;
    std::vector<ScriptedServer::Script> scripts;
    int rc;
  };
  // Every refused or malformed negotiate answer gives 8003, and the session setup failures here
  // give 8004 apart from the two mapped statuses. A negative session response is retried once, so
  // two of them give 8002, while one followed by a session succeeds.
  const std::vector<Case> cases = {
      {"logon refused (ERRDOS, ERRnoaccess)",
       {dialogue(goodNegotiate, frame(setupAnswer(0x00050001)))},
       1326},
      {"password expired (ERRSRV, 2242)", {dialogue(goodNegotiate, frame(setupAnswer(0x08C20002)))}, 1330},
      {"bad password (ERRSRV, ERRbadpw)", {dialogue(goodNegotiate, frame(setupAnswer(0x00020002)))}, 8004},
      {"session setup answer shorter than a header",
       {dialogue(goodNegotiate, frame(setupAnswer(0).substr(0, 20)))},
       8004},
      {"session setup answer to another command",
       {dialogue(goodNegotiate, frame(answerHeader(0x72, 0) + '\0' + u16(0)))},
       8004},
      {"session setup answer larger than the buffer",
       {dialogue(goodNegotiate, frame(setupAnswer(0) + std::string(5000, 'x')))},
       8004},
      {"no session setup answer", {dialogue(goodNegotiate, "")}, 8004},
      {"negotiate refused by status",
       {dialogue(negotiateWith([](auto& a) { a.status = 0x00010002; }), "")},
       8003},
      {"negotiate answer in the core layout",
       {dialogue(negotiateWith([](auto& a) {
                   a.words = 1;
                   a.dialect = 0;
                   a.bytes.clear();
                 }),
                 "")},
       8003},
      {"no dialect accepted",
       {dialogue(negotiateWith([](auto& a) {
                   a.words = 1;
                   a.dialect = 0xFFFF;
                   a.bytes.clear();
                 }),
                 "")},
       8003},
      {"a non-LAN Manager dialect in the 13-word layout",
       {dialogue(negotiateWith([](auto& a) { a.dialect = 1; }), "")},
       8003},
      {"no challenge", {dialogue(negotiateWith([](auto& a) { a.keyLength = 0; }), "")}, 8003},
      {"challenge cut short",
       {dialogue(negotiateWith([](auto& a) { a.bytes = kChallenge.substr(0, 5); }), "")},
       8003},
      {"byte count beyond the answer",
       {dialogue(negotiateWith([](auto& a) { a.byteCountMatches = false; }), "")},
       8003},
      {"negotiate answer cut inside its words",
       {dialogue(frame(NegotiateAnswer().message().substr(0, 45)), "")},
       8003},
      {"negotiate answer without the SMB signature", {dialogue(frame(std::string(64, 'Z')), "")}, 8003},
      {"negotiate answer larger than the buffer",
       {dialogue(frame(NegotiateAnswer().message() + std::string(5000, 'x')), "")},
       8003},
      {"empty negotiate answer", {dialogue(frame(""), "")}, 8003},
      {"negative session response twice",
       {{ScriptedServer::readFrame(), ScriptedServer::send(std::string("\x83\0\0\x01\x82", 5))},
        {ScriptedServer::readFrame(), ScriptedServer::send(std::string("\x83\0\0\x01\x82", 5))}},
       8002},
      {"negative session response, then a session",
       {{ScriptedServer::readFrame(), ScriptedServer::send(std::string("\x83\0\0\x01\x82", 5))},
        dialogue(goodNegotiate, frame(setupAnswer(0)))},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.scripts);
    std::string detail;
    EXPECT_EQ(SambaLogonCheck(targetAt(server.port()), "alice", "Password", &detail), c.rc);
    // Every failure here fills detail; only success leaves it empty.
    EXPECT_EQ(detail.empty(), c.rc == 0) << detail;
    // One connection per script: a second script runs only if the client calls again after a
    // negative response.
    EXPECT_EQ(server.connections(), static_cast<int>(c.scripts.size()));
    for (size_t i = 0; i < c.scripts.size(); ++i)
      EXPECT_TRUE(server.waitEnded(i, 2000)) << "connection " << i << " left open";
  }
}

TEST(SMBLogonClient, NoServerGivesNoSession) {
  std::string detail;
  EXPECT_EQ(SambaLogonCheck(targetAt(ScriptedServer::unusedPort()), "alice", "Password", &detail),
            SMB_NO_SESSION);
  // The detail names both the failing step and the socket call.
  EXPECT_NE(detail.find("OpenNetbiosSession"), std::string::npos) << detail;
  EXPECT_NE(detail.find("connect"), std::string::npos) << detail;
}

TEST(SMBLogonClient, ParsersTakeTheChallengeOnlyFromAWholeLanManagerAnswer) {
  std::string good = NegotiateAnswer().message();
  SMBSession session;
  std::string why;
  ASSERT_EQ(
      ParseNegotiateAnswer(reinterpret_cast<const unsigned char*>(good.data()), good.size(), &session, &why),
      0)
      << why;
  // The session key and challenge come from NegotiateAnswer's defaults, the same values the
  // end-to-end logon expects to get back.
  EXPECT_EQ(session.sessionKey, 0x11223344u);
  EXPECT_EQ(bytesOf(session.challenge, 8), kChallenge);

  // No prefix of the answer short of its challenge is taken, and none leaves a challenge behind.
  for (size_t n = 0; n < 61 + 8; ++n) {
    SMBSession s;
    ASSERT_NE(ParseNegotiateAnswer(reinterpret_cast<const unsigned char*>(good.data()), n, &s, &why), 0) << n;
    EXPECT_EQ(bytesOf(s.challenge, 8), std::string(8, '\0')) << n;
  }

  // The session setup parser returns the answer's status instead of failing on it, and it still
  // takes tid and uid from the answer.
  std::string setup = setupAnswer(0x00050001);
  EXPECT_EQ(ParseSessionSetupAnswer(reinterpret_cast<const unsigned char*>(setup.data()), setup.size(),
                                    &session, &why),
            0x00050001);
  EXPECT_EQ(session.tid, 0x0801);
  EXPECT_EQ(session.uid, 0x6402);
}

}  // namespace
