// The TLS socket interface in the clear: bytes pass unencrypted, the certificate operations do
// nothing, and accept hands out sockets with the peer's address.
#include "Velk/Net/SSLSocketNoSSL.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/Exception.h"
#include "tests/support/VelkExpect.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using Velk::Net::SSLSocket;
using Velk::Net::SSLSocketNoSSL;

namespace {

// fcntl with F_GETFD succeeds only on an open descriptor.
bool isOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

TEST(SSLSocketNoSSL, CarriesBytesInTheClearBehindTheTlsInterface) {
  SSLSocketNoSSL listener, client;
  // Port 0 lets the system pick a port; getPort then reports the one chosen.
  listener.bind(0);
  cwstring host("127.0.0.1");
  client.connect(host, listener.getPort(), 2000);
  EXPECT_TRUE(isOpen(client.getSocket()));
  EXPECT_EQ(client.getPort(), listener.getPort());
  EXPECT_EQ(std::string(client.getPeerAddressPort().c_str()),
            "127.0.0.1:" + std::to_string(listener.getPort()));

  // A null terminate flag is passed. The result is cast to SSLSocket and owned by the unique_ptr.
  std::unique_ptr<SSLSocket> server(static_cast<SSLSocket*>(listener.accept(nullptr, 2000)));
  ASSERT_TRUE(server);
  EXPECT_TRUE(isOpen(server->getSocket()));
  EXPECT_NE(server->getSocket(), listener.getSocket());
  sockaddr_in local;
  socklen_t len = sizeof local;
  getsockname(client.getSocket(), (sockaddr*)&local, &len);
  // On the accepted socket, getPort gives the client's local port, not the listener's.
  EXPECT_EQ(server->getPort(), (CUINT4)ntohs(local.sin_port));
  EXPECT_EQ(server->getPeerSockAddr().sin_addr.s_addr, local.sin_addr.s_addr);

  // Every TLS step is a no-op that accepts whatever it is given.
  server->postAccept(10);
  for (CUINT4 flags : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) server->verifyPeerCertificate(flags);
  cwstring a("keep"), b("keep"), c("keep"), d("keep"), e("keep");
  server->getPeerCertificateInfo(a, b, c, d, e);
  client.getCertificateInfo(a, b, c, d, e);
  for (cwstring* t : {&a, &b, &c, &d, &e}) EXPECT_EQ(std::string(t->c_str()), "keep");
  cwstring none;
  client.setVerifyContext(none, none, none, none);
  std::vector<cwstring> oids = {client.oidAgent};
  client.setRequiredOIDs(oids);

  // What the client writes arrives as it is on the accepted descriptor.
  ByteBuffer hello((const unsigned char*)"hello", 5);
  // writeBytes returns the number of bytes sent.
  EXPECT_EQ(client.writeBytes(hello, 5, 1000), 5);
  pollfd p = {server->getSocket(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  char raw[16];
  // A plain recv on the descriptor gets the exact bytes written, so no TLS framing is added.
  ASSERT_EQ(::recv(server->getSocket(), raw, sizeof raw, 0), 5);
  EXPECT_EQ(std::string(raw, 5), "hello");
  ByteBuffer got;
  EXPECT_EQ(server->writeBytes(hello, 5, 1000), 5);
  EXPECT_EQ(client.readBytes(got, 5, 1000), 5);
  EXPECT_EQ(got, hello);

  server->close();
  client.close();
  CBOOL terminate = 1;
  // With terminate already set, accept throws with code 0, so the delete is only reached if it
  // returned. The listener's descriptor is then -1.
  EXPECT_VELK_CODE(delete listener.accept(&terminate, 50), 0);
  EXPECT_EQ(listener.getSocket(), -1);
  // Binding again to port 0 on the host also throws with code 0.
  EXPECT_VELK_CODE(listener.bind(host, 0), 0);
}

}  // namespace
