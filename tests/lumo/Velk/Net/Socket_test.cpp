#include "Velk/Net/Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/VelkExpect.h"
#include "tests/support/net/MemorySocket.h"

namespace {

std::string narrow(Velk::cwstring s) { return std::string(s.c_str(), s.length()); }

sockaddr_in peer(const char* address, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

TEST(SocketPeer, AddressTexts) {
  struct {
    const char* address;
    unsigned short port;
    const char* withPort;
  } cases[] = {
      {"192.168.0.7", 443, "192.168.0.7:443"},
      {"255.254.128.1", 65535, "255.254.128.1:65535"},  // bytes and port stay unsigned
      {"0.0.0.0", 0, "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    VelkTest::MemorySocket s;
    s.setPeerAddress(peer(c.address, c.port));
    EXPECT_EQ(c.withPort, narrow(s.getPeerAddressPort()));
    EXPECT_EQ(c.address, narrow(s.getPeerAddress()));
  }
  VelkTest::MemorySocket s;
  s.setSocket(1027);
  EXPECT_EQ("1027", narrow(s.getSocketString()));
  EXPECT_EQ(0u, s.getPort());
  s.setPort(636);
  EXPECT_EQ(636u, s.getPort());
}

TEST(SocketPeer, HostNameFromTheResolver) {
  VelkTest::MemorySocket s;
  s.setPeerAddress(peer("127.0.0.1", 5000));
  EXPECT_EQ("localhost", narrow(s.getPeerFQDN())) << "the official name of the hosts entry";

  // TEST-NET-1 has no reverse entry: no dotted address may pass for a name.
  s.setPeerAddress(peer("192.0.2.1", 5000));
  try {
    s.getPeerFQDN();
    ADD_FAILURE() << "an address without a name resolved";
  } catch (const Velk::Exception& e) {
    EXPECT_EQ("gethostbyaddr failed", velktest::messageOf(e));
    EXPECT_EQ(1u, e.systemError());
  }
}

TEST(SocketPeer, LastErrorIsErrnoWhenPositive) {
  errno = EPIPE;
  EXPECT_EQ(EPIPE, Velk::Net::Socket::lastError());
  errno = 0;
  EXPECT_EQ(0, Velk::Net::Socket::lastError());
}

TEST(SocketPeer, DeletingThroughTheBaseDestroysTheWholeObject) {
  Velk::Net::Socket* s = new VelkTest::MemorySocket;
  static_cast<VelkTest::MemorySocket*>(s)->feed(
      Velk::ByteBuffer(reinterpret_cast<const unsigned char*>("x"), 1));
  delete s;  // the sanitizer build reports the buffer if only the base part went
}

}  // namespace
