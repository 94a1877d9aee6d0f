/*
 * Drives the NetBIOS session layer against a ScriptedServer on the loopback address. Each test
 * builds a transport with transportTo, places a CALL through callSmbsrv, then submits SEND, RECV
 * or HANGUP NCBs. It compares return codes, transport state and the frames the server read. Every
 * script begins with readFrame, so the server first consumes the session request; send and hold
 * steps shape its answer. Table cases run in loops under SCOPED_TRACE, each with its own server
 * and a hangup at the end.
 */
#include "agent/NetbiosSession.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ScriptedServer.h"

namespace {

using velktest::ScriptedServer;

// Short enough that the hold cases, which wait out the whole timeout, keep the suite fast.
constexpr CUINT4 kShortWaitMs = 200;

std::string bytesOf(const Velk::ByteBuffer& b) {
  return std::string(reinterpret_cast<char*>(b.data()), b.size());
}

// The count includes the dot entries and the directory's own descriptor; that constant extra
// cancels out when two counts are compared.
int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

NetbiosTransport transportTo(uint16_t port) {
  NetbiosTransport t;
  t.namesGiven = 1;
  t.serverAddress = "127.0.0.1";
  t.port = port;
  t.waitMs = kShortWaitMs;
  return t;
}

int callSmbsrv(NetbiosTransport* t) {
  NCB ncb;
  memset(&ncb, 0, sizeof ncb);
  ncb.command = NCBCALL;
  PadNetbiosName(ncb.callname, "SMBSRV");
  PadNetbiosName(ncb.name, "WKST");
  int rc = NcbCall(&ncb, t);
  // The return value and the NCB's retcode must agree, so tests may check either one.
  EXPECT_EQ(rc, ncb.retcode);
  return rc;
}

const std::string kPositive("\x82\0\0\0", 4);
const std::string kKeepAlive("\x85\0\0\0", 4);

TEST(NetbiosSession, SessionRequestCarriesBothNamesFirstLevelEncoded) {
  char called[16];
  char calling[16];
  PadNetbiosName(called, "SMBSRV");
  PadNetbiosName(calling, "WKST");
  auto blanks = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "CA";
    return s;
  };
  // The header is followed by two encoded names of 34 bytes each (length byte 0x20, 32 letters,
  // terminator). That makes 68, hence 0x44 in the header, and 72 bytes in all.
  std::string expected("\x81\x00\x00\x44", 4);
  // Six name characters give twelve letters, and each of the ten padding positions up to 16 gives
  // the pair CA. The four-character calling name gets twelve such pairs.
  expected +=
      "\x20"
      "FDENECFDFCFG" +
      blanks(10) + std::string(1, '\0');
  expected +=
      "\x20"
      "FHELFDFE" +
      blanks(12) + std::string(1, '\0');
  EXPECT_EQ(bytesOf(BuildSessionRequest(called, calling)), expected);
  EXPECT_EQ(NETBIOS_SESSION_REQUEST_LENGTH, expected.size());

  char padded[16];
  PadNetbiosName(padded, "ABCDEFGHIJKLMNOPQRSTU");
  EXPECT_EQ(std::string(padded, 16), "ABCDEFGHIJKLMNOP") << "a long name keeps its first 16 characters";
}

TEST(NetbiosSession, CallTakesOnlyAPositiveResponse) {
  struct Case {
    const char* what;
    ScriptedServer::Script afterRequest;
    int rc;
  };
  // Negative and retarget responses, an early close and a cut header all give NRC_NOCALL. Only the
  // silent server runs into the wait, and it gives NRC_SYSERR.
  const Case cases[] = {
      {"positive response", {ScriptedServer::send(kPositive), ScriptedServer::hold()}, NRC_GOODRET},
      {"keep-alive before the positive response",
       {ScriptedServer::send(kKeepAlive), ScriptedServer::send(kPositive), ScriptedServer::hold()},
       NRC_GOODRET},
      {"negative response", {ScriptedServer::send(std::string("\x83\0\0\x01\x8F", 5))}, NRC_NOCALL},
      {"retarget response",
       {ScriptedServer::send(std::string("\x84\0\0\x06\x7F\0\0\x01\0\x8B", 10))},
       NRC_NOCALL},
      {"closed without an answer", {}, NRC_NOCALL},
      {"half a header, then closed", {ScriptedServer::send(std::string("\x82\0", 2))}, NRC_NOCALL},
      {"no answer in time", {ScriptedServer::hold()}, NRC_SYSERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The readFrame step comes first so that the case's steps answer the session request.
    ScriptedServer::Script script{ScriptedServer::readFrame()};
    script.insert(script.end(), c.afterRequest.begin(), c.afterRequest.end());
    ScriptedServer server({script});
    NetbiosTransport t = transportTo(server.port());
    EXPECT_EQ(callSmbsrv(&t), c.rc) << t.lastError;
    EXPECT_EQ(t.socket >= 0, c.rc == NRC_GOODRET) << "a failed CALL keeps no socket";
    EXPECT_EQ(t.lastError.empty(), c.rc == NRC_GOODRET) << t.lastError;
    NCB hangup;
    memset(&hangup, 0, sizeof hangup);
    hangup.command = NCBHANGUP;
    // In every case, hangup succeeds whether or not the CALL left a socket, and it leaves the
    // socket at -1.
    EXPECT_EQ(NcbHangup(&hangup, &t), NRC_GOODRET);
    EXPECT_EQ(t.socket, -1);
    ASSERT_TRUE(server.waitEnded(0, 2000));
    // The script reads only one frame, the session request, and it must equal BuildSessionRequest
    // for the same names.
    ASSERT_EQ(server.frames(0).size(), 1u);
    char called[16];
    char calling[16];
    PadNetbiosName(called, "SMBSRV");
    PadNetbiosName(calling, "WKST");
    EXPECT_EQ(server.frames(0)[0], bytesOf(BuildSessionRequest(called, calling)));
  }
}

TEST(NetbiosSession, CallWithNothingListeningFailsAndLeavesNoDescriptor) {
  int before = openDescriptors();
  // Nothing listens on unusedPort, so connect fails. The descriptor count taken afterwards shows
  // that the failed socket was closed.
  NetbiosTransport t = transportTo(ScriptedServer::unusedPort());
  EXPECT_EQ(callSmbsrv(&t), NRC_SYSERR);
  EXPECT_EQ(t.socket, -1);
  EXPECT_NE(t.lastError.find("connect"), std::string::npos) << t.lastError;
  EXPECT_EQ(openDescriptors(), before);
}

TEST(NetbiosSession, CallLooksUpTheCalledNameWithoutAServerAddress) {
  ScriptedServer server({{ScriptedServer::readFrame(), ScriptedServer::send(kPositive)}});
  NetbiosTransport t = transportTo(server.port());
  // With no address set, the called name itself (here localhost) has to be resolved to reach the
  // server's port.
  t.serverAddress.clear();
  NCB ncb;
  memset(&ncb, 0, sizeof ncb);
  ncb.command = NCBCALL;
  PadNetbiosName(ncb.callname, "localhost");
  PadNetbiosName(ncb.name, "WKST");
  EXPECT_EQ(NcbCall(&ncb, &t), NRC_GOODRET) << t.lastError;
  NcbHangup(&ncb, &t);
}

TEST(NetbiosSession, SendFramesTheWholeMessage) {
  ScriptedServer server(
      {{ScriptedServer::readFrame(), ScriptedServer::send(kPositive), ScriptedServer::readFrame()}});
  NetbiosTransport t = transportTo(server.port());
  ASSERT_EQ(callSmbsrv(&t), NRC_GOODRET) << t.lastError;

  std::vector<unsigned char> smb(104);
  for (size_t i = 0; i < smb.size(); ++i) smb[i] = static_cast<unsigned char>(i * 7);
  // lastSmbCommand is taken from byte 4 of the message; every other byte keeps its i*7 value.
  smb[4] = 0x72;
  NCB ncb;
  memset(&ncb, 0, sizeof ncb);
  ncb.command = NCBSEND;
  ncb.buffer = smb.data();
  ncb.length = static_cast<UINT2>(smb.size());
  EXPECT_EQ(NcbSubmit(&ncb, &t), NRC_GOODRET) << t.lastError;
  EXPECT_EQ(t.lastCommand, NCBSEND);
  EXPECT_EQ(t.lastSmbCommand, 0x72);

  ASSERT_TRUE(server.waitEnded(0, 2000));
  ASSERT_EQ(server.frames(0).size(), 2u);
  std::string frame = server.frames(0)[1];
  // The four-byte frame header carries the body length: 104 appears as 0x68 in its last byte.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x00\x00\x68", 4));
  EXPECT_EQ(frame.substr(4), std::string(smb.begin(), smb.end()));
  NcbHangup(&ncb, &t);
}

TEST(NetbiosSession, ReceiveReadsExactlyOneWholeMessageIntoTheBuffer) {
  const std::string body(40, 'm');
  const std::string message = ScriptedServer::sessionMessage(body);
  struct Case {
    const char* what;
    ScriptedServer::Script answer;
    UINT2 room;
    int rc;
  };
  // The body is 40 bytes, so a room of 40 fits exactly and 39 fails. The split write, skipped
  // keep-alives, cut header or body, foreign frame type and silence check that RECV either
  // assembles one whole session message or fails.
  const Case cases[] = {
      {"message in two writes",
       {ScriptedServer::send(message.substr(0, 10)), ScriptedServer::send(message.substr(10))},
       64,
       NRC_GOODRET},
      {"keep-alive frames skipped",
       {ScriptedServer::send(kKeepAlive), ScriptedServer::send(kKeepAlive + message)},
       64,
       NRC_GOODRET},
      {"exactly the buffer's size", {ScriptedServer::send(message)}, 40, NRC_GOODRET},
      {"one byte more than the buffer", {ScriptedServer::send(message)}, 39, NRC_SYSERR},
      {"length beyond 16 bits",
       {ScriptedServer::send(std::string("\x00\x01\x00\x10", 4) + body)},
       4356,
       NRC_SYSERR},
      {"body cut short", {ScriptedServer::send(message.substr(0, 30))}, 64, NRC_SYSERR},
      {"header cut short", {ScriptedServer::send(message.substr(0, 3))}, 64, NRC_SYSERR},
      {"another frame type", {ScriptedServer::send(std::string("\x83\0\0\x01\x8F", 5))}, 64, NRC_SYSERR},
      {"no answer in time", {ScriptedServer::hold()}, 64, NRC_SYSERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer::Script script{ScriptedServer::readFrame(), ScriptedServer::send(kPositive)};
    script.insert(script.end(), c.answer.begin(), c.answer.end());
    ScriptedServer server({script});
    NetbiosTransport t = transportTo(server.port());
    ASSERT_EQ(callSmbsrv(&t), NRC_GOODRET) << t.lastError;

    // Sixteen guard bytes of 0xEE after the room reveal any write past ncb.length.
    std::vector<unsigned char> buffer(c.room + 16, 0xEE);
    NCB ncb;
    memset(&ncb, 0, sizeof ncb);
    ncb.command = NCBRECV;
    ncb.buffer = buffer.data();
    ncb.length = c.room;
    EXPECT_EQ(NcbSubmit(&ncb, &t), c.rc) << t.lastError;
    EXPECT_EQ(ncb.retcode, c.rc);
    EXPECT_EQ(t.lastCommand, NCBRECV);
    for (size_t i = c.room; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], 0xEE) << "written beyond the buffer at " << i;
    if (c.rc == NRC_GOODRET) {
      // On success, ncb.length is rewritten from the room to the received length, 40.
      EXPECT_EQ(ncb.length, body.size());
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + body.size()), body);
    } else {
      EXPECT_FALSE(t.lastError.empty());
    }
    NcbHangup(&ncb, &t);
  }
}

TEST(NetbiosSession, OperationsWithoutASessionOrOfOtherKindsFail) {
  NetbiosTransport t;
  NCB ncb;
  memset(&ncb, 0, sizeof ncb);
  ncb.command = NCBHANGUP;
  EXPECT_EQ(NcbHangup(&ncb, &t), NRC_GOODRET) << "HANGUP without a socket does nothing";

  unsigned char buffer[8] = {};
  // SEND and RECV need the socket that a CALL opens, and a default transport has none.
  for (uint8_t command : {NCBSEND, NCBRECV}) {
    memset(&ncb, 0, sizeof ncb);
    ncb.command = command;
    ncb.buffer = buffer;
    ncb.length = sizeof buffer;
    EXPECT_EQ(NcbSubmit(&ncb, &t), NRC_SYSERR) << "command " << int(command);
  }
  memset(&ncb, 0, sizeof ncb);
  // NcbSubmit does not take NCBCALL and reports it in lastError as unsupported.
  ncb.command = NCBCALL;
  EXPECT_EQ(NcbSubmit(&ncb, &t), NRC_SYSERR);
  EXPECT_NE(t.lastError.find("unsupported ncb command"), std::string::npos) << t.lastError;
}

}  // namespace
