// Hundreds of failed and served connections leave no descriptor and no memory behind (the
// AddressSanitizer build's leak check covers the memory).
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "Velk/ByteBuffer.h"
#include "Velk/Exception.h"
#include "Velk/Net/SSLSocketOpenSSL.h"
#include "tests/support/net/TestPki.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using Velk::Exception;
using Velk::Net::SSLSocketOpenSSL;

namespace {

enum class Way {
  Served,             // handshake, one exchange each way, close on both sides
  ClosedPort,         // nothing listens: connect fails in its TCP phase
  ForeignClient,      // the server refuses the client's certificate in the handshake
  DroppedBeforeTls,   // the server deletes the accepted socket without a handshake or close
  RefusedAfterCheck,  // the server's purpose check fails; the client is deleted without close
  SilentTcpClient,    // a raw TCP client that hangs up: postAccept fails
};

void serve(velktest::TlsServer& srv, Way way) {
  auto s = srv.acceptOne(5000);
  if (!s) return;
  try {
    if (way == Way::DroppedBeforeTls) return;  // the destructor frees what the socket holds
    s->postAccept(3000);
    if (way == Way::RefusedAfterCheck) {
      std::vector<cwstring> required = {s->oidClientAuth, s->oidClient};
      s->setRequiredOIDs(required);
      s->verifyPeerCertificate(2);
    }
    ByteBuffer got;
    s->readBytes(got, 4, 3000);
    s->writeBytes(got, 4, 3000);
    s->close();
  } catch (const Exception&) {
    s->close();
  }
}

void client(velktest::TlsServer& srv, Way way, CUINT4 closedPort) {
  cwstring host("127.0.0.1");
  if (way == Way::SilentTcpClient) {
    int fd = velktest::tcpConnect(srv.port());
    ::close(fd);
    return;
  }
  auto c = velktest::tlsSocket(way == Way::ForeignClient ? "foreign" : "proxy");
  try {
    c->connect(host, way == Way::ClosedPort ? closedPort : srv.port(), 3000);
    ByteBuffer b((const unsigned char*)"ping", 4);
    c->writeBytes(b, 4, 3000);
    ByteBuffer got;
    c->readBytes(got, 4, 3000);
    if (way == Way::Served) {
      EXPECT_EQ(got, b);
      c->close();
    }
  } catch (const Exception& e) {
    EXPECT_NE(way, Way::Served) << cwstring(e.message()).c_str();
  }
}

TEST(SSLSocketOpenSSL, FailedAndServedConnectionsLeaveNoDescriptorBehind) {
  velktest::TlsServer srv("agent");
  CUINT4 closedPort = velktest::closedPort();
  const Way failures[] = {Way::ClosedPort, Way::ForeignClient, Way::DroppedBeforeTls, Way::RefusedAfterCheck,
                          Way::SilentTcpClient};
  int before = velktest::openDescriptorCount();
  for (int i = 0; i < 1000; i++) {
    Way way = i % 2 == 0 ? Way::Served : failures[(i / 2) % 5];
    std::future<void> server;
    if (way != Way::ClosedPort) server = std::async(std::launch::async, [&srv, way] { serve(srv, way); });
    client(srv, way, closedPort);
    if (server.valid()) server.get();
  }
  EXPECT_EQ(velktest::openDescriptorCount(), before);
}

}  // namespace
