// The domain thread against agents in this process over real TLS on loopback: which agent each
// request reaches, what a failure of each kind leads to, the answer rules and the user cache, the
// PROCESS_TIMEOUT marks, and the bounds on time.
#include "proxy/ProxyProcessDomainReq.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/SettableClock.h"
#include "tests/support/net/FakeAgent.h"
#include "tests/support/net/ProxyDomain.h"

using velktest::FakeAgent;
using velktest::ProxyDomain;
using Mode = velktest::FakeAgent::Mode;

namespace {

constexpr CUINT4 OK = RESULT_OK;
constexpr CUINT4 CREATED = RESULT_CREATED;

// Which of the agents got a request since the last call: 1-based, 0 for none, -1 for several.
class Served {
 public:
  explicit Served(std::vector<const FakeAgent*> agents)
      : agents_(std::move(agents)), seen_(agents_.size(), 0) {}
  int next() {
    int which = 0;
    for (size_t i = 0; i < agents_.size(); i++) {
      const int now = agents_[i]->requests();
      if (now != seen_[i]) which = which == 0 ? (int)i + 1 : -1;
      seen_[i] = now;
    }
    return which;
  }

 private:
  std::vector<const FakeAgent*> agents_;
  std::vector<int> seen_;
};

// A request larger than the loopback buffers, so that its send must wait for the agent to read.
Velk::DynToken::DynToken largeRequest(const std::string& user, CUINT4 budgetMs) {
  Velk::DynToken::DynToken request = ProxyDomain::requestFor(user, budgetMs);
  SyncUserTokenIDs s;
  UserTokenIDs u;
  Velk::DynToken::DynToken userData = request.getDynToken(s.userData);
  Velk::ByteBuffer big;
  big.extend(15 * 1024 * 1024);
  userData.setByteBuffer(u.clientCertificate, big);
  request.setDynToken(s.userData, userData);
  return request;
}

TEST(ProxyProcessDomainReq, FreshRequestsRotateOverTheAgentsOfTheBestPriority) {
  struct Case {
    const char* what;
    CUINT4 priorityA, priorityB;
    std::vector<int> served;
  } cases[] = {
      {"equal priorities alternate", 1, 1, {1, 2, 1, 2}},
      {"the better priority takes every request", 1, 5, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyDomain proxy;
    FakeAgent a, b;
    proxy.addAgent("agentA", a.port(), c.priorityA);
    proxy.addAgent("agentB", b.port(), c.priorityB);
    Served served({&a, &b});
    std::vector<int> got;
    for (size_t i = 0; i < c.served.size(); i++) {
      ProxyDomain::Result r = proxy.forward("user" + std::to_string(i));
      EXPECT_EQ((int32_t)OK, r.status);
      got.push_back(served.next());
      EXPECT_EQ((CUINT4)got.back(), r.agent) << "the thread names the agent it used";
    }
    EXPECT_EQ(c.served, got);
  }
}

TEST(ProxyProcessDomainReq, AForwardedRequestIsTracedAndArrivesUnchanged) {
  ProxyDomain proxy;
  FakeAgent a;
  proxy.addAgent("agentA", a.port(), 1);
  const Velk::DynToken::DynToken request = ProxyDomain::requestFor("alice", 3000);
  ProxyDomain::Result r = proxy.forward(request, "alice", 3000);
  EXPECT_EQ((int32_t)OK, r.status);
  EXPECT_TRUE(a.lastRequest() == request.serialize()) << "the agent gets the worker's request byte for byte";
  const std::string port = std::to_string(a.port());
  EXPECT_EQ(1, proxy.traced("Agent (agentA:" + port + "[1]) communication starting (DOMAIN: DOM1)\n"));
  EXPECT_EQ(1, proxy.traced("SYNCUSER TOKEN successfully sent to agentA (DOMAIN: DOM1)\n"));
  EXPECT_EQ(1, proxy.traced("Proxy sync success for DOMAIN: DOM1\n"));
  // The domain's trace category: the worker's, with the domain's number above it.
  EXPECT_EQ(3, proxy.traced(" LOGIC1_1 ")) << proxy.trace();
}

// A failed agent of two: the request walks on to the other, which answers, and the failed one
// carries the mark.
TEST(ProxyProcessDomainReq, EveryKindOfAgentFailureWalksOnAndMarksTheAgent) {
  velktest::SilentTcpServer silent;  // takes the TCP connection, never a handshake
  const CUINT4 closed = velktest::closedPort();
  struct Case {
    const char* what;
    Mode mode;
    const char* identity;
    bool listening;  // false: the agent's port is closed (or silent TCP, see below)
    bool silentTcp;
    const char* line;  // a trace line the failure writes
  } cases[] = {
      {"closed port", Mode::Answer, "agent", false, false, "Connect problem (Error:"},
      {"no TLS handshake", Mode::Answer, "agent", false, true, "Connect problem (Error:"},
      {"connection dropped before the handshake", Mode::Drop, "agent", true, false,
       "Connect problem (Error:"},
      {"answer with another message id", Mode::WrongId, "agent", true, false,
       "Illegal MESSAGE ID (4) received from agentA (DOMAIN: DOM1)\n"},
      // The proxy's own certificate lacks the agent's purpose: refused, although the trust word
      // asks for no purpose check.
      {"certificate without the agent purpose", Mode::Answer, "proxy", true, false, "SYNCUSER TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyDomain proxy;
    proxy.config().core.core.trustOptionsServer = 0;
    FakeAgent a(c.mode, OK, c.identity), b;
    proxy.addAgent("agentA", c.listening ? a.port() : c.silentTcp ? silent.port() : closed, 1);
    proxy.addAgent("agentB", b.port(), 5);
    ProxyDomain::Result r = proxy.forward("alice");
    EXPECT_EQ((int32_t)OK, r.status);
    EXPECT_EQ(2u, r.agent);
    EXPECT_EQ(1, b.requests());
    EXPECT_NE(0u, proxy.markOf(1)) << "the failed agent is marked";
    EXPECT_EQ(0u, proxy.markOf(2));
    if (std::string(c.identity) == "proxy")
      EXPECT_EQ(1, proxy.traced("SYNCUSER TOKEN successfully sent to")) << "only agentB got the request";
    else
      EXPECT_EQ(1, proxy.traced(c.line)) << proxy.trace();
  }
}

// An agent whose name did not resolve at start-up (no address) is never chosen: fresh requests
// rotate over the addressed agents of the best priority among them, and a request walks on over
// addressed agents only. With marks that pass at once (SaProcessTimeout 0, the default), such an
// agent would otherwise be tried in its turn again and again.
TEST(ProxyProcessDomainReq, AnAgentWithoutAddressIsNeverChosen) {
  struct Case {
    const char* what;
    std::vector<CUINT4> priorities;
    std::vector<bool> addressed;
    std::vector<int> served;  // per request: the position that served it, 0 for none
  } cases[] = {
      {"the first of two equal agents", {1, 1}, {false, true}, {2, 2, 2, 2}},
      {"a gap among the best agents leads to no worse one", {1, 1, 5}, {true, false, true}, {1, 1, 1, 1}},
      {"the best one: the next priority's agents take turns", {1, 5, 5}, {false, true, true}, {2, 3, 2, 3}},
      {"every agent", {1, 1}, {false, false}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyDomain proxy;
    proxy.config().core.SaProcessTimeout = 0;
    std::vector<std::unique_ptr<FakeAgent>> agents;
    for (size_t i = 0; i < c.priorities.size(); i++) {
      agents.push_back(std::make_unique<FakeAgent>());
      proxy.addAgent("agent" + std::to_string(i + 1), agents.back()->port(), c.priorities[i],
                     c.addressed[i] ? "127.0.0.1" : "");
    }
    std::vector<int> served;
    for (size_t i = 0; i < c.served.size(); i++) {
      ProxyDomain::Result r = proxy.forward("user" + std::to_string(i));
      EXPECT_EQ(c.served[i] == 0 ? (int32_t)RESULT_NO_AGENT : (int32_t)OK, r.status);
      served.push_back((int)r.agent);
    }
    EXPECT_EQ(c.served, served);
    for (size_t i = 0; i < agents.size(); i++) {
      if (!c.addressed[i]) {
        EXPECT_EQ(0, agents[i]->connections());
      }
    }
    EXPECT_EQ(0, proxy.traced("Connect problem")) << proxy.trace();
    EXPECT_EQ(0, proxy.traced("has no address")) << "no exception record";
  }

  SCOPED_TRACE("a user cached for an agent without address");
  ProxyDomain proxy;
  FakeAgent a, b;
  proxy.addAgent("agentA", a.port(), 1);
  proxy.addAgent("agentB", b.port(), 1, "");
  proxy.cache().insert("alice");
  ASSERT_TRUE(proxy.cache().update(0, "alice", 0, 1));
  EXPECT_EQ(1u, proxy.forward("alice").agent);
  EXPECT_EQ(0, b.connections());
  EXPECT_EQ(0, proxy.traced("Connect problem")) << proxy.trace();
}

TEST(ProxyProcessDomainReq, AMarkedAgentIsSkippedUntilTheMarkPasses) {
  velktest::SettableClock clock;
  ProxyDomain proxy;  // SaProcessTimeout 60 s
  FakeAgent a(Mode::Drop), b;
  proxy.addAgent("agentA", a.port(), 1);
  proxy.addAgent("agentB", b.port(), 5);
  Served served({&a, &b});
  const std::string skip = "Skipping SyncAgent bec. of PROCESS_TIMEOUT (agentA DOMAIN: DOM1)\n";

  EXPECT_EQ(2u, proxy.forward("u1").agent) << "failover to the worse priority";
  EXPECT_EQ(2, served.next());
  EXPECT_EQ(1, a.connections());
  a.set(Mode::Answer);  // agentA is back, but its mark still stands

  struct Step {
    int64_t advanceMs;
    int served;
    int skips;  // "Skipping" lines so far
  } steps[] = {
      {0, 2, 1},
      {59000, 2, 2},
      {1000, 1, 2},  // the mark has passed: agentA again, and its mark is cleared
      {0, 1, 2},
  };
  for (const Step& s : steps) {
    clock.advance(s.advanceMs);
    GlobalClock::refresh();
    ProxyDomain::Result r = proxy.forward("u2");
    EXPECT_EQ((int32_t)OK, r.status);
    EXPECT_EQ(s.served, served.next());
    EXPECT_EQ(s.skips, proxy.traced(skip));
  }
  EXPECT_EQ(0u, proxy.markOf(1));
  EXPECT_EQ(3, a.connections()) << "none to agentA while it was marked, one per request after";
}

TEST(ProxyProcessDomainReq, EveryAgentMarkedGivesNoAgentAfterOneSkipEach) {
  ProxyDomain proxy;
  FakeAgent a, b;
  proxy.addAgent("agentA", a.port(), 1);
  proxy.addAgent("agentB", b.port(), 1);
  proxy.domain().agents[0].processTimeoutUntil = GlobalClock::msSinceStart64() + 60000;
  proxy.domain().agents[1].processTimeoutUntil = GlobalClock::msSinceStart64() + 60000;
  EXPECT_EQ((int32_t)RESULT_NO_AGENT, proxy.forward("alice").status);
  EXPECT_EQ(1, proxy.traced("Skipping SyncAgent bec. of PROCESS_TIMEOUT (agentA DOMAIN: DOM1)"));
  EXPECT_EQ(1, proxy.traced("Skipping SyncAgent bec. of PROCESS_TIMEOUT (agentB DOMAIN: DOM1)"));
  EXPECT_EQ(0, a.connections() + b.connections());
}

TEST(ProxyProcessDomainReq, EachAgentIsTriedOnceAndNoAgentsChoosesNothing) {
  struct Case {
    const char* what;
    int agents;
  } cases[] = {{"two agents down", 2}, {"one agent down", 1}, {"no agent configured", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyDomain proxy;
    proxy.config().core.SaProcessTimeout = 0;  // no mark keeps an agent from a second try
    std::vector<std::unique_ptr<FakeAgent>> agents;
    for (int i = 0; i < c.agents; i++) {
      agents.push_back(std::make_unique<FakeAgent>(Mode::Drop));
      proxy.addAgent("agent" + std::to_string(i + 1), agents.back()->port(), 1);
    }
    ProxyDomain::Result r = proxy.forward("alice");
    EXPECT_EQ((int32_t)RESULT_NO_AGENT, r.status);
    EXPECT_EQ(0u, r.agent);
    for (auto& a : agents) EXPECT_EQ(1, a->connections());
    EXPECT_EQ(c.agents, proxy.traced("communication starting"));
  }
}

TEST(ProxyProcessDomainReq, TheAnswerDecidesTheStatusAndTheCache) {
  struct Case {
    const char* what;
    Mode mode;
    CUINT4 aStatus;
    int32_t status;
    bool cached;       // the user's next request goes to agentA again
    const char* line;  // what the answer writes
  } cases[] = {
      {"an agent's error is final", Mode::Answer, RESULT_ERROR, (int32_t)RESULT_ERROR, false,
       "Proxy sync error for DOMAIN: DOM1 AStatus = 20000\n"},
      {"success without a change", Mode::Answer, OK, (int32_t)OK, false,
       "Proxy sync success for DOMAIN: DOM1\n"},
      {"success with a change", Mode::Answer, OK | CREATED, (int32_t)(OK | CREATED), true,
       "USER CACHE (Idx: 0 User alice Domain DOM1) updated successfully!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyDomain proxy;
    FakeAgent a(c.mode, c.aStatus), b;
    proxy.addAgent("agentA", a.port(), 1);
    proxy.addAgent("agentB", b.port(), 1);
    Served served({&a, &b});
    ProxyDomain::Result r = proxy.forward("alice");
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(1u, r.agent);
    EXPECT_EQ(1, served.next()) << "no other agent is asked after an answer";
    EXPECT_EQ(1, proxy.traced(c.line)) << proxy.trace();
    EXPECT_EQ(0u, proxy.markOf(1));
    // Rotation would take agentB now; a cached agent comes first.
    proxy.forward("alice");
    EXPECT_EQ(c.cached ? 1 : 2, served.next());
  }
}

TEST(ProxyProcessDomainReq, ACachedAgentIsAskedFirstAndAFailureThereWalksOn) {
  ProxyDomain proxy;
  FakeAgent a, b(Mode::Answer, OK | CREATED);
  proxy.addAgent("agentA", a.port(), 1);
  proxy.addAgent("agentB", b.port(), 5);
  proxy.cache().insert("alice");
  ASSERT_TRUE(proxy.cache().update(0, "alice", 0, 1));  // alice's agent is agentB
  Served served({&a, &b});
  EXPECT_EQ(2u, proxy.forward("alice").agent) << "the cached agent before the better priority";
  EXPECT_EQ(2, served.next());

  b.set(Mode::Drop);
  EXPECT_EQ(1u, proxy.forward("alice").agent) << "the cached agent failed: the request walks on";
  EXPECT_EQ(1, served.next());
  EXPECT_NE(0u, proxy.markOf(2));
}

// Slow agents: each case waits out the request's budget, which is what it tests.
TEST(ProxyProcessDomainReq, TimeOutsEndByTheBudget) {
  constexpr CUINT4 budget = 400;

  {
    SCOPED_TRACE("an agent that takes the request and stays silent: status 0, nothing else tried");
    ProxyDomain proxy;
    FakeAgent a(Mode::Silent), b;
    proxy.addAgent("agentA", a.port(), 1);
    proxy.addAgent("agentB", b.port(), 1);
    ProxyDomain::Result r = proxy.forward("alice", budget);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(1u, r.agent) << "agentA has the request";
    EXPECT_EQ(0, b.connections());
    EXPECT_EQ(0u, proxy.markOf(1));
    EXPECT_LT(r.elapsedMs, 2000);
  }
  {
    SCOPED_TRACE("a single agent that stalls the send: 0x100000, then no agent left, never marked");
    // Room for making and copying the large request before the send starts to wait.
    constexpr CUINT4 sendBudget = 1500;
    ProxyDomain proxy;
    FakeAgent a(Mode::NoRead);
    proxy.addAgent("agentA", a.port(), 1);
    ProxyDomain::Result r = proxy.forward(largeRequest("alice", sendBudget), "alice", sendBudget);
    EXPECT_EQ((int32_t)RESULT_NO_AGENT, r.status);
    EXPECT_EQ(1, proxy.traced("Socket timeout for Agent: agentA (Socket:")) << proxy.trace();
    EXPECT_EQ(0u, proxy.markOf(1)) << "a domain's only agent is never marked";
    EXPECT_LT(r.elapsedMs, sendBudget + 2000);
  }
  {
    SCOPED_TRACE("connecting waits no longer than the budget, however long ConnectTimeout is");
    velktest::SilentTcpServer silent;
    ProxyDomain proxy;
    proxy.config().core.core.ConnectTimeout = 30;
    FakeAgent b;
    proxy.addAgent("agentA", silent.port(), 1);
    proxy.addAgent("agentB", b.port(), 5);
    ProxyDomain::Result r = proxy.forward("alice", budget);
    EXPECT_EQ((int32_t)RESULT_NO_AGENT, r.status);
    EXPECT_LT(r.elapsedMs, 2000);
    EXPECT_EQ(0, b.connections()) << "once the budget is used up no agent is tried";
    EXPECT_EQ(1, proxy.traced("Time budget used up, SyncAgent not tried (agentB DOMAIN: DOM1)"));
    EXPECT_EQ(0u, proxy.markOf(2)) << "an agent that was never asked is not marked";
  }
}

// An attempt that the request's own deadline ended says nothing about the agent: no mark, and the
// next request with time enough is served by it. Only a failure within the agent's own limits
// marks it. agentA fails as the case says; agentB, of a worse priority, would answer.
TEST(ProxyProcessDomainReq, OnlyAFailureWithinTheAgentsOwnLimitsMarksIt) {
  enum class Fault { Handshake, NoTcpAnswer, SendStall };
  struct Case {
    const char* what;
    Fault fault;
    CUINT4 connectTimeout;  // s
    CUINT4 budgetMs;
    bool own;          // the request's deadline ended the attempt
    const char* line;  // what the failure writes
  } cases[] = {
      {"handshake never completes, the budget ends before ConnectTimeout", Fault::Handshake, 30, 300, true,
       "Connect problem (Error:196609) (agentA DOMAIN: DOM1)\n"},
      {"connection request unanswered, the budget ends before ConnectTimeout", Fault::NoTcpAnswer, 30, 300,
       true, "Connect problem (Error:196609) (agentA DOMAIN: DOM1)\n"},
      // Room for making the large request before the send starts to wait.
      {"send stalled until the budget ends", Fault::SendStall, 1, 1500, true,
       "Socket timeout for Agent: agentA (Socket:"},
      {"handshake never completes, ConnectTimeout elapses in full", Fault::Handshake, 1, 3000, false,
       "Connect problem (Error:196609) (agentA DOMAIN: DOM1)\n"},
      {"connection request unanswered, ConnectTimeout elapses in full", Fault::NoTcpAnswer, 1, 3000, false,
       "Connect problem (Error:196609) (agentA DOMAIN: DOM1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyDomain proxy;  // SaProcessTimeout 60 s
    proxy.config().core.core.ConnectTimeout = c.connectTimeout;
    FakeAgent a(c.fault == Fault::SendStall ? Mode::NoRead : Mode::Mute), b;
    velktest::SilentTcpServer unanswered(false);
    proxy.addAgent("agentA", c.fault == Fault::NoTcpAnswer ? unanswered.port() : a.port(), 1);
    proxy.addAgent("agentB", b.port(), 5);
    const Velk::DynToken::DynToken request = c.fault == Fault::SendStall
                                                 ? largeRequest("alice", c.budgetMs)
                                                 : ProxyDomain::requestFor("alice", c.budgetMs);
    ProxyDomain::Result r = proxy.forward(request, "alice", c.budgetMs);
    EXPECT_EQ(1, proxy.traced(c.line)) << proxy.trace();
    EXPECT_LT(r.elapsedMs, c.budgetMs + 2000);
    if (c.own) {
      EXPECT_EQ(0u, proxy.markOf(1)) << "the request's own deadline says nothing about agentA";
      EXPECT_EQ((int32_t)RESULT_NO_AGENT, r.status) << "the budget is spent";
      EXPECT_EQ(0, b.connections()) << "no agent is tried once the budget is spent";
      EXPECT_EQ(1, proxy.traced("Time budget used up, SyncAgent not tried (agentB DOMAIN: DOM1)\n"));
    } else {
      EXPECT_NE(0u, proxy.markOf(1));
      EXPECT_EQ((int32_t)OK, r.status);
      EXPECT_EQ(2u, r.agent);
    }
    EXPECT_EQ(0u, proxy.markOf(2));
    if (c.fault == Fault::NoTcpAnswer) continue;  // this agent cannot be brought back
    a.set(Mode::Answer);
    EXPECT_EQ(c.own ? 1u : 2u, proxy.forward("bob").agent)
        << "an unmarked agentA serves the next request; a marked one is skipped";
  }
}

TEST(ProxyProcessDomainReq, NextAgentWalksTheRequestsOwnUntriedPositions) {
  ProxyDomain proxy;
  proxy.addAgent("agentA", 1, 1);
  proxy.addAgent("agentB", 2, 1);
  auto context = std::make_shared<DomainRequestContext>(ProxyDomain::requestFor("alice", 1000),
                                                        Velk::cwstring("alice"), Velk::cwstring("client1"),
                                                        DomainRequestContext::deadlineIn(1000));
  ProxyProcessDomainReq first(proxy.log(), proxy.config(), &proxy.cache(), 0, CAT_LOGIC1, context);
  std::lock_guard<std::mutex> hold(proxy.config().domains->choiceMutex);
  EXPECT_EQ(1u, first.nextAgent(false));
  // Another request chooses meanwhile and moves the domain's counter on.
  auto other = std::make_shared<DomainRequestContext>(ProxyDomain::requestFor("bob", 1000),
                                                      Velk::cwstring("bob"), Velk::cwstring("client1"),
                                                      DomainRequestContext::deadlineIn(1000));
  ProxyProcessDomainReq second(proxy.log(), proxy.config(), &proxy.cache(), 0, CAT_LOGIC1, other);
  EXPECT_EQ(2u, second.nextAgent(false));
  EXPECT_EQ(2u, first.nextAgent(true)) << "the walk is the request's own, not the domain counter's";
  EXPECT_EQ(0u, first.nextAgent(true));
  EXPECT_EQ(1u, second.nextAgent(true));
  EXPECT_EQ(0u, second.nextAgent(true));
  EXPECT_EQ(1, proxy.domain().lastprocessed.load());
}

TEST(ProxyProcessDomainReq, AThreadThatNeverRanLeavesItsRequestSettled) {
  ProxyDomain proxy;
  proxy.addAgent("agentA", 1, 1);
  auto context = std::make_shared<DomainRequestContext>(ProxyDomain::requestFor("alice", 1000),
                                                        Velk::cwstring("alice"), Velk::cwstring("client1"),
                                                        DomainRequestContext::deadlineIn(1000));
  {
    ProxyProcessDomainReq never(proxy.log(), proxy.config(), &proxy.cache(), 0, CAT_LOGIC1, context);
    EXPECT_EQ(1, context->living());
    EXPECT_FALSE(context->finished(0));
  }
  EXPECT_EQ(0, context->waitFinished(DomainRequestContext::deadlineIn(0)));
  EXPECT_TRUE(context->finished(0));
  EXPECT_THROW(ProxyProcessDomainReq(proxy.log(), proxy.config(), &proxy.cache(), 1, CAT_LOGIC1, context),
               Velk::Exception)
      << "a domain outside the table";
}

}  // namespace
