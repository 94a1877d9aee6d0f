// The account agent's round trip: requests of kind 2 (the agent answers with AStatus 0 and touches no
// account) sent to the real velktva_sys, one connection each, by one client and by four clients at
// once, against the plain mutual-TLS round trip (plain OpenSSL on both sides, PlainTls.h) measured in
// the same run with the same number of clients and as many server threads as the agent has logic
// threads. Phases of agent and baseline requests alternate, so drift of the machine hits both.
//
// Counters: agent_per_s and baseline_per_s (requests per second), rate_ratio (agent / baseline),
// agent_median_ms and baseline_median_ms (latency from connect to answer), median_diff_ms. The agent
// is asked through SyncUserClient, as the project's senders ask it; agent_plainclient_per_s and
// agent_plainclient_median_ms give the same with the baseline's plain client, the agent's own share.
//
// The agent is a root daemon: the program runs itself inside tools/sandbox (so the daemon's
// accounts, files and syslog lines stay there), and measures nothing where the sandbox cannot be made.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "bench/BenchSupport.h"
#include "globals/net/SyncUserClient.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/net/AgentWorkDir.h"
#include "tests/support/net/PlainTls.h"

namespace {

using velkbench::median;
using velkbench::phase;

constexpr int kPhases = 6;           // alternating agent and baseline phases per iteration
constexpr int kPerClientPhase = 50;  // round trips of each client in one phase
constexpr int kLogicThreads = 4;

// The agent, started once for the whole program and stopped with SIGINT at its end.
class Agent {
 public:
  static Agent& get() {
    static Agent agent;
    return agent;
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  CUINT4 port() const { return dir_.port(); }
  ~Agent() {
    process_->interrupt();
    process_->waitForExit(30000);
  }

 private:
  Agent() {
    dir_.set("SA_LOG", "logLevel", "3");
    dir_.writeConfig();
    process_ = std::make_unique<velktest::DaemonProcess>(velktest::AgentWorkDir::program(), dir_.path(),
                                                         "velktva_sys.pid");
    ok_ = syslog_.waitForText("daemon started successfully", 30000).has_value();
    if (!ok_) {
      why_ = "velktva_sys did not start:";
      for (const auto& l : syslog_.lines()) why_ += "\n  " + l.raw;
    }
  }
  Velk::Testing::SyslogCapture syslog_;
  velktest::AgentWorkDir dir_;
  std::unique_ptr<velktest::DaemonProcess> process_;
  bool ok_ = false;
  std::string why_;
};

Velk::DynToken::DynToken kind2Request() {
  SyncUserRequest r;
  r.requestFlags = 2;
  r.clientName = "bench";
  r.userName = "benchuser";
  r.timeBudgetMs = 5000;
  return buildSyncUserRequest(r);
}

// What the agent answers a kind-2 request: message 1 holding a domain status with AStatus 0.
Velk::DynToken::DynToken agentAnswer() {
  DomainStatusTokenIDs d;
  Velk::DynToken::DynToken status(TOKEN_DOMAIN_STATUS);
  status.setWString(d.domain, Velk::cwstring());
  status.setWString(d.agentName, Velk::cwstring("agent1"));
  status.setUINT4(d.AStatus, 0);
  SyncUserTokenIDs s;
  Velk::DynToken::DynToken answer(TOKEN_SYNCUSER);
  answer.setDynToken(s.domainStatus, status);
  return answer;
}

void BM_Kind2RoundTrip(benchmark::State& state) {
  Agent& agent = Agent::get();
  if (!agent.ok()) {
    state.SkipWithError(agent.why().c_str());
    return;
  }
  const int clients = (int)state.range(0);
  SyncUserClient client = velktest::testClient(agent.port());
  const Velk::DynToken::DynToken request = kind2Request();
  // The baseline carries bytes of the same sizes: the request and an agent's answer.
  const velktest::PlainTlsMessage plainRequest = velktest::PlainTlsMessage::of(request);
  const velktest::PlainTlsMessage plainAnswer = velktest::PlainTlsMessage::of(agentAnswer());
  velktest::PlainTlsServer plain(plainRequest, plainAnswer, kLogicThreads);
  SSL_CTX* plainCtx = velktest::plainTlsContext("proxy");

  auto agentOnce = [&] {
    SyncUserAnswer answer;
    std::string why;
    if (client.exchange(request, 5000, &answer, &why) != SyncUserClient::Failure::None ||
        answer.domainStatus.aStatus != 0) {
      std::fprintf(stderr, "kind-2 request not answered with AStatus 0: %s\n", why.c_str());
      std::abort();
    }
  };
  auto plainOnce = [&] { velktest::plainTlsRoundTrip(plainCtx, plain.port(), plainRequest, plainAnswer); };
  // The baseline's client against the agent: the agent's own share of the difference.
  auto plainToAgent = [&] { velktest::plainTlsRoundTrip(plainCtx, agent.port(), plainRequest, plainAnswer); };

  std::vector<double> agentLat, plainLat, plainAgentLat;
  double agentMs = 0, plainMs = 0, plainAgentMs = 0;
  int count = 0;
  for (auto _ : state) {
    for (int p = 0; p < kPhases; p++) {
      agentMs += phase(clients, kPerClientPhase, agentOnce, &agentLat);
      plainMs += phase(clients, kPerClientPhase, plainOnce, &plainLat);
      plainAgentMs += phase(clients, kPerClientPhase, plainToAgent, &plainAgentLat);
      count += clients * kPerClientPhase;
    }
  }
  SSL_CTX_free(plainCtx);

  double agentRate = count / (agentMs / 1000), plainRate = count / (plainMs / 1000);
  state.counters["agent_per_s"] = agentRate;
  state.counters["agent_plainclient_per_s"] = count / (plainAgentMs / 1000);
  state.counters["agent_plainclient_median_ms"] = median(plainAgentLat);
  state.counters["baseline_per_s"] = plainRate;
  state.counters["rate_ratio"] = agentRate / plainRate;
  state.counters["agent_median_ms"] = median(agentLat);
  state.counters["baseline_median_ms"] = median(plainLat);
  state.counters["median_diff_ms"] = median(agentLat) - median(plainLat);
}

}  // namespace

BENCHMARK(BM_Kind2RoundTrip)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return velkbench::sandboxBenchmarkMain(argc, argv, "velktva_sys_bench"); }
