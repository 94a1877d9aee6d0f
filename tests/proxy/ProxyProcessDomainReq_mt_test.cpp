// Domain threads of several requests at once against one domain whose two equal agents are one
// down and one up: every request must reach the healthy agent. A walk that followed the domain-wide
// counter (which the other requests move meanwhile) could lead a request back to the agent that
// just failed and leave it without any agent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "proxy/ProxyProcessDomainReq.h"
#include "tests/support/net/FakeAgent.h"
#include "tests/support/net/ProxyDomain.h"

using velktest::FakeAgent;
using velktest::ProxyDomain;

namespace {

TEST(ProxyProcessDomainReqThreads, ParallelRequestsAllReachTheHealthyAgent) {
  constexpr int REQUESTS = 4;
  constexpr int ROUNDS = 25;
  ProxyDomain proxy;
  // Marks pass at once, so that every round meets the failed agent again.
  proxy.config().core.SaProcessTimeout = 0;
  FakeAgent down(FakeAgent::Mode::Drop), up;
  proxy.addAgent("agentA", down.port(), 1);
  proxy.addAgent("agentB", up.port(), 1);

  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::shared_ptr<DomainRequestContext>> contexts;
    std::vector<std::unique_ptr<ProxyProcessDomainReq>> threads;
    for (int i = 0; i < REQUESTS; i++) {
      const std::string user = "user" + std::to_string(i);
      contexts.push_back(std::make_shared<DomainRequestContext>(
          ProxyDomain::requestFor(user, 5000), Velk::cwstring(user.c_str()), Velk::cwstring("client1"),
          DomainRequestContext::deadlineIn(5000)));
      threads.push_back(std::make_unique<ProxyProcessDomainReq>(proxy.log(), proxy.config(), &proxy.cache(),
                                                                0, CAT_LOGIC1 << i, contexts.back()));
    }
    for (auto& t : threads) t->run();
    for (int i = 0; i < REQUESTS; i++) {
      ASSERT_EQ(0, contexts[i]->waitFinished(contexts[i]->deadlineMs() + 5000));
      EXPECT_EQ((int32_t)RESULT_OK, contexts[i]->status(0));
      EXPECT_EQ(2u, contexts[i]->agentPosition(0));
    }
  }
  EXPECT_EQ(REQUESTS * ROUNDS, up.requests());
}

// The worker stops waiting and drops its request while the thread still works: the thread goes on
// with its own copy of everything and ends by its deadline.
TEST(ProxyProcessDomainReqThreads, ALateThreadOutlivesItsWorkersWait) {
  ProxyDomain proxy;
  FakeAgent silent(FakeAgent::Mode::Silent);
  proxy.addAgent("agentA", silent.port(), 1);
  auto context = std::make_shared<DomainRequestContext>(ProxyDomain::requestFor("alice", 300),
                                                        Velk::cwstring("alice"), Velk::cwstring("client1"),
                                                        DomainRequestContext::deadlineIn(300));
  std::weak_ptr<DomainRequestContext> watch = context;
  auto thread = std::make_unique<ProxyProcessDomainReq>(proxy.log(), proxy.config(), &proxy.cache(), 0,
                                                        CAT_LOGIC1, context);
  thread->run();
  EXPECT_EQ(1, context->waitFinished(DomainRequestContext::deadlineIn(20))) << "still waiting for its answer";
  context.reset();
  EXPECT_FALSE(watch.expired()) << "the thread keeps its request alive";
  thread.reset();  // waits for the thread, which ends by its deadline
  EXPECT_TRUE(watch.expired());
}

}  // namespace
