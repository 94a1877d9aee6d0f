// The real velktvp with agents that fail it in time: one that takes the request and never answers,
// one that never completes the TLS handshake, and one that never starts it until told to answer. Beside them
// the real velktva_sys on agent1 serves domain alpha. Such agents cannot be made from a real one on demand,
// so the test plays them on loopback (FakeAgent with the agent's certificate, and a TCP listener that never
// speaks).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/Accounts.h"
#include "tests/support/net/FakeAgent.h"
#include "tests/support/net/ProxyChain.h"
#include "tests/support/net/TestPki.h"

namespace {

using Clock = std::chrono::steady_clock;
using velktest::ProxyChain;
using velktest::ProxyReply;

const CUINT4 kCreated = RESULT_CREATED | RESULT_PASSWORD_CHANGED | RESULT_OK;

// Whether the agent has read n requests, waiting up to ms.
bool waitForRequests(const velktest::FakeAgent& agent, int n, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (agent.requests() < n && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return agent.requests() >= n;
}

class Stalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      stalling_ = std::make_unique<velktest::FakeAgent>(velktest::FakeAgent::Mode::Silent);
      mute_ = std::make_unique<velktest::SilentTcpServer>();
      chain_ = std::make_unique<ProxyChain>(false);
      chain_->addAgent("agent1", "alpha");
      chain_->addDomain("stall", {{"127.0.0.1", stalling_->port(), 1}});
      chain_->setPolicy("stall", "stallers", "");
      chain_->addDomain("mute", {{"127.0.0.1", mute_->port(), 1}});
      chain_->setPolicy("mute", "muters", "");
      holding_ = std::make_unique<velktest::FakeAgent>(velktest::FakeAgent::Mode::Mute);
      spare_ = std::make_unique<velktest::FakeAgent>();
      chain_->addDomain("hold", {{"127.0.0.1", holding_->port(), 1}, {"127.0.0.1", spare_->port(), 5}});
      chain_->setPolicy("hold", "holders", "");
      chain_->proxyDir().set("SP_CORE", "ConnectTimeout", "1");
      chain_->start();
    } catch (const std::exception& e) {
      startError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    chain_.reset();
    mute_.reset();
    stalling_.reset();
    spare_.reset();
    holding_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(startError_.empty()) << startError_;
    if (chain_->proxyProcess() == nullptr) {
      ASSERT_NO_THROW(chain_->startProxy());
    }
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "%s\n", chain_->traces().c_str());
  }

  // Whether agent1 has the account, waiting up to 5 s for an agent that may still be at work.
  static bool onAgent1(const std::string& user) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      if (velktest::readAccount(user, chain_->agent("agent1").host.path("/etc")).exists) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static std::unique_ptr<velktest::FakeAgent> stalling_;
  static std::unique_ptr<velktest::SilentTcpServer> mute_;
  static std::unique_ptr<velktest::FakeAgent> holding_;
  static std::unique_ptr<velktest::FakeAgent> spare_;
  static std::unique_ptr<ProxyChain> chain_;
  static std::string startError_;
};

std::unique_ptr<velktest::FakeAgent> Stalls::stalling_;
std::unique_ptr<velktest::SilentTcpServer> Stalls::mute_;
std::unique_ptr<velktest::FakeAgent> Stalls::holding_;
std::unique_ptr<velktest::FakeAgent> Stalls::spare_;
std::unique_ptr<ProxyChain> Stalls::chain_;
std::string Stalls::startError_;

// The stalled domain holds the request only as long as its budget: the client then gets no answer
// at all, alpha's account is made all the same, and every worker serves the next requests.
TEST_F(Stalls, AnAgentThatNeverAnswersHoldsTheRequestNoLongerThanItsBudget) {
  int before = stalling_->requests();
  auto started = Clock::now();
  ProxyReply r = chain_->syncUser("stally", "Stall-pw-1",
                                  {"--group", "stallers", "--budget", "2000", "--wait", "15000"});
  auto took = Clock::now() - started;
  EXPECT_EQ(3, r.run.status) << r.describe();
  EXPECT_FALSE(r.answered);
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << r.describe();
  EXPECT_LT(took, std::chrono::milliseconds(6000)) << r.describe();
  EXPECT_EQ(before + 1, stalling_->requests());
  EXPECT_TRUE(onAgent1("stally"));
  EXPECT_TRUE(
      chain_->proxyDir().waitForTrace("ERROR timeout: Response TOKEN NOT sent to client: chain test", 3000));

  // Four requests at once need all four workers.
  std::vector<std::future<ProxyReply>> next;
  for (int i = 0; i < 4; ++i) {
    next.push_back(std::async(std::launch::async, [i] {
      return chain_->syncUser("after" + std::to_string(i), "After-pw-1", {"--budget", "8000"});
    }));
  }
  for (int i = 0; i < 4; ++i) {
    ProxyReply a = next[i].get();
    EXPECT_EQ(PSTATUS_OK, a.pStatus) << a.describe();
    ASSERT_EQ(1u, a.domains.size()) << a.describe();
    EXPECT_EQ(kCreated, a.domains[0].aStatus) << a.describe();
  }
}

TEST_F(Stalls, AnAgentThatNeverCompletesTheHandshakeIsNoAgentAfterConnectTimeout) {
  auto started = Clock::now();
  ProxyReply r = chain_->syncUser("muffy", "Mute-pw-1", {"--group", "muters", "--budget", "8000"});
  auto took = Clock::now() - started;
  ASSERT_TRUE(r.answered) << r.describe();
  EXPECT_EQ(PSTATUS_OK, r.pStatus);
  ASSERT_NE(nullptr, r.domain("mute")) << r.describe();
  EXPECT_EQ(RESULT_NO_AGENT, r.domain("mute")->aStatus) << r.describe();
  EXPECT_EQ("", r.domain("mute")->agent);
  ASSERT_NE(nullptr, r.domain("alpha")) << r.describe();
  EXPECT_EQ(kCreated, r.domain("alpha")->aStatus) << r.describe();
  // ConnectTimeout is 1 s; the budget of 8 s is not waited out.
  EXPECT_LT(took, std::chrono::milliseconds(4000)) << r.describe();
}

// A request whose budget ends while the proxy still waits for an agent's handshake (ConnectTimeout,
// 1 s, is longer than the request has) says nothing about that agent: once it answers again, the
// next request is served by it, not by the worse-priority agent beside it.
TEST_F(Stalls, ARequestsOwnShortBudgetLeavesTheAgentUnmarked) {
  holding_->set(velktest::FakeAgent::Mode::Mute);
  size_t from = chain_->proxyDir().trace().size();
  ProxyReply cut = chain_->syncUser("holdy", "Hold-pw-1", {"--group", "holders", "--budget", "300"});
  EXPECT_FALSE(cut.answered) << cut.describe();
  ASSERT_TRUE(
      chain_->proxyDir().waitForTrace("Connect problem (Error:196609) (127.0.0.1 DOMAIN: hold)", 3000, from))
      << "the request must have reached the agent with its budget nearly spent";

  holding_->set(velktest::FakeAgent::Mode::Answer);
  ProxyReply r = chain_->syncUser("holdy", "Hold-pw-1", {"--group", "holders", "--budget", "8000"});
  ASSERT_TRUE(r.answered) << r.describe();
  ASSERT_NE(nullptr, r.domain("hold")) << r.describe();
  EXPECT_EQ(RESULT_OK, r.domain("hold")->aStatus) << r.describe();
  EXPECT_EQ(1, holding_->requests());
  EXPECT_EQ(0, spare_->requests());
  EXPECT_EQ(std::string::npos, chain_->proxyDir().trace().find("Skipping SyncAgent", from));
}

// SIGINT while a domain thread waits on a stalled agent: the proxy stops in order (and, in the
// sanitizer build, without touching freed memory, which would end it with another status).
TEST_F(Stalls, StopWhileAnAgentStallsIsClean) {
  int before = stalling_->requests();
  auto pending = std::async(std::launch::async, [] {
    return chain_->syncUser("stopsy", "Stop-pw-1",
                            {"--group", "stallers", "--budget", "3000", "--wait", "20000"});
  });
  ASSERT_TRUE(waitForRequests(*stalling_, before + 1, 10000));
  EXPECT_EQ(0, chain_->stopProxy());
  EXPECT_EQ(3, pending.get().run.status);
  std::string trace = chain_->proxyDir().trace();
  EXPECT_NE(std::string::npos, trace.find("Terminating VelkTVP success")) << trace;
}

}  // namespace
