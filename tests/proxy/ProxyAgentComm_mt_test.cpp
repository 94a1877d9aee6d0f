// The client worker with its domain threads, against agents in the test process over real TLS:
// what the agents get, which agent each domain status names, a silent agent within the budget, a
// worker stopped while an agent is silent, a client that never reads its answer, and the cache
// purge of the first worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/Time/Clock.h"
#include "globals/net/SocketAccptedQueue.h"
#include "proxy/ProxyAgentComm.h"
#include "tests/proxy/ProxyWorkerFixture.h"
#include "tests/support/net/NonReadingClient.h"

namespace {

using proxytest::contains;
using velktest::FakeAgent;
using Mode = velktest::FakeAgent::Mode;
using proxytest::logonRequest;
using proxytest::ProxyWorkerTest;
using proxytest::Reply;

using Clock = std::chrono::steady_clock;

std::string narrow(Velk::cwstring text) { return text.c_str(); }

TEST_F(ProxyWorkerTest, AgentsGetTheRequestAsTheProxyForwardsItAndEachDomainAnswers) {
  FakeAgent one(Mode::Answer, RESULT_OK | RESULT_CREATED),
      two(Mode::Answer, RESULT_OK | RESULT_PASSWORD_CHANGED);
  ASSERT_NO_FATAL_FAILURE(start("", domain("dom1", "*", "", {one.port()}) +
                                        domain("dom2", "staff", "", {two.port()}) +
                                        domain("dom3", "*", "Staff", {one.port()})));

  SyncUserRequest request = logonRequest();
  request.groups = {"Staff"};
  Velk::DynToken::DynToken token = proxytest::withNewPassword(request, "New-Secret-2");
  SyncUserTokenIDs s;
  UserTokenIDs u;

  Reply reply = exchange(token);
  ASSERT_TRUE(reply.answered) << reply.why;
  EXPECT_EQ(PSTATUS_OK, reply.pStatus());
  auto domains = reply.domains();
  ASSERT_EQ(2u, domains.size());  // dom3 denies Staff: left out of the answer
  EXPECT_EQ("dom1", domains[0].domain);
  EXPECT_EQ("127.0.0.1", domains[0].agentName);
  EXPECT_EQ(RESULT_OK | RESULT_CREATED, domains[0].aStatus);
  EXPECT_EQ("dom2", domains[1].domain);
  EXPECT_EQ(RESULT_OK | RESULT_PASSWORD_CHANGED, domains[1].aStatus);
  EXPECT_TRUE(contains(trace(), "Sync to domain 'dom3' not allowed by policy!"));

  // A logon client's request reaches the agents as the proxy's, with the new password as password.
  for (FakeAgent* agent : {&one, &two}) {
    ASSERT_EQ(1, agent->requests());
    Velk::DynToken::DynToken received = proxytest::lastRequest(*agent);
    EXPECT_EQ((CUINT4)Velk::DynToken::CLIENT_PROXY, received.getUINT4(s.clientType, 1));
    Velk::DynToken::DynToken sent = received.getDynToken(s.userData);
    EXPECT_EQ("New-Secret-2", narrow(sent.getWString(u.password, 1)));
    EXPECT_EQ("", narrow(sent.getWString(u.newPassword, 1)));
  }

  // The replicator's requests keep their client type.
  SyncUserRequest replicator = logonRequest("bob");
  replicator.clientType = 5;
  replicator.groups = {"Staff"};
  ASSERT_TRUE(exchange(replicator).answered);
  ASSERT_EQ(2, one.requests());
  EXPECT_EQ((CUINT4)Velk::DynToken::CLIENT_REPLICATOR, proxytest::lastRequest(one).getUINT4(s.clientType, 1));
}

TEST_F(ProxyWorkerTest, EachDomainStatusNamesTheAgentThatServedThatRequest) {
  // Two agents of equal priority: fresh users rotate, a user served before goes back to its agent
  // (user cache) while the domain's last choice points at the other one.
  FakeAgent first(Mode::Answer, RESULT_OK | RESULT_CREATED), second(Mode::Answer, RESULT_OK | RESULT_CREATED);
  std::string twoAgents =
      "[SP_DOMAIN]\ndomainName=dom\nSyncPolicyAllow=*\n"
      "Server1.Name=127.0.0.1\nServer1.Port=" +
      std::to_string(first.port()) +
      "\nServer1.Priority=1\n"
      "Server2.Name=localhost\nServer2.Port=" +
      std::to_string(second.port()) + "\nServer2.Priority=1\n";
  ASSERT_NO_FATAL_FAILURE(start("", twoAgents));
  ASSERT_STREQ("127.0.0.1", data_.domains->domain[0].agents[1].address) << "localhost must resolve";

  struct Step {
    const char* user;
    const char* agentName;
    FakeAgent* agent;
  } steps[] = {
      {"alice", "127.0.0.1", &first},
      {"bob", "localhost", &second},
      {"alice", "127.0.0.1", &first},
  };
  int firstCount = 0, secondCount = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.user);
    Reply reply = exchange(logonRequest(step.user));
    ASSERT_TRUE(reply.answered) << reply.why;
    auto domains = reply.domains();
    ASSERT_EQ(1u, domains.size());
    EXPECT_EQ(step.agentName, domains[0].agentName);
    (step.agent == &first ? firstCount : secondCount)++;
    EXPECT_EQ(firstCount, first.requests());
    EXPECT_EQ(secondCount, second.requests());
  }
}

TEST_F(ProxyWorkerTest, AStallingAgentHoldsTheRequestNoLongerThanItsBudget) {
  FakeAgent stalling(Mode::Silent), quick(Mode::Answer, RESULT_OK | RESULT_CREATED);
  ASSERT_NO_FATAL_FAILURE(
      start("", domain("slow", "stallers", "", {stalling.port()}) + domain("fast", "*", "", {quick.port()})));
  SyncUserRequest request = logonRequest();
  request.groups = {"Stallers"};
  request.timeBudgetMs = 2000;
  const auto began = Clock::now();
  Reply reply = exchange(request);
  const auto took = Clock::now() - began;
  // The budget ran out while one domain waited: the client gets no answer, within the budget and
  // a step, while the other domain's agent has had the request.
  EXPECT_FALSE(reply.answered);
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_EQ(1, quick.requests()) << trace();
  EXPECT_TRUE(contains(trace(), "ERROR timeout: Response TOKEN NOT sent to client: test-client")) << trace();

  // The worker goes on with the next request at once.
  SyncUserRequest next = logonRequest("bob");
  next.groups = {"Others"};
  Reply served = exchange(next);
  ASSERT_TRUE(served.answered) << served.why;
  EXPECT_EQ(PSTATUS_OK, served.pStatus());
  EXPECT_EQ(0u, worker_->leftBehindCount());
}

TEST_F(ProxyWorkerTest, AWorkerStoppedWhileAnAgentStallsFinishesItsRequestAndLeavesNothingRunning) {
  FakeAgent stalling(Mode::Silent);
  ASSERT_NO_FATAL_FAILURE(start("", domain("dom", "*", "", {stalling.port()})));
  SocketAccptedQueue queue;
  worker_.reset();
  config_->firstWorker = 1;
  worker_ =
      std::make_unique<ProxyAgentComm>(&queue, log_.get(), config_.get(), data_.domains, &cache_, CAT_LOGIC1);
  config_->firstWorker = 0;
  worker_->run();

  velktest::TlsServer server("proxy");
  Reply reply;
  SyncUserRequest request = logonRequest();
  request.timeBudgetMs = 1500;
  std::thread client(
      [&] { reply = proxytest::clientExchange(server.port(), buildSyncUserRequest(request), "client"); });
  auto socket = server.acceptOne(5000);
  ASSERT_NE(nullptr, socket);
  Velk::Net::Socket* raw = socket.release();
  queue.push(&raw);
  for (int i = 0; i < 500 && stalling.requests() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(1, stalling.requests());

  // The stop is seen between connections: the request in hand is finished first (its budget runs
  // out while the agent says nothing, so the client gets no answer), its domain thread has ended
  // when the worker has, and nothing the thread used is gone before.
  const auto began = Clock::now();
  worker_->setTerminate();
  worker_.reset();
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(3000));
  client.join();
  EXPECT_FALSE(reply.answered);
  const std::string t = trace();
  EXPECT_TRUE(contains(t, "ERROR timeout: Response TOKEN NOT sent to client: test-client")) << t;
  EXPECT_TRUE(contains(t, "Thread terminated successfully by request.")) << t;
}

// An agent that answers only once the test lets it, after it has read the request.
class HeldAgent {
 public:
  HeldAgent() : server_("agent"), thread_([this] { run(); }) {}
  ~HeldAgent() {
    release();
    thread_.join();
  }
  CUINT4 port() const { return server_.port(); }
  bool hasRequest() const { return received_.load(); }
  void release() { released_ = true; }

 private:
  void run() {
    auto s = server_.acceptOne(10000);
    if (!s) return;
    try {
      s->postAccept(5000);
      SyncUserTokenIDs request;
      request.recv(s.get(), 5000);
      received_ = true;
      for (int i = 0; i < 1000 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      DomainStatusTokenIDs ids;
      Velk::DynToken::DynToken status(TOKEN_DOMAIN_STATUS);
      status.setUINT4(ids.AStatus, RESULT_OK);
      SyncUserTokenIDs a;
      Velk::DynToken::DynToken answer(TOKEN_SYNCUSER);
      answer.setDynToken(a.domainStatus, status);
      answer.send(s.get(), 5000);
    } catch (const Velk::Exception&) {
    }
    s->close();
  }

  velktest::TlsServer server_;
  std::atomic<bool> received_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST_F(ProxyWorkerTest, ADomainThreadStillAtWorkAfterTheWaitIsLeftBehindWithItsOwnRequest) {
  // The clock jumps past the budget and its grace while one agent is silent; the other agent's
  // answer then ends the wait with the silent domain's thread still receiving (until the real end
  // of the budget). The worker must leave it behind and serve the next request on its own data.
  FakeAgent silent(Mode::Silent), next(Mode::Answer, RESULT_OK | RESULT_CREATED);
  HeldAgent held;
  ASSERT_NO_FATAL_FAILURE(start("", domain("slow", "stallers", "", {silent.port()}) +
                                        domain("held", "stallers", "", {held.port()}) +
                                        domain("next", "others", "", {next.port()})));
  SyncUserRequest request = logonRequest();
  request.groups = {"Stallers"};
  request.timeBudgetMs = 3000;
  velktest::TlsServer server("proxy");
  Reply reply;
  std::thread client(
      [&] { reply = proxytest::clientExchange(server.port(), buildSyncUserRequest(request), "client"); });
  auto socket = server.acceptOne(5000);
  ASSERT_NE(nullptr, socket);
  std::thread serving([&] { worker_->ServeConnection(socket.release(), log_dispatcher_->dispatcher); });
  for (int i = 0; i < 500 && (silent.requests() == 0 || !held.hasRequest()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(1, silent.requests());
  ASSERT_TRUE(held.hasRequest());
  Velk::Time::advanceMonotonicMs(request.timeBudgetMs + ProxyAgentComm::WAIT_GRACE_MS + 1000);
  held.release();
  serving.join();
  client.join();
  EXPECT_FALSE(reply.answered);  // the budget is spent by then: no answer at all
  EXPECT_TRUE(contains(
      trace(), "E_SYNC_USER because of thread termination problem: client test-client Threads living: 1"))
      << trace();
  EXPECT_EQ(1u, worker_->leftBehindCount());

  // The next request is served while the left-behind thread still works on its own copy.
  SyncUserRequest other = logonRequest("bob");
  other.groups = {"Others"};
  Reply served = exchange(other);
  ASSERT_TRUE(served.answered) << served.why;
  EXPECT_EQ(PSTATUS_OK, served.pStatus());
  ASSERT_EQ(1u, served.domains().size());
  EXPECT_EQ(RESULT_OK | RESULT_CREATED, served.domains()[0].aStatus);
  // Destroying the worker waits for the left-behind thread before anything it uses goes.
  worker_.reset();
}

TEST_F(ProxyWorkerTest, AClientThatNeverReadsItsAnswerHoldsTheWorkerNoLongerThanRcvTimeout) {
  // No domain admits the user: the answer is the proxy status and the user data sent back, several
  // MB that a client with a small window and no reads never takes. Its budget is 0xFFFFFFFF ms;
  // the write still ends after rcvTimeout. The same rcvTimeout bounds the handshake and the reading
  // of the request, which under a sanitizer on a busy machine takes up to about 3 s for these 8 MB:
  // 5 s leaves that room.
  const int rcvTimeoutS = 5;
  ASSERT_NO_FATAL_FAILURE(start("rcvTimeout=" + std::to_string(rcvTimeoutS) + "\n",
                                "[SP_DOMAIN]\ndomainName=closed\nSyncPolicyAllow=\n"));
  const Velk::DynToken::DynToken request = velktest::largeAnswerRequest(logonRequest(), 8u << 20);
  velktest::TlsServer server("proxy");
  std::unique_ptr<velktest::NonReadingClient> client;
  std::thread connecting(
      [&] { client = std::make_unique<velktest::NonReadingClient>("127.0.0.1", server.port(), request); });
  auto socket = server.acceptOne(5000);
  std::promise<void> served;
  std::future<void> done = served.get_future();
  const auto began = Clock::now();
  std::thread serving([&] {
    if (socket) worker_->ServeConnection(socket.release(), log_dispatcher_->dispatcher);
    served.set_value();
  });
  connecting.join();
  // The answer is ready once the proxy has read the request and built it; how long that takes is
  // the machine's business (the wait gives up after a minute, or when the worker ends without it).
  // Its write then must end within rcvTimeout: the bound adds 5 s for serialising several MB under a
  // sanitizer on a busy machine. Without its limit the write would wait out the whole budget; a
  // worker still writing after the bound is freed by dropping the client.
  const char kAnswerReady[] = "RETURNLOGONDATA added by request";
  const auto readyBy = Clock::now() + std::chrono::minutes(1);
  while (!contains(trace(), kAnswerReady) && Clock::now() < readyBy &&
         done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  const bool ended = done.wait_for(std::chrono::seconds(rcvTimeoutS + 5)) == std::future_status::ready;
  const auto took = Clock::now() - began;
  client->close();
  serving.join();
  ASSERT_TRUE(client->sent()) << client->why();
  ASSERT_TRUE(ended) << "the worker still wrote the answer " << rcvTimeoutS + 5 << " s after it was ready";
  EXPECT_GE(took, std::chrono::milliseconds(rcvTimeoutS * 1000 - 100));
  const std::string t = trace();
  EXPECT_TRUE(contains(t, kAnswerReady)) << t;
  EXPECT_TRUE(contains(t, "Exception occured. Proxy response not sent to client: test-client socket:")) << t;
  EXPECT_TRUE(contains(t, "Socket timeout for Client: test-client (Socket:")) << t;
  EXPECT_FALSE(contains(t, "Proxy response sent to client")) << t;

  // The worker serves the next client at once.
  Reply next = exchange(logonRequest("bob"));
  ASSERT_TRUE(next.answered) << next.why;
  EXPECT_EQ(PSTATUS_OK, next.pStatus());
}

TEST_F(ProxyWorkerTest, TheFirstWorkerPurgesTheUserCacheEveryThirtySeconds) {
  ASSERT_NO_FATAL_FAILURE(start("", "[SP_DOMAIN]\ndomainName=closed\nSyncPolicyAllow=\n"));
  cache_.init(0);  // every user expires at once
  ASSERT_TRUE(exchange(proxytest::logonRequest()).answered);
  ASSERT_EQ(1u, cache_.count());

  SocketAccptedQueue queue;
  ProxyAgentComm other(&queue, log_.get(), config_.get(), data_.domains, &cache_, CAT_LOGIC2);
  worker_.reset();
  config_->firstWorker = 1;
  worker_ =
      std::make_unique<ProxyAgentComm>(&queue, log_.get(), config_.get(), data_.domains, &cache_, CAT_LOGIC1);
  config_->firstWorker = 0;
  EXPECT_FALSE(other.isCacheMaster());
  other.run();
  worker_->run();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, cache_.count()) << "purged before its time";
  Velk::Time::advanceMonotonicMs(ProxyAgentComm::PURGE_INTERVAL_MS);
  for (int i = 0; i < 300 && cache_.count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0u, cache_.count());
  worker_.reset();
  other.setTerminate();
  other.join();
  EXPECT_TRUE(contains(trace(), "Expired users removed successfully from cache"));
}

}  // namespace
