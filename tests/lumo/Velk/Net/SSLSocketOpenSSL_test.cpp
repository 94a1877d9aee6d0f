// The TLS socket over real OpenSSL on loopback, with the test PKI.
#include "Velk/Net/SSLSocketOpenSSL.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "Velk/ByteBuffer.h"
#include "Velk/DynToken/DynToken.h"
#include "Velk/Exception.h"
#include "tests/support/net/TestPki.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using Velk::Exception;
using Velk::Net::SSLSocket;
using Velk::Net::SSLSocketOpenSSL;
using velktest::pkiFile;
using velktest::TlsServer;
using velktest::tlsSocket;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since t.
long msSince(Clock::time_point t) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string text(const cwstring& s) {
  cwstring c(s);
  return c.c_str();
}

ByteBuffer bytes(const std::string& s) {
  return ByteBuffer((const unsigned char*)s.data(), (CUINT4)s.size());
}

std::string str(const ByteBuffer& b) { return std::string((const char*)b.data(), b.size()); }

// Runs f and returns the exception it threw; fails the test when it threw none.
Exception thrown(const std::function<void()>& f) {
  // The exception is returned by value. When f throws nothing, the failure is recorded and a
  // default Exception is returned, so the caller can go on checking.
  try {
    f();
  } catch (const Exception& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return Exception();
}

cwstring ws(const std::string& s) { return cwstring(s.c_str()); }

// A connected pair: the server side's handshake runs on a helper thread while the client connects.
struct Pair {
  std::unique_ptr<SSLSocketOpenSSL> server;
  std::unique_ptr<SSLSocketOpenSSL> client;
};

// The accept and postAccept run on a helper thread, because the server's handshake must run while
// the client's connect is in progress. accepted.get() rethrows whatever the helper threw. clientCa
// and clientMin are passed on to tlsSocket.
Pair connectPair(TlsServer& srv, const std::string& clientIdentity, const std::string& clientCa = "ca",
                 const char* clientMin = "") {
  Pair p;
  auto accepted = std::async(std::launch::async, [&srv] {
    auto s = srv.acceptOne(5000);
    // If nothing is accepted within 5000 ms, s is null and Pair::server stays null, which the
    // tests check with ASSERT_TRUE.
    if (s) s->postAccept(5000);
    return s;
  });
  p.client = tlsSocket(clientIdentity, clientCa, clientMin);
  cwstring host("127.0.0.1");
  p.client->connect(host, srv.port(), 5000);
  p.server = accepted.get();
  return p;
}

TEST(SSLSocketOpenSSL, ExchangesBytesBothWaysAndKnowsItsPeer) {
  TlsServer srv("agent");
  Pair p = connectPair(srv, "proxy");
  ASSERT_TRUE(p.server);

  ByteBuffer request = bytes(std::string(100000, 'q'));  // more than one read chunk
  EXPECT_EQ(p.client->writeBytes(request, (int)request.size(), 2000), (int)request.size());
  ByteBuffer got;
  // readBytes returns only once the full count has arrived, even though it spans several chunks.
  EXPECT_EQ(p.server->readBytes(got, (int)request.size(), 2000), (int)request.size());
  EXPECT_TRUE(got == request);

  ByteBuffer answer = bytes("answer");
  EXPECT_EQ(p.server->writeBytes(answer, 6, 2000), 6);
  EXPECT_EQ(p.client->readBytes(got, 6, 2000), 6);
  EXPECT_EQ(str(got), "answer");

  // IPv4 on both ends; the server sees the client's own port.
  sockaddr_in local;
  socklen_t len = sizeof(local);
  ASSERT_EQ(getsockname(p.client->getSocket(), (sockaddr*)&local, &len), 0);
  EXPECT_EQ(p.server->getPeerSockAddr().sin_family, AF_INET);
  // The server sees the client's own ephemeral port, read from getsockname on the client's
  // descriptor.
  EXPECT_EQ(text(p.server->getPeerAddressPort()), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  EXPECT_EQ(text(p.client->getPeerAddressPort()), "127.0.0.1:" + std::to_string(srv.port()));

  p.client->close();
  // A closed socket reports descriptor 0.
  EXPECT_EQ(p.client->getSocket(), 0);
  p.client->close();  // a closed socket is left as it is
}

TEST(SSLSocketOpenSSL, CarriesTokensBothWays) {
  using Velk::DynToken::DynElementID;
  using Velk::DynToken::DynToken;
  TlsServer srv("agent");
  Pair p = connectPair(srv, "proxy");
  ASSERT_TRUE(p.server);
  const DynElementID number(1, 3, 7), name(1, 4, 8);
  // The server thread receives the token, answers with the number plus one, and echoes the name
  // back.
  auto answered = std::async(std::launch::async, [&] {
    DynToken request(1);
    request.recv(p.server.get(), 3000);
    DynToken answer(1);
    answer.setUINT4(number, request.getUINT4(number, 1) + 1);
    answer.setWString(name, request.getWString(name, 1));
    answer.send(p.server.get(), 3000);
  });
  DynToken request(1);
  request.setUINT4(number, 41);
  request.setWString(name, cwstring(std::string(70000, 'n').c_str()));  // a body above one read chunk
  request.send(p.client.get(), 3000);
  DynToken answer(1);
  answer.recv(p.client.get(), 3000);
  // get() waits for the server thread and rethrows any exception raised there.
  answered.get();
  EXPECT_EQ(answer.getUINT4(number, 1), 42u);
  EXPECT_TRUE(answer.getWString(name, 1) == request.getWString(name, 1));
}

TEST(SSLSocketOpenSSL, ReadReturnsWhatCameWhenTimeRunsOutAndLeavesTheRest) {
  TlsServer srv("agent");
  Pair p = connectPair(srv, "proxy");
  ASSERT_TRUE(p.server);
  ByteBuffer sixty = bytes(std::string(60, 'x'));
  ASSERT_EQ(p.server->writeBytes(sixty, 60, 1000), 60);
  ByteBuffer got;
  auto t = Clock::now();
  // Only 60 of 100 bytes come. Instead of throwing, readBytes returns 60 once the whole 300 ms
  // budget has passed.
  EXPECT_EQ(p.client->readBytes(got, 100, 300), 60);
  EXPECT_GE(msSince(t), 290);

  ByteBuffer forty = bytes("0123456789012345678901234567890123456789");
  ASSERT_EQ(p.server->writeBytes(forty, 40, 1000), 40);
  // 40 bytes arrived, but only 32 are taken. The other 8 stay buffered for the next read.
  EXPECT_EQ(p.client->readBytes(got, 32, 1000), 32);
  EXPECT_EQ(str(got), "01234567890123456789012345678901");
  EXPECT_EQ(p.client->readBytes(got, 8, 1000), 8);
  EXPECT_EQ(str(got), "23456789");
}

// The 50 ms pauses let the peer's bytes, and later its close, reach the client before the write.
TEST(SSLSocketOpenSSL, WriteIsRefusedWhileThePeersBytesAreUnreadOrItHasClosed) {
  TlsServer srv("agent");
  Pair p = connectPair(srv, "proxy");
  ASSERT_TRUE(p.server);
  ByteBuffer b = bytes("hello");
  ASSERT_EQ(p.server->writeBytes(b, 5, 1000), 5);
  usleep(50000);
  // Unread bytes from the peer make the write fail with rc2 0.
  Exception e = thrown([&] { p.client->writeBytes(b, 5, 1000); });
  EXPECT_EQ(text(e.message()), "Write error socket closed by peer, rc2: 0");

  ByteBuffer got;
  ASSERT_EQ(p.client->readBytes(got, 5, 1000), 5);
  // A count of 0 fails with "Write socket shutdown", and a count larger than the buffer (6 for 5
  // bytes) fails with ERR_RANGE.
  e = thrown([&] { p.client->writeBytes(b, 0, 1000); });
  EXPECT_EQ(text(e.message()), "Write socket shutdown");
  e = thrown([&] { p.client->writeBytes(b, 6, 1000); });
  EXPECT_EQ(e.code(), (CUINT4)Velk::ERR_RANGE);

  p.server->close();
  usleep(50000);
  e = thrown([&] { p.client->writeBytes(b, 5, 1000); });
  // Once the peer has closed, the same text carries a nonzero rc2.
  EXPECT_TRUE(
      std::regex_match(text(e.message()), std::regex("Write error socket closed by peer, rc2: [1-9]")))
      << text(e.message());
  e = thrown([&] { p.client->readBytes(got, 5, 1000); });
  // The read after the peer's close fails at once rather than as a timeout.
  EXPECT_FALSE(e.isTimeout()) << text(e.message());
}

TEST(SSLSocketOpenSSL, WriteToAConnectionThatCannotSendFailsWithoutSigpipe) {
  // With the default SIGPIPE action (which ends the process: the test survives only if no write
  // raises it) and with SIGPIPE ignored, as the daemons have it, the failure is the same.
  for (auto action : {SIG_DFL, SIG_IGN}) {
    TlsServer srv("agent");
    Pair p = connectPair(srv, "proxy");
    ASSERT_TRUE(p.server);
    // The signal action is set after the pair is connected and before the write that must fail.
    signal(SIGPIPE, action);
    // Shutting down the write side of the client's own descriptor makes its next send fail.
    ASSERT_EQ(shutdown(p.client->getSocket(), SHUT_WR), 0);
    ByteBuffer b = bytes("hello");
    Exception e = thrown([&] { p.client->writeBytes(b, 5, 1000); });
    // The message, the code 32 and the system error 1 must be the same under both signal actions.
    EXPECT_EQ(text(e.message()), "Write error rc: -1, system rc: 32");
    EXPECT_EQ(e.code(), 32u);
    EXPECT_EQ(e.systemError(), 1u);
  }
  // The default action is restored for the tests that follow.
  signal(SIGPIPE, SIG_DFL);
}

TEST(SSLSocketOpenSSL, TimeBudgetsEndWithTheTimeoutPairAndCostNoCpu) {
  // A server that accepts TCP but never answers the handshake.
  velktest::SilentTcpServer silent;
  auto c = tlsSocket("proxy");
  cwstring host("127.0.0.1");
  // The CPU time is measured around the connect, to show that the wait blocks rather than spins.
  double cpu0 = velktest::processCpuMs();
  auto t = Clock::now();
  Exception e = thrown([&] { c->connect(host, silent.port(), 1000); });
  long took = msSince(t);
  double cpu = velktest::processCpuMs() - cpu0;
  EXPECT_TRUE(e.isTimeout()) << text(e.message());
  EXPECT_TRUE(std::regex_match(text(e.message()), std::regex("Connect timedout rc: -1, rc2: 2")))
      << text(e.message());
  // The handshake wait uses the full 1000 ms budget, within a margin.
  EXPECT_GE(took, 990);
  EXPECT_LT(took, 1500);
  EXPECT_LT(cpu, 0.05 * took) << "a silent peer must not keep the CPU busy";
  // The failed handshake leaves the descriptor reported as 0.
  EXPECT_EQ(c->getSocket(), 0);  // the failed handshake closed the connection

  // A host that does not answer the TCP connection request: the wait ends the same way.
  velktest::SilentTcpServer unanswered(false);
  t = Clock::now();
  e = thrown([&] { c->connect(host, unanswered.port(), 300); });
  EXPECT_TRUE(e.isTimeout()) << text(e.message()) << " code " << e.code();
  // A TCP connect with no answer fails with its own message, not the handshake's "Connect
  // timedout".
  EXPECT_EQ(text(e.message()),
            "Time out connecting to '127.0.0.1:" + std::to_string(unanswered.port()) + "'!");
  EXPECT_GE(msSince(t), 290);
  EXPECT_LT(msSince(t), 800);

  // A client that connects and never starts its handshake.
  TlsServer srv("agent");
  int raw = velktest::tcpConnect(srv.port());
  ASSERT_GE(raw, 0);
  auto s = srv.acceptOne(2000);
  ASSERT_TRUE(s);
  t = Clock::now();
  // The raw TCP client never sends a hello, so postAccept times out after its 300 ms.
  e = thrown([&] { s->postAccept(300); });
  EXPECT_EQ(text(e.message()), "Timeout(2) accepting SSL connection: 2!");
  EXPECT_TRUE(e.isTimeout());
  EXPECT_GE(msSince(t), 290);
  // Budget 0 fails at once, with a different number in the message, and still counts as a timeout.
  e = thrown([&] { s->postAccept(0); });
  EXPECT_EQ(text(e.message()), "Timeout(1) accepting SSL connection: 2!");
  EXPECT_TRUE(e.isTimeout());
  ::close(raw);
}

TEST(SSLSocketOpenSSL, ASilentTlsPeerTimesOutReadsAndBudgetZeroDoesNotWait) {
  TlsServer srv("agent");
  Pair p = connectPair(srv, "proxy");
  ASSERT_TRUE(p.server);
  ByteBuffer got;
  auto t = Clock::now();
  // The peer is connected but sends nothing, so the read times out after its 300 ms budget.
  Exception e = thrown([&] { p.client->readBytes(got, 10, 300); });
  EXPECT_TRUE(e.isTimeout());
  EXPECT_EQ(text(e.message()), "Read timedout rc: -1, rc2: 2");
  EXPECT_GE(msSince(t), 290);
  t = Clock::now();
  // Budget 0 does not wait: it returns within 100 ms, still as a timeout.
  e = thrown([&] { p.server->readBytes(got, 10, 0); });
  EXPECT_TRUE(e.isTimeout());
  EXPECT_LT(msSince(t), 100);

  // Budget 0 for a whole connection: nothing can be waited for.
  auto c = tlsSocket("proxy");
  cwstring host("127.0.0.1");
  e = thrown([&] { c->connect(host, srv.port(), 0); });
  EXPECT_TRUE(e.isTimeout()) << text(e.message());
}

TEST(SSLSocketOpenSSL, AClosedPortFailsAtOnceAndNotAsATimeout) {
  auto c = tlsSocket("proxy");
  cwstring host("127.0.0.1");
  CUINT4 port = velktest::closedPort();
  auto t = Clock::now();
  // The refusal comes back at once, well within the 3000 ms budget, and is an error rather than a
  // timeout.
  Exception e = thrown([&] { c->connect(host, port, 3000); });
  EXPECT_LT(msSince(t), 1000);
  EXPECT_FALSE(e.isTimeout());
  // rfind at position 0 equal to 0 means the message starts with this prefix; the rest of the
  // message is not checked.
  EXPECT_EQ(text(e.message()).rfind("Error connecting to '127.0.0.1:" + std::to_string(port) + "'", 0), 0u)
      << text(e.message());
  // The descriptor reads 0 after the failed connect, as after a close.
  EXPECT_EQ(c->getSocket(), 0);
}

// In each row one side refuses the other. serverError ".*" accepts any server outcome in the rows
// where the client refuses. An empty clientError only requires the client to fail somewhere, in
// connect or on its first read.
TEST(SSLSocketOpenSSL, HandshakeRefusals) {
  struct Case {
    const char* what;
    const char* serverIdentity;
    const char* clientIdentity;  // "" for a client without a certificate
    const char* clientCa;
    const char* serverError;  // regex over postAccept's message; "" when the server succeeds
    const char* clientError;  // regex over connect's message; "" when connect succeeds
  };
  const Case cases[] = {
      {"client without certificate", "agent", "", "ca", "Error accepting SSL connection: 1!", ""},
      {"client from a foreign CA", "agent", "foreign", "ca", "Error accepting SSL connection: 1!", ""},
      {"client certificate expired", "agent", "expired", "ca", "Error accepting SSL connection: 1!", ""},
      {"server from a foreign CA", "agent", "proxy", "foreign-ca", ".*",
       "Connect error rc: -1, rc2: 1, lc: [0-9]+, '.*certificate verify failed'"},
      {"server certificate expired", "expired", "proxy", "ca", ".*",
       "Connect error rc: -1, rc2: 1, lc: [0-9]+, '.*certificate verify failed'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer srv(c.serverIdentity);
    auto server = std::async(std::launch::async, [&srv] {
      auto s = srv.acceptOne(5000);
      if (!s) return std::string("no connection");
      try {
        s->postAccept(3000);
        // TLS 1.3 finishes the client's handshake before the server has checked its
        // certificate: the refusal reaches the client on its first read.
      } catch (const Exception& e) {
        return text(e.message());
      }
      return std::string();
    });
    std::unique_ptr<SSLSocketOpenSSL> client;
    // An empty identity builds a client with no certificate or key, only the CA file.
    if (c.clientIdentity[0] == 0) {
      client = std::make_unique<SSLSocketOpenSSL>(SSLSocket::MODE_DEFAULT);
      cwstring none, ca(pkiFile(std::string(c.clientCa) + ".pem").c_str());
      client->setVerifyContext(none, none, ca, none);
    } else {
      client = tlsSocket(c.clientIdentity, c.clientCa);
    }
    cwstring host("127.0.0.1");
    std::string clientError;
    try {
      client->connect(host, srv.port(), 3000);
      ByteBuffer got;
      // The 1-byte read is what surfaces a server refusal that comes after the client's handshake
      // has finished.
      client->readBytes(got, 1, 1000);
    } catch (const Exception& e) {
      clientError = text(e.message());
    }
    // The server's result is collected only after the client has finished, so both outcomes are
    // complete.
    std::string serverError = server.get();
    if (c.serverError[0] != 0)
      EXPECT_TRUE(std::regex_match(serverError, std::regex(c.serverError))) << serverError;
    else
      EXPECT_EQ(serverError, "");
    if (c.clientError[0] != 0)
      EXPECT_TRUE(std::regex_match(clientError, std::regex(c.clientError))) << clientError;
    else
      EXPECT_NE(clientError, "") << "the client must not be served";
  }
}

// Every bad setup fails with code 0 and a message naming what was wrong. setTlsMinVersion and
// setVerifyContext run in the same lambda, so either one may be the call that throws.
TEST(SSLSocketOpenSSL, ContextSetupRefusals) {
  struct Case {
    const char* what;
    CUINT4 mode;
    std::string cert, key, ca;
    const char* minVersion;
    std::string message;
  };
  std::string missing = velktest::pkiDir() + "/missing.pem";
  std::string agent = pkiFile("agent.pem"), agentKey = pkiFile("agent.key"), ca = pkiFile("ca.pem");
  const Case cases[] = {
      {"unreadable certificate", 0x404, missing, agentKey, ca, "",
       "Error loading certificate '" + missing + "'!"},
      {"unreadable key", 0x404, agent, missing, ca, "", "Error loading private key '" + missing + "'!"},
      // OpenSSL itself refuses a key that does not match the certificate loaded before it.
      {"key of another certificate", 0x404, agent, pkiFile("other.key"), ca, "",
       "Error loading private key '" + pkiFile("other.key") + "'!"},
      {"unreadable CA file", 0x404, agent, agentKey, missing, "",
       "Error loading CA certificates '" + missing + "''" + "'!"},
      {"unsupported mode", 0x4, agent, agentKey, ca, "", "Selected SSL Mode is not supported (4)!"},
      {"unknown TLS version", 0x404, agent, agentKey, ca, "1.4",
       "Unsupported TLS version '1.4' (use 1.0, 1.1, 1.2 or 1.3)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SSLSocketOpenSSL s(c.mode);
    cwstring cert = ws(c.cert), key = ws(c.key), caFile = ws(c.ca), none;
    Exception e = thrown([&] {
      s.setTlsMinVersion(c.minVersion);
      s.setVerifyContext(cert, key, caFile, none);
    });
    EXPECT_EQ(text(e.message()), c.message);
    EXPECT_EQ(e.code(), 0u);
  }
  // Verification off (0x100, 0x200) is accepted as a mode.
  for (CUINT4 mode : {0x100u, 0x200u, 0x500u}) {
    SSLSocketOpenSSL s(mode);
    cwstring cert = ws(agent), key = ws(agentKey), caFile = ws(ca), none;
    EXPECT_NO_THROW(s.setVerifyContext(cert, key, caFile, none)) << mode;
  }
}

// With no CA file, the server's postAccept refuses every client certificate, even one from the
// test CA. The client's own exceptions are ignored here.
TEST(SSLSocketOpenSSL, WithoutCaCertificatesEveryPeerFailsVerification) {
  auto srv = std::make_unique<SSLSocketOpenSSL>(SSLSocket::MODE_DEFAULT);
  cwstring cert = ws(pkiFile("agent.pem")), key = ws(pkiFile("agent.key")), none;
  srv->setVerifyContext(cert, key, none, none);
  cwstring loopback("127.0.0.1");
  srv->bind(loopback, 0);
  auto accepted = std::async(std::launch::async, [&] {
    // poll first, so that accept finds a connection already pending.
    pollfd pf = {srv->getSocket(), POLLIN, 0};
    poll(&pf, 1, 5000);
    CBOOL terminate = 0;
    std::unique_ptr<Velk::Net::Socket> s(srv->accept(&terminate, 5000));
    try {
      static_cast<SSLSocketOpenSSL*>(s.get())->postAccept(3000);
    } catch (const Exception& e) {
      return text(e.message());
    }
    return std::string();
  });
  auto c = tlsSocket("proxy");
  try {
    c->connect(loopback, srv->getPort(), 3000);
    ByteBuffer got;
    c->readBytes(got, 1, 1000);
  } catch (const Exception&) {
  }
  EXPECT_EQ(accepted.get(), "Error accepting SSL connection: 1!");
}

// ---- Certificate checks and texts ----

TEST(CertificateChecks, SubjectNameRule) {
  struct Case {
    const char* subject;
    const char* fqdn;
    const char* error;  // "" when it passes
  };
  const Case cases[] = {
      {"CN = agent1.example.org, O = X", "AGENT1.example.org", ""},
      {"CN = agent1.example.org", "agent1.example.org", ""},
      {"CN = agent1.example.org, O = X", "agent2.example.org",
       "Subject name (agent1.example.org) does not match peer FQDN (agent2.example.org)!"},
      {"CN = agent*.example.org", "agent1.example.org",
       "Subject name (agent*.example.org) does not match peer FQDN (agent1.example.org)!"},
      {"O = X, CN = agent1", "agent1", "Subject name not in correct format (1)!"},
      {"cn = agent1", "agent1", "Subject name not in correct format (1)!"},
      {"", "agent1", "Subject name not in correct format (1)!"},
      {"CN = , O = X", "agent1", "Subject name not in correct format (3)!"},
      {"CN = ", "agent1", "Subject name not in correct format (3)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    std::string got;
    try {
      SSLSocketOpenSSL::checkSubjectName(ws(c.subject), ws(c.fqdn));
    } catch (const Exception& e) {
      got = text(e.message());
    }
    EXPECT_EQ(got, c.error);
  }
}

// The usage text is a comma-separated list. Each required identifier must appear as a whole item,
// and the message names the first missing one in the required order. Extra items such as "Code
// Signing" are ignored, and an empty required list passes any text.
TEST(CertificateChecks, RequiredPurposes) {
  SSLSocketOpenSSL s(SSLSocket::MODE_DEFAULT);
  struct Case {
    const char* usage;
    std::vector<cwstring> required;
    const char* error;
  };
  const Case cases[] = {
      {"1.3.6.1.5.5.7.3.1, 1.3.6.1.4.1.47951.1.3.1", {s.oidServerAuth, s.oidAgent}, ""},
      {"1.3.6.1.5.5.7.3.1",
       {s.oidServerAuth, s.oidAgent},
       "Peer certificate verification failed, OID '1.3.6.1.4.1.47951.1.3.1' not found!"},
      {"",
       {s.oidClientAuth, s.oidClient},
       "Peer certificate verification failed, OID '1.3.6.1.5.5.7.3.2' not found!"},
      {"anything", {}, ""},
      // Items must match whole: a longer identifier is not its prefix.
      {"1.3.6.1.4.1.47951.1.3.11",
       {s.oidAgent},
       "Peer certificate verification failed, OID '1.3.6.1.4.1.47951.1.3.1' not found!"},
      {"Code Signing, 1.3.6.1.4.1.47951.1.3.3, 1.3.6.1.5.5.7.3.2", {s.oidClientAuth, s.oidClient}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    std::string got;
    try {
      SSLSocketOpenSSL::checkRequiredOIDs(ws(c.usage), c.required);
    } catch (const Exception& e) {
      got = text(e.message());
    }
    EXPECT_EQ(got, c.error);
  }
}

// Reads the first PEM certificate of a test PKI file. Returns null if the file cannot be opened;
// the caller frees the result with X509_free.
X509* loadCert(const std::string& name) {
  FILE* f = fopen(pkiFile(name).c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return x;
}

// Items come in the order they are given in the certificate. A certificate without the extension,
// and the CA, give an empty list.
TEST(CertificateChecks, ExtendedKeyUsageTexts) {
  SSLSocketOpenSSL s(SSLSocket::MODE_DEFAULT);
  struct Case {
    const char* cert;
    const char* usage;
  };
  const Case cases[] = {
      {"agent.pem", "1.3.6.1.5.5.7.3.1, 1.3.6.1.4.1.47951.1.3.1"},
      {"proxy.pem", "1.3.6.1.5.5.7.3.2, 1.3.6.1.5.5.7.3.1, 1.3.6.1.4.1.47951.1.3.2"},
      {"client.pem", "1.3.6.1.5.5.7.3.2, 1.3.6.1.4.1.47951.1.3.3"},
      {"noeku.pem", ""},
      {"ekufirst.pem",
       "1.3.6.1.5.5.7.3.1, 1.3.6.1.5.5.7.3.2, Code Signing, 1.3.6.1.4.1.47951.1.3.1, "
       "1.3.6.1.4.1.47951.1.3.2, "
       "1.3.6.1.4.1.47951.1.3.3, 1.3.6.1.4.1.47951.1.3.4"},
      {"ca.pem", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    X509* x = loadCert(c.cert);
    ASSERT_NE(x, nullptr);
    std::vector<cwstring> items;
    s.getExtendedKeyUsage(x, items);
    std::string joined;
    // The items are joined with ", ", the same form that getCertificateInfo's usage text has.
    for (size_t i = 0; i < items.size(); i++) joined += (i ? ", " : "") + text(items[i]);
    EXPECT_EQ(joined, c.usage);
    X509_free(x);
  }
}

TEST(CertificateChecks, OwnAndPeerCertificateTexts) {
  TlsServer srv("agent");
  Pair p = connectPair(srv, "proxy");
  ASSERT_TRUE(p.server);
  // The date form is "Mon DD HH:MM:SS YYYY GMT", where a one-digit day is padded with a space.
  const std::regex date("[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} GMT");

  cwstring issuer, subject, from, until, usage;
  // srv.socket() is the listener, which reports its own certificate.
  srv.socket().getCertificateInfo(issuer, subject, from, until, usage);
  EXPECT_EQ(text(issuer), "CN = Velk Test CA, O = Velk Test, C = DE");
  EXPECT_EQ(text(subject), "CN = localhost, O = Velk Test, C = DE");
  EXPECT_TRUE(std::regex_match(text(from), date)) << text(from);
  EXPECT_TRUE(std::regex_match(text(until), date)) << text(until);
  EXPECT_EQ(text(usage), "1.3.6.1.5.5.7.3.1, 1.3.6.1.4.1.47951.1.3.1");

  p.server->getPeerCertificateInfo(issuer, subject, from, until, usage);
  EXPECT_EQ(text(subject), "CN = localhost, O = Velk Test, C = DE");
  EXPECT_EQ(text(usage), "1.3.6.1.5.5.7.3.2, 1.3.6.1.5.5.7.3.1, 1.3.6.1.4.1.47951.1.3.2");
  cwstring issuer2, subject2, from2, until2, usage2;
  // A second call gives the same texts as the first.
  p.server->getPeerCertificateInfo(issuer2, subject2, from2, until2, usage2);
  EXPECT_TRUE(issuer2 == issuer && subject2 == subject && from2 == from && until2 == until &&
              usage2 == usage);
  // The texts agree with the openssl command line's.
  FILE* f = popen(("openssl x509 -noout -enddate -in " + pkiFile("proxy.pem")).c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  pclose(f);
  // openssl prints "notAfter=" followed by the date and a line feed; the socket's text must match
  // that date exactly.
  EXPECT_EQ("notAfter=" + text(until) + "\n", line);
}

// Who demands what, over real connections: each row is the check one of the daemons' threads
// makes on the certificate of the peer it talks to.
TEST(CertificateChecks, RoleMatrix) {
  SSLSocketOpenSSL o(SSLSocket::MODE_DEFAULT);
  const std::vector<cwstring> agentLogic = {o.oidClientAuth, o.oidServerAuth, o.oidProxy};
  const std::vector<cwstring> proxyWorker = {o.oidClientAuth, o.oidClient};
  const std::vector<cwstring> proxyDomain = {o.oidServerAuth, o.oidAgent};
  struct Case {
    const char* what;
    const std::vector<cwstring>* required;
    CUINT4 flags;
    const char* peer;
    bool peerIsServer;  // the proxy's domain thread verifies the agent it connected to
    const char* error;
  };
  const Case cases[] = {
      {"agent accepts the proxy", &agentLogic, 2, "proxy", false, ""},
      {"agent refuses a client", &agentLogic, 2, "client", false,
       "Peer certificate verification failed, OID '1.3.6.1.5.5.7.3.1' not found!"},
      {"agent refuses another agent", &agentLogic, 2, "agent", true,
       "Peer certificate verification failed, OID '1.3.6.1.5.5.7.3.2' not found!"},
      {"proxy accepts a client", &proxyWorker, 2, "client", false, ""},
      {"proxy refuses the proxy as client", &proxyWorker, 2, "proxy", false,
       "Peer certificate verification failed, OID '1.3.6.1.4.1.47951.1.3.3' not found!"},
      {"proxy accepts an agent", &proxyDomain, 2, "agent", true, ""},
      {"proxy refuses a proxy as agent", &proxyDomain, 2, "proxy", true,
       "Peer certificate verification failed, OID '1.3.6.1.4.1.47951.1.3.1' not found!"},
      {"no extended key usage", &agentLogic, 2, "noeku", false,
       "Peer certificate verification failed, OID '1.3.6.1.5.5.7.3.2' not found!"},
      {"usage as first extension", &agentLogic, 3, "ekufirst", false, ""},
      {"flags 0 check the chain only", &agentLogic, 0, "noeku", false, ""},
      {"subject name of localhost", &proxyDomain, 1, "proxy", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // When the peer is a server, it is the server identity and the proxy connects to it. Otherwise
    // the server is agent and the peer connects as the client.
    TlsServer srv(c.peerIsServer ? c.peer : "agent");
    Pair p = connectPair(srv, c.peerIsServer ? "proxy" : c.peer);
    ASSERT_TRUE(p.server);
    // The verifier is whichever side checks the peer's certificate: the client when the peer is
    // the server, the accepted socket otherwise.
    SSLSocketOpenSSL& verifier = c.peerIsServer ? *p.client : *p.server;
    std::vector<cwstring> required = *c.required;
    verifier.setRequiredOIDs(required);
    std::string got;
    try {
      verifier.verifyPeerCertificate(c.flags);
    } catch (const Exception& e) {
      got = text(e.message());
    }
    EXPECT_EQ(got, c.error);
  }
}

// The list set on the listener is copied into each socket it accepts. The client certificate has
// no server-auth item, so the check fails on it.
TEST(CertificateChecks, AcceptedSocketStartsWithTheListenersPurposes) {
  TlsServer srv("agent");
  std::vector<cwstring> listenerList = {srv.socket().oidClientAuth, srv.socket().oidServerAuth};
  srv.socket().setRequiredOIDs(listenerList);
  Pair p = connectPair(srv, "client");
  ASSERT_TRUE(p.server);
  Exception e = thrown([&] { p.server->verifyPeerCertificate(2); });
  EXPECT_EQ(text(e.message()), "Peer certificate verification failed, OID '1.3.6.1.5.5.7.3.1' not found!");
}

// With no certificate at all, verifyPeerCertificate fails even with flags 0.
TEST(CertificateChecks, APeerWithoutCertificateNeverPasses) {
  // Verification off on the server: the handshake admits a client without a certificate.
  SSLSocketOpenSSL srv(SSLSocket::MODE_VERIFY_NONE | SSLSocket::MODE_VERIFY_PEER);
  cwstring cert = ws(pkiFile("agent.pem")), key = ws(pkiFile("agent.key")), ca = ws(pkiFile("ca.pem")), none;
  srv.setVerifyContext(cert, key, ca, none);
  cwstring loopback("127.0.0.1");
  srv.bind(loopback, 0);
  auto accepted = std::async(std::launch::async, [&] {
    pollfd pf = {srv.getSocket(), POLLIN, 0};
    poll(&pf, 1, 5000);
    CBOOL terminate = 0;
    std::unique_ptr<SSLSocketOpenSSL> s(static_cast<SSLSocketOpenSSL*>(srv.accept(&terminate, 5000)));
    s->postAccept(3000);
    return s;
  });
  SSLSocketOpenSSL c(SSLSocket::MODE_DEFAULT);
  c.setVerifyContext(none, none, ca, none);
  c.connect(loopback, srv.getPort(), 3000);
  auto s = accepted.get();
  Exception e = thrown([&] { s->verifyPeerCertificate(0); });
  EXPECT_EQ(text(e.message()), "Peer certificate verification failed, no peer certificate!");
}

// ---- Listening ----

TEST(SSLSocketOpenSSL, AcceptEndsOnTheTerminateFlagAndFreesThePort) {
  // The flag is set with a release store from another thread after 200 ms. accept notices it while
  // waiting, throws, and closes the listener, which then reports descriptor 0.
  TlsServer srv("agent");
  CUINT4 port = srv.port();
  CBOOL terminate = 0;
  auto stopper = std::async(std::launch::async, [&] {
    usleep(200000);
    __atomic_store_n(&terminate, 1, __ATOMIC_RELEASE);
  });
  auto t = Clock::now();
  Exception e = thrown([&] { srv.socket().accept(&terminate, 300); });
  EXPECT_EQ(text(e.message()), "Terminated on request!");
  EXPECT_LT(msSince(t), 700);
  EXPECT_EQ(srv.socket().getSocket(), 0);
  stopper.get();

  // A connection still lingering from the old endpoint does not keep the port.
  SSLSocketOpenSSL again(SSLSocket::MODE_DEFAULT);
  cwstring loopback("127.0.0.1");
  EXPECT_NO_THROW(again.bind(loopback, port));
  EXPECT_EQ(again.getPort(), port);
  // A second bind to a port already in use fails in setting up the listening BIO.
  SSLSocketOpenSSL clash(SSLSocket::MODE_DEFAULT);
  e = thrown([&] { clash.bind(loopback, port); });
  EXPECT_EQ(text(e.message()), "Error accepting BIO(1)!");
}

// Only readBytes and writeBytes are implemented; plain read and write throw.
TEST(SSLSocketOpenSSL, ReadAndWriteAreNotImplemented) {
  SSLSocketOpenSSL s(SSLSocket::MODE_DEFAULT);
  ByteBuffer b;
  EXPECT_EQ(text(thrown([&] { s.read(b, 1, 0); }).message()), "Not implemented!");
  EXPECT_EQ(text(thrown([&] { s.write(b, 1, 0); }).message()), "Not implemented!");
}

// ---- Against an implementation we did not write ----

struct Command {
  // Runs a shell command and reads its output through popen.
  FILE* out = nullptr;
  explicit Command(const std::string& cmd) { out = popen(cmd.c_str(), "r"); }
  ~Command() {
    if (out) pclose(out);
  }
  // Gives one line with its line feed, or "" at end of output or when popen failed.
  std::string line() {
    char buf[512];
    if (out == nullptr || fgets(buf, sizeof(buf), out) == nullptr) return "";
    return buf;
  }
  // Closes the pipe and returns the exit status, or -1 when the command did not exit normally.
  // Clearing out keeps the destructor from closing the pipe a second time.
  int finish() {
    int rc = pclose(out);
    out = nullptr;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
};

TEST(SSLSocketOpenSSL, TalksToOpensslSServer) {
  // -rev echoes each line reversed. Port 0 makes s_server pick a port, which its ACCEPT line then
  // reports. -Verify 2 requires a client certificate, -naccept 1 ends it after one connection, and
  // timeout 20 bounds its run.
  Command srv("timeout 20 openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev -cert " +
              pkiFile("agent.pem") + " -key " + pkiFile("agent.key") + " -CAfile " + pkiFile("ca.pem") +
              " -Verify 2 2>&1");
  std::string line;
  std::smatch m;
  // Reads lines until the ACCEPT line appears or the output ends; m keeps the port that was found.
  while (!(line = srv.line()).empty() &&
         !std::regex_search(line, m, std::regex("ACCEPT 127.0.0.1:([0-9]+)"))) {
  }
  ASSERT_FALSE(m.empty()) << "s_server did not start";
  auto c = tlsSocket("proxy");
  cwstring host("127.0.0.1");
  c->connect(host, (CUINT4)std::stoi(m[1]), 5000);
  std::vector<cwstring> required = {c->oidServerAuth, c->oidAgent};
  c->setRequiredOIDs(required);
  // Flags 3 check both the subject name and the purposes of s_server's certificate.
  EXPECT_NO_THROW(c->verifyPeerCertificate(3));
  ByteBuffer b = bytes("velk\n");
  EXPECT_EQ(c->writeBytes(b, 5, 2000), 5);
  ByteBuffer got;
  EXPECT_EQ(c->readBytes(got, 5, 2000), 5);
  // "velk\n" reversed without its line feed, then the line feed again.
  EXPECT_EQ(str(got), "klev\n");
  c->close();
}

// s_client sends a line and prints what comes back; the server answers with the line reversed.
std::string serveOneSClient(TlsServer& srv, const std::string& clientOptions, std::string* serverError) {
  // The server thread answers the single line it reads with that line reversed. Any failure is
  // stored in serverError, which stays as it was on success.
  auto served = std::async(std::launch::async, [&srv, serverError] {
    auto s = srv.acceptOne(10000);
    if (!s) {
      *serverError = "no connection";
      return;
    }
    try {
      s->postAccept(5000);
      ByteBuffer got;
      // Exactly 5 bytes: "velk\n", as printf sends it.
      s->readBytes(got, 5, 5000);
      std::string line = str(got);
      // rbegin() + 1 skips the trailing line feed before reversing.
      std::string r(line.rbegin() + 1, line.rend());
      ByteBuffer answer = bytes(r + "\n");
      s->writeBytes(answer, (int)answer.size(), 5000);
      // The connection is kept open for 100 ms after the answer is sent.
      usleep(100000);
    } catch (const Exception& e) {
      *serverError = text(e.message());
    }
  });
  Command cli(
      "printf 'velk\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(srv.port()) +
      " -quiet -ign_eof -cert " + pkiFile("proxy.pem") + " -key " + pkiFile("proxy.key") + " -CAfile " +
      pkiFile("ca.pem") + " -verify_return_error " + clientOptions + " 2>/dev/null");
  // Only the first line s_client prints is taken; it is empty when the handshake failed.
  std::string out = cli.line();
  // finish waits for the s_client command to exit before the server thread is joined.
  cli.finish();
  served.get();
  return out;
}

TEST(SSLSocketOpenSSL, ServesOpensslSClient) {
  TlsServer srv("agent");
  std::string err;
  EXPECT_EQ(serveOneSClient(srv, "", &err), "klev\n");
  EXPECT_EQ(err, "");
}

TEST(SSLSocketOpenSSL, Tls10ClientIsRefusedUnlessAdmitted) {
  // SECLEVEL=0 lets s_client offer TLS 1.0 with its cipher list.
  const std::string tls10 = "-tls1 -cipher DEFAULT@SECLEVEL=0";
  {
    TlsServer srv("agent");
    std::string err;
    // By default the server refuses TLS 1.0, so the client gets no answer.
    EXPECT_EQ(serveOneSClient(srv, tls10, &err), "");
    EXPECT_TRUE(std::regex_match(err, std::regex("Error accepting SSL connection: 1!"))) << err;
  }
  {
    // A minimum of "1.0" admits the same client.
    TlsServer srv("agent", "ca", "1.0");
    std::string err;
    EXPECT_EQ(serveOneSClient(srv, tls10, &err), "klev\n");
    EXPECT_EQ(err, "");
  }
}

}  // namespace

namespace {

// Contexts are shared between sockets made from the same files; a file replaced on disk must
// still be loaded afresh.
TEST(SSLSocketOpenSSL, AReplacedCertificateIsLoadedAfresh) {
  // The process id makes the directory unique, so parallel runs do not share it.
  std::string dir = velktest::pkiDir() + "/replaced." + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  auto install = [&](const std::string& identity) {
    // Each file is copied under a new name and then moved onto the old path, so every install puts
    // a new file at the same path.
    std::string cmd = "cp " + pkiFile(identity + ".pem") + " " + dir + "/own.pem.new && cp " +
                      pkiFile(identity + ".key") + " " + dir + "/own.key.new && mv " + dir + "/own.pem.new " +
                      dir + "/own.pem && mv " + dir + "/own.key.new " + dir + "/own.key";
    ASSERT_EQ(system(cmd.c_str()), 0);
  };
  auto usageOf = [&] {
    SSLSocketOpenSSL s(SSLSocket::MODE_DEFAULT);
    cwstring cert = ws(dir + "/own.pem"), key = ws(dir + "/own.key"), ca = ws(pkiFile("ca.pem")), none;
    s.setVerifyContext(cert, key, ca, none);
    cwstring issuer, subject, from, until, usage;
    s.getCertificateInfo(issuer, subject, from, until, usage);
    return text(usage);
  };
  install("agent");
  EXPECT_EQ(usageOf(), "1.3.6.1.5.5.7.3.1, 1.3.6.1.4.1.47951.1.3.1");
  // The second socket from the same, unchanged files gets the same certificate.
  EXPECT_EQ(usageOf(), "1.3.6.1.5.5.7.3.1, 1.3.6.1.4.1.47951.1.3.1");
  install("client");
  // After the files are replaced, the client certificate's usage is reported, so the certificate
  // was read again.
  EXPECT_EQ(usageOf(), "1.3.6.1.5.5.7.3.2, 1.3.6.1.4.1.47951.1.3.3");
  // The directory is removed after the checks; system's result is not checked.
  system(("rm -rf " + dir).c_str());
}

}  // namespace
