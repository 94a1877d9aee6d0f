// The first handshakes on a context all at once. Every handshake of a context reads the same
// certificates (its own and the trusted ones); nothing of them may be filled in by whichever
// handshake happens to come first, or the others read it while it is written.
#include <gtest/gtest.h>
#include <poll.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/Exception.h"
#include "Velk/Net/SSLSocketOpenSSL.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/net/TestPki.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using Velk::Exception;
using Velk::Net::SSLSocket;
using Velk::Net::SSLSocketOpenSSL;

namespace {

constexpr int ROUNDS = 4;
constexpr int CONNECTIONS = 8;
constexpr CUINT4 BUDGET_MS = 20000;

// A socket whose context is made from copies of the test PKI in dir: new files are new contexts,
// where the test PKI's own files would hand out the contexts an earlier round made.
std::unique_ptr<SSLSocketOpenSSL> freshSocket(const velktest::TempDir& dir, const std::string& identity) {
  for (const std::string& name : {identity + ".pem", identity + ".key", std::string("ca.pem")}) {
    if (velktest::readFile(dir.file(name)).empty())
      velktest::writeFile(dir.file(name), velktest::readFile(velktest::pkiFile(name)));
  }
  auto s = std::make_unique<SSLSocketOpenSSL>(SSLSocket::MODE_DEFAULT);
  cwstring cert(dir.file(identity + ".pem").c_str()), key(dir.file(identity + ".key").c_str());
  cwstring ca(dir.file("ca.pem").c_str()), none;
  s->setVerifyContext(cert, key, ca, none);
  return s;
}

std::string failure(const Exception& e) { return cwstring(e.message()).c_str(); }

TEST(SSLSocketOpenSSLThreads, FirstHandshakesOnFreshContextsRunAtOnce) {
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    velktest::TempDir dir;
    auto listener = freshSocket(dir, "agent");
    cwstring loopback("127.0.0.1");
    listener->bind(loopback, 0);
    CUINT4 port = listener->getPort();
    // Made here, before any thread starts: the first one makes the client context, the others
    // share it, as the connections of a daemon do.
    std::vector<std::unique_ptr<SSLSocketOpenSSL>> clients;
    for (int i = 0; i < CONNECTIONS; i++) clients.push_back(freshSocket(dir, "proxy"));

    std::latch clientsGo(1), serversGo(1);
    std::vector<std::string> clientErrors(CONNECTIONS), serverErrors(CONNECTIONS);
    std::vector<std::thread> threads;
    for (int i = 0; i < CONNECTIONS; i++) {
      threads.emplace_back([&, i] {
        clientsGo.wait();
        try {
          clients[i]->connect(loopback, port, BUDGET_MS);
          clients[i]->verifyPeerCertificate(0);
          ByteBuffer sent((const unsigned char*)"ping", 4), got;
          clients[i]->writeBytes(sent, 4, BUDGET_MS);
          clients[i]->readBytes(got, 4, BUDGET_MS);
          if (!(got == sent)) clientErrors[i] = "echo differs";
          clients[i]->close();
        } catch (const Exception& e) {
          clientErrors[i] = failure(e);
        }
      });
    }
    // The clients' hellos wait in the accepted sockets until every server handshake starts at once.
    clientsGo.count_down();
    std::vector<std::unique_ptr<SSLSocketOpenSSL>> accepted;
    for (int i = 0; i < CONNECTIONS; i++) {
      pollfd p = {listener->getSocket(), POLLIN, 0};
      if (poll(&p, 1, (int)BUDGET_MS) != 1) break;
      CBOOL terminate = 0;
      accepted.emplace_back(static_cast<SSLSocketOpenSSL*>(listener->accept(&terminate, BUDGET_MS)));
    }
    EXPECT_EQ(CONNECTIONS, (int)accepted.size());
    for (size_t i = 0; i < accepted.size(); i++) {
      threads.emplace_back([&, i] {
        serversGo.wait();
        try {
          accepted[i]->postAccept(BUDGET_MS);
          accepted[i]->verifyPeerCertificate(0);
          ByteBuffer got;
          accepted[i]->readBytes(got, 4, BUDGET_MS);
          accepted[i]->writeBytes(got, 4, BUDGET_MS);
        } catch (const Exception& e) {
          serverErrors[i] = failure(e);
        }
      });
    }
    serversGo.count_down();
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < CONNECTIONS; i++) {
      EXPECT_EQ("", clientErrors[i]) << "client " << i;
      EXPECT_EQ("", serverErrors[i]) << "server " << i;
    }
  }
}

}  // namespace
