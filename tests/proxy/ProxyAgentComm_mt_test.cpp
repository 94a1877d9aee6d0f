// The client worker with its domain threads, against agents in the test process over real TLS:
// what the agents get, which agent each domain status names, a stalling agent within the budget,
// and a worker stopped while an agent stalls.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/DynTokenHelper.h"
#include "globals/net/SocketAccptedQueue.h"
#include "proxy/ProxyAgentComm.h"
#include "tests/proxy/ProxyWorkerFixture.h"

namespace {

using proxytest::contains;
using proxytest::FakeAgent;
using proxytest::logonRequest;
using proxytest::ProxyWorkerTest;
using proxytest::Reply;

using Clock = std::chrono::steady_clock;

std::string narrow(Velk::cwstring text) { return text.c_str(); }

TEST_F(ProxyWorkerTest, AgentsGetTheRequestAsTheProxyForwardsItAndEachDomainAnswers) {
  FakeAgent one("agent-one"), two("agent-two", RESULT_OK | RESULT_PASSWORD_CHANGED);
  ASSERT_NO_FATAL_FAILURE(start("", domain("dom1", "*", "", {one.port()}) +
                                        domain("dom2", "staff", "", {two.port()}) +
                                        domain("dom3", "*", "Staff", {one.port()})));

  SyncUserRequest request = logonRequest();
  request.groups = {"Staff"};
  Velk::DynToken::DynToken token = buildSyncUserRequest(request);
  SyncUserTokenIDs s;
  UserTokenIDs u;
  Velk::DynToken::DynToken user = token.getDynToken(s.userData);
  user.setWString(u.newPassword, Velk::cwstring("New-Secret-2"));
  token.setDynToken(s.userData, user);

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
    auto received = agent->received();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ((CUINT4)Velk::DynToken::CLIENT_PROXY, received[0].getUINT4(s.clientType, 1));
    Velk::DynToken::DynToken sent = received[0].getDynToken(s.userData);
    EXPECT_EQ("New-Secret-2", narrow(sent.getWString(u.password, 1)));
    EXPECT_EQ("", narrow(sent.getWString(u.newPassword, 1)));
  }

  // The replicator's requests keep their client type.
  SyncUserRequest replicator = logonRequest("bob");
  replicator.clientType = 5;
  replicator.groups = {"Staff"};
  ASSERT_TRUE(exchange(replicator).answered);
  auto received = one.received();
  ASSERT_EQ(2u, received.size());
  EXPECT_EQ((CUINT4)Velk::DynToken::CLIENT_REPLICATOR, received[1].getUINT4(s.clientType, 1));
}

TEST_F(ProxyWorkerTest, EachDomainStatusNamesTheAgentThatServedThatRequest) {
  // Two agents of equal priority: fresh users rotate, a user served before goes back to its agent
  // (user cache) while the domain's last choice points at the other one.
  FakeAgent first("first"), second("second");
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
  size_t firstCount = 0, secondCount = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.user);
    Reply reply = exchange(logonRequest(step.user));
    ASSERT_TRUE(reply.answered) << reply.why;
    auto domains = reply.domains();
    ASSERT_EQ(1u, domains.size());
    EXPECT_EQ(step.agentName, domains[0].agentName);
    (step.agent == &first ? firstCount : secondCount)++;
    EXPECT_EQ(firstCount, first.received().size());
    EXPECT_EQ(secondCount, second.received().size());
  }
}

TEST_F(ProxyWorkerTest, AStallingAgentHoldsTheRequestNoLongerThanItsBudget) {
  FakeAgent stalling("stalling", RESULT_OK | RESULT_CREATED, 6000), quick("quick");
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
  EXPECT_EQ(1u, quick.received().size()) << trace();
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
  FakeAgent stalling("stalling", RESULT_OK | RESULT_CREATED, 800);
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
  std::thread client([&] {
    reply = proxytest::clientExchange(server.port(), buildSyncUserRequest(logonRequest()), "client");
  });
  auto socket = server.acceptOne(5000);
  ASSERT_NE(nullptr, socket);
  Velk::Net::Socket* raw = socket.release();
  queue.push(&raw);
  for (int i = 0; i < 500 && stalling.received().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(1u, stalling.received().size());

  // The stop is seen between connections: the request in hand is answered first.
  worker_->setTerminate();
  worker_.reset();
  client.join();
  ASSERT_TRUE(reply.answered) << reply.why;
  EXPECT_EQ(PSTATUS_OK, reply.pStatus());
  EXPECT_TRUE(contains(trace(), "Thread terminated successfully by request."));
}

}  // namespace
