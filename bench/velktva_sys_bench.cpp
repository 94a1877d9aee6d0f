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
#include <benchmark/benchmark.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "globals/net/SyncUserClient.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/Sandbox.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/net/AgentWorkDir.h"
#include "tests/support/net/PlainTls.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPhases = 6;           // alternating agent and baseline phases per iteration
constexpr int kPerClientPhase = 50;  // round trips of each client in one phase
constexpr int kLogicThreads = 4;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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

// Runs `clients` threads that each make `count` round trips with `one`, and returns the phase's wall
// time; every latency is appended to `latencies`.
template <class F>
double phase(int clients, int count, F one, std::vector<double>* latencies) {
  std::vector<std::vector<double>> per(clients);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      Velk::Security::CryptoProviderOpenSSL::threadInit();
      for (int i = 0; i < count; i++) {
        auto a = Clock::now();
        one();
        per[c].push_back(msBetween(a, Clock::now()));
      }
      Velk::Security::CryptoProviderOpenSSL::threadCleanup();
    });
  }
  for (std::thread& t : threads) t.join();
  double wall = msBetween(t0, Clock::now());
  for (auto& v : per) latencies->insert(latencies->end(), v.begin(), v.end());
  return wall;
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
  velktest::PlainTlsServer handOff(plainRequest, plainAnswer, kLogicThreads,
                                   velktest::PlainTlsServer::Mode::HandOff);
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
  auto handOffOnce = [&] {
    velktest::plainTlsRoundTrip(plainCtx, handOff.port(), plainRequest, plainAnswer);
  };
  // The baseline's client against the agent: the agent's own share of the difference.
  auto plainToAgent = [&] { velktest::plainTlsRoundTrip(plainCtx, agent.port(), plainRequest, plainAnswer); };

  std::vector<double> agentLat, plainLat, plainAgentLat, handOffLat;
  double agentMs = 0, plainMs = 0, plainAgentMs = 0, handOffMs = 0;
  int count = 0;
  for (auto _ : state) {
    for (int p = 0; p < kPhases; p++) {
      agentMs += phase(clients, kPerClientPhase, agentOnce, &agentLat);
      plainMs += phase(clients, kPerClientPhase, plainOnce, &plainLat);
      plainAgentMs += phase(clients, kPerClientPhase, plainToAgent, &plainAgentLat);
      handOffMs += phase(clients, kPerClientPhase, handOffOnce, &handOffLat);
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
  state.counters["handoff_per_s"] = count / (handOffMs / 1000);
  state.counters["handoff_median_ms"] = median(handOffLat);
}

// Runs this program again inside tools/sandbox and returns its status (77: no sandbox here).
int runInSandbox(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 77;
  self[n] = '\0';
  std::vector<std::string> args = {VELK_SOURCE_DIR "/tools/sandbox", "--", self};
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  std::vector<char*> c;
  for (auto& a : args) c.push_back(a.data());
  c.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(c[0], c.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return 77;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

BENCHMARK(BM_Kind2RoundTrip)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  if (!Velk::Testing::insideSandbox()) {
    int status = runInSandbox(argc, argv);
    if (status != 77) return status;
    std::fprintf(stderr,
                 "velktva_sys_bench: tools/sandbox is not available here (it needs root and "
                 "namespaces); nothing measured\n");
    return 77;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Velk::Security::CryptoProviderOpenSSL::init();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Velk::Security::CryptoProviderOpenSSL::cleanup();
  return 0;
}
