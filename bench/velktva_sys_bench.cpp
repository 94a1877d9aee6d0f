// The account agent's round trip: requests of kind 2 (the agent answers with AStatus 0 and touches no
// account) sent to the real velktva_sys, one connection each, by one client and by four clients at
// once, against the plain mutual-TLS round trip (plain OpenSSL on both sides, PlainTls.h) measured in
// the same run with the same client, certificates, TLS version and number of clients, and as many
// server threads as the agent has logic threads. Phases of every server alternate, so drift of the
// machine hits all of them.
//
// The baseline server runs in a process of its own, as the agent does: a server that shares the
// client's process is spared the switches between address spaces at every turn of the handshake
// (on the virtual machine the benchmark was tuned on, that alone was 0.7 to 1.1 ms per request).
//
// Counters, each as <server>_per_s (requests per second) and <server>_median_ms (latency from
// connect to answer), the client being the baseline's plain client unless named:
//   agent               the agent
//   baseline            the plain server, own process, threads accepting on the listening socket
//   handoff             the same with the daemons' hand-off: one thread accepts and queues on the
//                       accepted-socket queue, the serving threads take from it
//   agent_syncclient    the agent asked through SyncUserClient, as the project's senders ask it
//   inprocess           the plain server inside this program, sharing the client's process
//   inprocess_handoff   the same with the hand-off
//   rootless            the baseline server sending its certificate chain as the daemons send
//                       theirs: built once, without the root (OpenSSL's default, which the baseline
//                       keeps, builds it at every handshake and sends the root along)
// and rate_ratio (agent / baseline), median_diff_ms (agent - baseline), handoff_cost_ms (handoff -
// baseline: the hand-off's own share), inprocess_rate_ratio and inprocess_median_diff_ms (against
// the in-process server), rootless_rate_ratio and rootless_median_diff_ms (against the rootless
// server: the agent's own cost once both send the same certificates).
//
// The agent is a root daemon: the program runs itself inside tools/sandbox (so the daemon's
// accounts, files and syslog lines stay there), and measures nothing where the sandbox cannot be made.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "bench/BenchSupport.h"
#include "globals/net/SyncUserClient.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/Sandbox.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/net/AgentWorkDir.h"
#include "tests/support/net/PlainTls.h"

namespace {

using velkbench::Clock;
using velkbench::median;
using velkbench::msBetween;
using velkbench::phase;
using velkbench::PlainTlsProcess;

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
  SSL_CTX* plainCtx = velktest::plainTlsContext("proxy");
  auto plainTo = [&](CUINT4 port) {
    return [&, port] { velktest::plainTlsRoundTrip(plainCtx, port, plainRequest, plainAnswer); };
  };
  PlainTlsProcess plainProcess(PlainTlsProcess::kDirect), handOffProcess(PlainTlsProcess::kHandOff),
      rootlessProcess(PlainTlsProcess::kDirectRootless);
  velktest::PlainTlsServer plainInProcess(plainRequest, plainAnswer, kLogicThreads);
  velktest::PlainTlsServer handOffInProcess(plainRequest, plainAnswer, kLogicThreads,
                                            velktest::PlainTlsServer::Mode::HandOff);
  auto syncClientOnce = [&] {
    SyncUserAnswer answer;
    std::string why;
    if (client.exchange(request, 5000, &answer, &why) != SyncUserClient::Failure::None ||
        answer.domainStatus.aStatus != 0) {
      std::fprintf(stderr, "kind-2 request not answered with AStatus 0: %s\n", why.c_str());
      std::abort();
    }
  };

  struct Measured {
    Measured(const char* n, std::function<void()> f) : name(n), once(std::move(f)) {}
    const char* name;
    std::function<void()> once;
    std::vector<double> latencies;
    double ms = 0;
    double rate(int count) const { return count / (ms / 1000); }
    double medianMs() const { return median(latencies); }
  };
  Measured m[] = {{"agent", plainTo(agent.port())},
                  {"baseline", plainTo(plainProcess.port())},
                  {"handoff", plainTo(handOffProcess.port())},
                  {"agent_syncclient", syncClientOnce},
                  {"inprocess", plainTo(plainInProcess.port())},
                  {"inprocess_handoff", plainTo(handOffInProcess.port())},
                  {"rootless", plainTo(rootlessProcess.port())}};
  int count = 0;
  for (auto _ : state) {
    for (int p = 0; p < kPhases; p++) {
      for (Measured& x : m) x.ms += phase(clients, kPerClientPhase, x.once, &x.latencies);
      count += clients * kPerClientPhase;
    }
  }
  SSL_CTX_free(plainCtx);

  for (const Measured& x : m) {
    state.counters[std::string(x.name) + "_per_s"] = x.rate(count);
    state.counters[std::string(x.name) + "_median_ms"] = x.medianMs();
  }
  const Measured &agentM = m[0], &baseline = m[1], &handOff = m[2], &inProcess = m[4], &rootless = m[6];
  state.counters["rate_ratio"] = agentM.rate(count) / baseline.rate(count);
  state.counters["median_diff_ms"] = agentM.medianMs() - baseline.medianMs();
  state.counters["handoff_cost_ms"] = handOff.medianMs() - baseline.medianMs();
  state.counters["inprocess_rate_ratio"] = agentM.rate(count) / inProcess.rate(count);
  state.counters["inprocess_median_diff_ms"] = agentM.medianMs() - inProcess.medianMs();
  state.counters["rootless_rate_ratio"] = agentM.rate(count) / rootless.rate(count);
  state.counters["rootless_median_diff_ms"] = agentM.medianMs() - rootless.medianMs();
}

}  // namespace

BENCHMARK(BM_Kind2RoundTrip)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // The baseline's server process (PlainTlsProcess) carries the same messages as the benchmark.
  if (argc == 3 && std::strcmp(argv[1], PlainTlsProcess::kServeArgument) == 0)
    return velkbench::servePlainTls(argv[2], velktest::PlainTlsMessage::of(kind2Request()),
                                    velktest::PlainTlsMessage::of(agentAnswer()), kLogicThreads);
  return velkbench::sandboxBenchmarkMain(argc, argv, "velktva_sys_bench");
}
