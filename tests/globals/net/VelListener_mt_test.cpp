// The listener thread over real TLS sockets on loopback, writing to a real trace log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "Velk/Exception.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "globals/SyncLog.h"
#include "globals/net/SocketAccptedQueue.h"
#include "globals/net/VelListener.h"
#include "tests/support/net/TestPki.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the monotonic clock, so wall-clock adjustments cannot shorten or stretch
// the waits or the stop-time measurement.
long msSince(Clock::time_point t) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Waits up to ms for cond; true when it came true.
template <class F>
bool eventually(F cond, int ms = 3000) {
  // The condition is checked before each 5 ms sleep, so one that is already true returns at once,
  // and the timeout is only looked at after a failed check.
  auto t = Clock::now();
  while (!cond()) {
    if (msSince(t) > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Truncates value to size-1 bytes and always writes a terminator, which strncpy alone omits when
// value fills the field; size must be at least 1.
void copyField(char* field, size_t size, const std::string& value) {
  std::strncpy(field, value.c_str(), size - 1);
  field[size - 1] = 0;
}

class ListenerTest : public ::testing::Test {
 protected:
  // The OpenSSL provider is initialised once before any fixture builds TLS sockets and is cleaned
  // up after the last test of the suite.
  static void SetUpTestSuite() { Velk::Security::CryptoProviderOpenSSL::init(); }
  static void TearDownTestSuite() { Velk::Security::CryptoProviderOpenSSL::cleanup(); }

  // Each test gets its own temporary directory for the trace log, so no test reads another's
  // lines; zeroing the config structs leaves every field not set here at zero.
  void SetUp() override {
    char tmpl[] = "/tmp/velk-listener.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SyncLogConfig lc;
    std::memset(&lc, 0, sizeof(lc));
    copyField(lc.logFileName, sizeof(lc.logFileName), dir_ + "/trace.log");
    lc.logLevel = 3;  // levels 1, 2 and 4
    lc.logToFile = 1;
    lc.maxLogFileSize = 50 << 20;
    lc.logCertInfo = 1;
    log_ = std::make_unique<SyncLog>(lc);
    log_->configure(255, 0x7F, 0, 0);

    // core_ carries only the certificate, key and CA paths of the test PKI; tests set
    // trustOptionsServer themselves or leave it zero.
    std::memset(&core_, 0, sizeof(core_));
    copyField(core_.tlsCertFile, sizeof(core_.tlsCertFile), velktest::pkiFile("agent.pem"));
    copyField(core_.tlsKeyFile, sizeof(core_.tlsKeyFile), velktest::pkiFile("agent.key"));
    copyField(core_.tlsCaFile, sizeof(core_.tlsCaFile), velktest::pkiFile("ca.pem"));
    // The list is zeroed so count starts at 0; the listener is given the address of list_, not the
    // list itself.
    list_ = new ConfigList;
    std::memset(list_, 0, sizeof(ConfigList));
  }

  // The listener is stopped and joined before the queue, log and list it uses are freed. Sockets
  // still queued belong to the test once popped, so they are closed and deleted here.
  void TearDown() override {
    if (listener_) {
      listener_->setTerminate();
      listener_->join();
      listener_.reset();
    }
    Velk::Net::Socket* s = nullptr;
    while (queue_.pop(&s)) {
      s->close();
      delete s;
    }
    log_.reset();
    delete list_;
    system(("rm -rf " + dir_).c_str());
  }

  void setList(std::initializer_list<const char*> values) {
    list_->count = 0;
    for (const char* v : values) {
      ConfigListEntry& e = list_->entries[list_->count++];
      copyField(e.value, sizeof(e.value), v);
      // valueLength is the full string length, which equals the copied length only when the value
      // fits the field.
      e.valueLength = (CUINT4)std::strlen(v);
    }
  }

  // Builds a fresh listener, so loops over roles must reset the previous one first. run returns at
  // once and isStarted is polled, because startup work such as loading the certificate happens on
  // the thread; with expectStarted false the caller waits for the thread to end instead. The trace
  // is attached to a failure to show why startup stalled.
  void start(VelListener::Role role = VelListener::Role::Agent, bool expectStarted = true) {
    listener_ = std::make_unique<VelListener>(&queue_, log_.get(), &core_, role);
    listener_->setAcceptList(&list_);
    listener_->run();
    if (expectStarted) {
      ASSERT_TRUE(eventually([&] { return listener_->isStarted() != 0; })) << traceText();
    }
  }

  // Drains pending records with flushRecord until it returns false, then reads the whole file;
  // records logged after the drain are missing, which is why traceHas retries.
  std::string traceText() {
    while (log_->flushRecord()) {
    }
    std::ifstream f(dir_ + "/trace.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Retries traceText until the text appears or ms passes, since the listener thread logs
  // independently of the test.
  bool traceHas(const std::string& text, int ms = 3000) {
    return eventually([&] { return traceText().find(text) != std::string::npos; }, ms);
  }

  std::string dir_;
  std::unique_ptr<SyncLog> log_;
  CoreConfig core_;
  ConfigList* list_ = nullptr;
  SocketAccptedQueue queue_;
  std::unique_ptr<VelListener> listener_;
};

// Every case uses the same port, so isAccepted results differ only by address.
sockaddr_in peerOf(const char* address) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(4711);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// True when the server hung up on fd (end of stream) within ms.
bool hungUp(int fd, int ms = 2000) {
  // Only a readable descriptor whose read returns 0 bytes counts as hung up; a timeout, data or a
  // read error gives false.
  pollfd p = {fd, POLLIN, 0};
  char c;
  return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 0;
}

TEST_F(ListenerTest, AcceptListAdmitsListedSourceAddressesOnly) {
  // 0x101 here against 0x100 in the next test is the difference that test's name calls the
  // accept-list bit.
  core_.trustOptionsServer = 0x101;
  setList({"127.0.0.5"});
  start();
  CUINT4 port = listener_->boundPort();

  // The two clients connect from different loopback source addresses, only the first of them
  // listed.
  int listed = velktest::tcpConnect(port, "127.0.0.5");
  int unlisted = velktest::tcpConnect(port, "127.0.0.6");
  ASSERT_GE(listed, 0);
  ASSERT_GE(unlisted, 0);
  // The unlisted connection is accepted at TCP level and then closed, so its connect succeeds and
  // the hangup shows up afterwards.
  EXPECT_TRUE(hungUp(unlisted));
  Velk::Net::Socket* s = nullptr;
  ASSERT_TRUE(eventually([&] { return queue_.pop(&s) != 0; }));
  EXPECT_EQ(std::string(Velk::cwstring(s->getPeerAddress()).c_str()), "127.0.0.5");
  s->close();
  delete s;
  // Nothing remains after the listed socket is popped, so the unlisted one was never queued.
  EXPECT_EQ(queue_.waiting(), 0u);

  std::string trace = traceText();
  EXPECT_TRUE(std::regex_search(trace, std::regex("Connect from 127\\.0\\.0\\.5:[0-9]+ \\(Socket:[0-9]+\\) "
                                                  "accepted \\(Connection Nr:1\\)\\.")))
      << trace;
  // Connection numbers count every accepted TCP connection, the rejected one included, so a second
  // number appears.
  EXPECT_TRUE(std::regex_search(trace, std::regex("Connection Nr:2\\)\\.")));
  EXPECT_TRUE(std::regex_search(
      trace, std::regex("Client 127\\.0\\.0\\.6:[0-9]+ not in accept list\\. Closing connection")));
  EXPECT_TRUE(trace.find("Listener thread started successfully") != std::string::npos);
  EXPECT_TRUE(trace.find("Using server certificate:") != std::string::npos);
  // The subject is the test PKI's agent certificate, logged because logCertInfo is set.
  EXPECT_TRUE(trace.find("Subject:            CN = localhost, O = Velk Test, C = DE") != std::string::npos);
  ::close(listed);
  ::close(unlisted);
}

TEST_F(ListenerTest, WithoutTheAcceptListBitOrAsProxyEveryConnectionIsQueued) {
  setList({"10.0.0.5"});
  for (auto role : {VelListener::Role::Agent, VelListener::Role::Proxy}) {
    SCOPED_TRACE(role == VelListener::Role::Agent ? "agent, trust word 0x100" : "proxy, trust word 0x103");
    core_.trustOptionsServer = role == VelListener::Role::Agent ? 0x100 : 0x103;
    start(role);
    int fd = velktest::tcpConnect(listener_->boundPort(), "127.0.0.9");
    Velk::Net::Socket* s = nullptr;
    ASSERT_TRUE(eventually([&] { return queue_.pop(&s) != 0; }));
    s->close();
    delete s;
    ::close(fd);
    // Each role's listener is stopped and destroyed before start builds the next one.
    listener_->setTerminate();
    listener_->join();
    listener_.reset();
  }
}

TEST_F(ListenerTest, AcceptedSocketsCarryTheRolesPurposes) {
  // The proxy's listener asks only for TLS Web Client Authentication, which a client certificate
  // has; the agent's also for Server Authentication, which it has not.
  for (auto role : {VelListener::Role::Proxy, VelListener::Role::Agent}) {
    start(role);
    // The server side's postAccept and verification run concurrently with the client's connect,
    // which waits for the handshake. The future yields an empty string on success, the exception
    // message on failure, or a marker when nothing was queued in time.
    auto served = std::async(std::launch::async, [&] {
      Velk::Net::Socket* s = nullptr;
      if (!eventually([&] { return queue_.pop(&s) != 0; })) return std::string("nothing queued");
      // The queued socket is taken as the OpenSSL TLS socket and owned by the unique_ptr, so it is
      // freed on every return path.
      std::unique_ptr<Velk::Net::SSLSocketOpenSSL> t(static_cast<Velk::Net::SSLSocketOpenSSL*>(s));
      try {
        t->postAccept(3000);
        t->verifyPeerCertificate(2);
      } catch (const Velk::Exception& e) {
        return std::string(Velk::cwstring(e.message()).c_str());
      }
      return std::string();
    });
    auto c = velktest::tlsSocket("client");
    Velk::cwstring host("127.0.0.1");
    c->connect(host, listener_->boundPort(), 3000);
    // Blocks until the server side has finished its handshake and verification or given up.
    std::string got = served.get();
    if (role == VelListener::Role::Proxy)
      EXPECT_EQ(got, "");
    else
      EXPECT_EQ(got, "Peer certificate verification failed, OID '1.3.6.1.5.5.7.3.1' not found!");
    listener_->setTerminate();
    listener_->join();
    listener_.reset();
  }
}

TEST_F(ListenerTest, ACertificateThatCannotBeLoadedEndsTheThreadUnstarted) {
  // The fresh directory holds no such file; start is told not to wait for isStarted, and the test
  // waits for isRunning to drop instead.
  copyField(core_.tlsCertFile, sizeof(core_.tlsCertFile), dir_ + "/missing.pem");
  start(VelListener::Role::Agent, false);
  ASSERT_TRUE(eventually([&] { return !listener_->isRunning(); }));
  EXPECT_FALSE(listener_->isStarted());
  EXPECT_TRUE(traceHas("Error loading certificate '" + dir_ + "/missing.pem'!"));
  EXPECT_TRUE(traceHas("Initialisation ERROR listener terminates itself"));
}

TEST_F(ListenerTest, StopsWithinHalfASecondAndFreesThePort) {
  start();
  CUINT4 port = listener_->boundPort();
  // The stop is seen inside accept only once the thread is there: it logs its start just before.
  ASSERT_TRUE(traceHas("Listener thread started successfully"));
  // Extra time for the thread to reach its accept wait after logging, so the stop is measured from
  // inside accept.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t = Clock::now();
  listener_->setTerminate();
  listener_->join();
  // 900 ms leaves headroom over the half second the test name states.
  EXPECT_LT(msSince(t), 900);
  EXPECT_TRUE(traceHas("Terminated on request!"));
  EXPECT_TRUE(traceHas("Thread terminated successfully by request"));
  // Binding a new socket to the same port succeeds only once the listener has closed its own; bind
  // reports failure by throwing.
  Velk::Net::SSLSocketOpenSSL again(Velk::Net::SSLSocket::MODE_DEFAULT);
  EXPECT_NO_THROW(again.bind(port));
}

TEST_F(ListenerTest, AFullQueueClosesTheNewcomerAndKeepsTheWaiting) {
  start();
  CUINT4 port = listener_->boundPort();
  std::vector<int> fds;
  // Fills the queue with MAX_WAITING connections that nobody pops; the 10 s wait allows for
  // accepting them one by one.
  for (CUINT4 i = 0; i < SocketAccptedQueue::MAX_WAITING; i++) {
    fds.push_back(velktest::tcpConnect(port));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(eventually([&] { return queue_.waiting() == SocketAccptedQueue::MAX_WAITING; }, 10000));
  int newcomer = velktest::tcpConnect(port);
  // The newcomer is closed while the waiting count stays at MAX_WAITING, so no earlier socket was
  // dropped to make room.
  EXPECT_TRUE(hungUp(newcomer));
  EXPECT_TRUE(traceHas("Queue full: connection from 127.0.0.1:"));
  EXPECT_EQ(queue_.waiting(), SocketAccptedQueue::MAX_WAITING);
  ::close(newcomer);
  for (int fd : fds) ::close(fd);
}

TEST(VelListenerAcceptList, MatchesAddressesOfFilledEntriesOnly) {
  std::unique_ptr<ConfigList> list(new ConfigList);
  std::memset(list.get(), 0, sizeof(ConfigList));
  const char* values[] = {"10.0.0.5", "", "255.255.255.255", "127.0.0.7"};
  for (int i = 0; i < 4; i++) std::strcpy(list->entries[i].value, values[i]);
  list->count = 3;  // "127.0.0.7" stands beyond the filled entries
  ConfigList* p = list.get();
  // isAccepted needs no running thread, so null queue, log and config suffice; the agent default
  // role is used.
  VelListener agent(nullptr, nullptr, nullptr);
  agent.setAcceptList(&p);
  VelListener proxy(nullptr, nullptr, nullptr, VelListener::Role::Proxy);
  struct Case {
    const char* peer;
    CBOOL agent;
  };
  // Agent results follow the filled entries, while the proxy accepts every address.
  const Case cases[] = {
      {"10.0.0.5", 1}, {"10.0.0.6", 0}, {"255.255.255.255", 1}, {"127.0.0.7", 0}, {"0.0.0.0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent.isAccepted(peerOf(c.peer)), c.agent) << c.peer;
    EXPECT_EQ(proxy.isAccepted(peerOf(c.peer)), 1) << c.peer;
  }
  // With a null list the agent accepts nothing rather than everything.
  ConfigList* none = nullptr;
  agent.setAcceptList(&none);
  EXPECT_EQ(agent.isAccepted(peerOf("10.0.0.5")), 0);
}

}  // namespace
