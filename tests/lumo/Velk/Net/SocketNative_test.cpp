// Plain TCP sockets over loopback: exact lengths, shared time budgets, peers that close or never
// answer, refused and busy ports, and the listener's terminate flag.
#include "Velk/Net/SocketNative.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Velk/ByteBuffer.h"
#include "Velk/Exception.h"
#include "tests/support/VelkExpect.h"
#include "tests/support/net/TestPki.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using Velk::Exception;
using Velk::Net::Socket;
using Velk::Net::SocketNative;

namespace {

struct Failure {
  CUINT4 code;
  CUINT4 systemError;
  std::string message;
};

template <class F>
std::optional<Failure> failureOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return Failure{e.code(), e.systemError(), velktest::messageOf(e)};
  }
  return std::nullopt;
}

ByteBuffer pattern(CUINT4 n, unsigned char seed = 0) {
  ByteBuffer b;
  unsigned char* p = b.extend(n);
  for (CUINT4 i = 0; i < n; i++) p[i] = (unsigned char)(i * 7 + i / 251 + seed);
  return b;
}

long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// The local "a.b.c.d:port" of a connected descriptor.
std::string localAddressPort(int fd) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr*)&a, &len);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// A listener on 127.0.0.1 whose accept queue is full, so that a further connection attempt gets no
// answer at all: the kernel drops its SYN.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, (sockaddr*)&a, sizeof a) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, (sockaddr*)&a, &len) != 0)
      ADD_FAILURE() << "full backlog: " << strerror(errno);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 16 && !full_; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, (sockaddr*)&a, sizeof a);
      pollfd p = {fd, POLLOUT, 0};
      full_ = poll(&p, 1, 200) == 0;
      clients_[count_++] = fd;
    }
  }
  ~FullBacklog() {
    for (int i = 0; i < count_; i++) ::close(clients_[i]);
    ::close(listener_);
  }
  CUINT4 port() const { return port_; }
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  CUINT4 port_ = 0;
  int clients_[16];
  int count_ = 0;
  bool full_ = false;
};

// A connected pair over loopback: client made by connect, server by accept. Closes what is left.
class SocketNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener.bind(0);
    cwstring host("127.0.0.1");
    client.connect(host, listener.getPort(), 2000);
    server.reset(static_cast<SocketNative*>(listener.accept(nullptr, 2000)));
  }
  void TearDown() override {
    client.close();
    if (server) server->close();
    listener.close();
  }

  SocketNative listener;
  SocketNative client;
  std::unique_ptr<SocketNative> server;
};

TEST_F(SocketNativeTest, ExchangesExactLengthsInBothDirections) {
  for (CUINT4 size : {1u, 100u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE(size);
    for (bool toServer : {true, false}) {
      SocketNative& from = toServer ? client : *server;
      SocketNative& to = toServer ? *server : client;
      // The buffer holds more than is asked for: only the first size bytes may travel.
      ByteBuffer sent = pattern(size + 10, (unsigned char)size);
      ByteBuffer got;
      int received = -1;
      std::thread reader([&] { received = to.readBytes(got, (int)size, 5000); });
      EXPECT_EQ(from.writeBytes(sent, (int)size, 5000), (int)size);
      reader.join();
      EXPECT_EQ(received, (int)size);
      EXPECT_EQ(got, sent.substr(0, size));
      ByteBuffer extra;
      EXPECT_EQ(to.read(extra, 100, 30), 0) << "nothing beyond the length";
    }
  }
}

TEST_F(SocketNativeTest, ReadBytesCollectsPiecesWithinOneBudget) {
  ByteBuffer first = pattern(60, 1), second = pattern(40, 2);
  client.writeBytes(first, 60, 1000);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.writeBytes(second, 40, 1000);
  });
  ByteBuffer got = pattern(5);  // emptied first
  EXPECT_EQ(server->readBytes(got, 100, 3000), 100);
  late.join();
  ByteBuffer expected(first);
  expected.append(second);
  EXPECT_EQ(got, expected);

  // Only 60 of 100 within the budget: the time-out that callers recognise; the socket stays open.
  client.writeBytes(first, 60, 1000);
  auto start = std::chrono::steady_clock::now();
  auto f = failureOf([&] { server->readBytes(got, 100, 200); });
  ASSERT_TRUE(f);
  EXPECT_GE(msSince(start), 190);
  EXPECT_EQ(f->code, 0x30001u);
  EXPECT_EQ(f->systemError, 0x30001u);
  EXPECT_EQ(f->message, "readBytes() timeout");
  EXPECT_GE(server->getSocket(), 0);

  // Length 0: at once, and the buffer is empty.
  got = pattern(5);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->readBytes(got, 0, 5000), 0);
  EXPECT_LT(msSince(start), 100);
  EXPECT_TRUE(got.isEmpty());
}

TEST_F(SocketNativeTest, ReadOnItsOwnEmptiesTheBufferAndTakesWhatHasCome) {
  ByteBuffer got = pattern(5);
  EXPECT_EQ(server->read(got, 100, 50), 0);
  EXPECT_TRUE(got.isEmpty());

  ByteBuffer abc((const unsigned char*)"abc", 3);
  client.writeBytes(abc, 3, 1000);
  got = pattern(5);
  EXPECT_EQ(server->read(got, 100, 1000), 3);
  EXPECT_EQ(got, abc);

  EXPECT_VELK_CODE(server->read(got, 0, 10), 0x10002);
}

TEST_F(SocketNativeTest, PeerThatClosesEndsTheConnection) {
  ByteBuffer some = pattern(10);
  client.writeBytes(some, 10, 1000);
  client.close();
  EXPECT_EQ(client.getSocket(), -1);
  ByteBuffer got;
  auto f = failureOf([&] { server->readBytes(got, 100, 2000); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 0u);
  EXPECT_EQ(f->message, "recv() connection has been closed");
  EXPECT_EQ(server->getSocket(), -1);

  // Every later use of the closed socket says so at once.
  f = failureOf([&] { server->read(got, 10, 1000); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "read() (select) failed with error: 9");
  f = failureOf([&] { server->writeBytes(some, 10, 1000); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "write() (select) failed with error: 9");
}

TEST_F(SocketNativeTest, WriteSendsNoMoreThanItsLength) {
  ByteBuffer ten = pattern(10);
  EXPECT_EQ(client.write(ten, 4, 1000), 4);
  ByteBuffer got;
  EXPECT_EQ(server->readBytes(got, 4, 1000), 4);
  EXPECT_EQ(got, ten.substr(0, 4));
  EXPECT_EQ(server->read(got, 100, 30), 0);

  for (int len : {-1, 11}) {
    EXPECT_VELK_CODE(client.write(ten, len, 100), 0x10002);
    EXPECT_VELK_CODE(client.writeBytes(ten, len, 100), 0x10002);
  }
}

TEST_F(SocketNativeTest, WriteBytesTimesOutAgainstAPeerThatDoesNotRead) {
  ByteBuffer lots = pattern(64 * 1024 * 1024);
  auto start = std::chrono::steady_clock::now();
  auto f = failureOf([&] { client.writeBytes(lots, (int)lots.size(), 300); });
  ASSERT_TRUE(f);
  EXPECT_GE(msSince(start), 290);
  EXPECT_LT(msSince(start), 3000);
  EXPECT_EQ(f->code, 0x30001u);
  EXPECT_EQ(f->systemError, 0x30001u);
  EXPECT_EQ(f->message, "writeBytes() timeout");
  EXPECT_GE(client.getSocket(), 0) << "a time-out does not close";
}

TEST_F(SocketNativeTest, SendingToAResetPeerFailsWithoutEndingTheProcess) {
  server->close();
  ByteBuffer chunk = pattern(1000);
  std::optional<Failure> f;
  for (int i = 0; i < 100 && !f; i++) {
    f = failureOf([&] { client.write(chunk, 1000, 200); });
    if (!f) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(f) << "the reset never showed";
  EXPECT_TRUE(f->message == "send() failed with error: 32" || f->message == "send() failed with error: 104")
      << f->message;
  EXPECT_EQ(client.getSocket(), -1);
}

TEST_F(SocketNativeTest, AcceptedSocketCarriesThePeersAddressAndPort) {
  EXPECT_EQ(std::string(server->getPeerAddressPort().c_str()), localAddressPort(client.getSocket()));
  sockaddr_in local;
  socklen_t len = sizeof local;
  getsockname(client.getSocket(), (sockaddr*)&local, &len);
  EXPECT_EQ(server->getPort(), (CUINT4)ntohs(local.sin_port));
  EXPECT_EQ(std::string(client.getPeerAddressPort().c_str()),
            "127.0.0.1:" + std::to_string(listener.getPort()));
  EXPECT_EQ(client.getPort(), listener.getPort());
}

TEST(SocketNative, ConnectFailures) {
  FullBacklog busy;
  ASSERT_TRUE(busy.full()) << "could not fill the accept queue";
  struct Case {
    const char* host;
    CUINT4 port;
    const char* message;  // exact, or a prefix when it ends in a blank
  };
  const Case cases[] = {
      {"127.0.0.1", velktest::closedPort(), "connect() (select) failed with error: 111"},
      {"no-such-host.invalid", 80, "gethostbyname() error "},
      {"127.0.0.1", busy.port(), "connect() (select) timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    SocketNative s;
    cwstring host(c.host);
    auto start = std::chrono::steady_clock::now();
    auto f = failureOf([&] { s.connect(host, c.port, 300); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 0u) << "not the socket time-out code";
    std::string m = c.message;
    if (m.back() == ' ') {
      EXPECT_EQ(f->message.substr(0, m.size()), m);
    } else {
      EXPECT_EQ(f->message, m);
    }
    if (c.port == busy.port()) {
      EXPECT_GE(msSince(start), 290);
    }
    EXPECT_EQ(s.getSocket(), -1);
  }
}

TEST(SocketNative, ConnectsByName) {
  SocketNative listener, client;
  listener.bind(0);
  cwstring host("localhost");
  client.connect(host, listener.getPort(), 2000);
  std::unique_ptr<Socket> server(listener.accept(nullptr, 2000));
  EXPECT_EQ(std::string(client.getPeerAddress().c_str()), "127.0.0.1");
  server->close();
  client.close();
  listener.close();
}

TEST(SocketNative, BindFailures) {
  SocketNative first, second;
  first.bind(0);
  auto f = failureOf([&] { second.bind(first.getPort()); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "Binding problem (Port = " + std::to_string(first.getPort()) + ", Error Code = 98)");
  EXPECT_EQ(second.getSocket(), -1);
  cwstring any;
  f = failureOf([&] { second.bind(any, 0); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "Not implemented!");
  first.close();
}

TEST(SocketNative, AcceptEndsOnTheTerminateFlag) {
  for (bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "a connection waits" : "nothing waits");
    SocketNative listener;
    listener.bind(0);
    int fd = waiting ? velktest::tcpConnect(listener.getPort()) : -1;
    CBOOL terminate = 1;
    auto start = std::chrono::steady_clock::now();
    auto f = failureOf([&] { delete listener.accept(&terminate, 200); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "Terminated on request!");
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(listener.getSocket(), -1) << "the listening descriptor is closed";
    if (fd >= 0) ::close(fd);
  }

  // Set by another thread while accept waits.
  SocketNative listener;
  listener.bind(0);
  CBOOL terminate = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    __atomic_store_n(&terminate, 1, __ATOMIC_RELEASE);
  });
  auto f = failureOf([&] { delete listener.accept(&terminate, 20); });
  stopper.join();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "Terminated on request!");
}

}  // namespace
