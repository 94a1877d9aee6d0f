// The agent proxy on the real daemons: logons of kind 2 (the agents answer AStatus 0 and touch no
// account) sent by a client to the real velktvp, which forwards each to real velktva_sys agents, one
// connection per hop. All inside tools/sandbox; one proxy, eight agents and two agents that fail on
// purpose, started once for the whole program. The proxy's domains are chosen by the user's group:
//
//   no group      d1 only (agent 1)                        the one-domain logon
//   "fan"         d1 to d8 (agents 1 to 8), in parallel    the fan-out
//   "refused"     dr: first a port that refuses connections, then agent 1
//   "silent"      ds: first a listener that never completes the handshake, then agent 1
//
// The failing agents have the better priority, and failed agents are not skipped (SaProcessTimeout
// 0), so every such request meets its failure first.
//
// BM_ProxyLogon/1 and /4: one client and four at once, against the plain mutual-TLS round trip
// (plain OpenSSL on both sides, PlainTls.h) with bytes of the same sizes, the same plain client and
// as many server threads as the proxy has workers, measured in the same run in alternating phases.
// The baseline server runs in a process of its own, as the proxy and the agents do: a server that
// shares the client's process is spared the switches between address spaces at every turn of the
// handshake, and so is an unfairly fast baseline. Counters:
//   proxy_per_s, proxy_median_ms           logons through the proxy: per second, median latency
//   baseline_per_s, baseline_median_ms     the plain server in its own process
//   rate_ratio                             proxy / baseline; a logon through the proxy takes two
//                                          handshakes in a row, so it cannot reach 0.5
//   inprocess_per_s, inprocess_median_ms   the plain server inside this program
//   inprocess_rate_ratio                   proxy / in-process server
//   rootless_per_s, rootless_median_ms     the plain server in its own process sending its
//                                          certificate chain as the daemons send theirs (built
//                                          once, without the root; the baseline keeps OpenSSL's
//                                          default, built at every handshake, root included)
//   rootless_rate_ratio                    proxy / rootless server
//   agent_direct_per_s, agent_direct_median_ms
//                                          the second hop alone: the forwarded request sent
//                                          straight to agent 1
//   proxy_cpu_ms_per_logon                 the proxy's own CPU time per logon
// The last two tell the proxy's share from the agent's.
// BM_FanOut: eight domains against one, alternating; eight_to_one_median_ratio.
// BM_FailoverRefused: refused first agent against the one-domain logon; added_median_ms.
// BM_FailoverSilent: silent first agent against ConnectTimeout plus the one-domain logon;
// over_limit_median_ms (<= 0 keeps the limit). A silent logon comes after a second in which the
// chain only waited, and a chain that has been idle answers more slowly (its processors sleep,
// its caches are cold): one_domain_after_idle_median_ms is the one-domain logon after as long a
// pause, and over_idle_limit_median_ms the silent logon against ConnectTimeout plus that.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "bench/BenchSupport.h"
#include "globals/net/SyncUserClient.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/net/AgentWorkDir.h"
#include "tests/support/net/PlainTls.h"
#include "tests/support/net/ProxyWorkDir.h"
#include "tests/support/net/TestPki.h"

namespace {

using velkbench::Clock;
using velkbench::median;
using velkbench::msBetween;
using velkbench::phase;
using velkbench::PlainTlsProcess;

constexpr int kPhases = 6;           // alternating phases per iteration
constexpr int kPerClientPhase = 40;  // round trips of each client in one phase
constexpr int kWorkers = 4;          // the proxy's client workers
constexpr int kDomains = 8;
constexpr int kConnectTimeoutS = 1;
constexpr int kSilentRequests = 10;  // each waits ConnectTimeout
const char kAuthDomain[] = "BENCH";

// CPU time (user + system) that process pid has used so far, in milliseconds; 0 when unreadable.
double cpuMsOf(pid_t pid) {
  std::string stat = velktest::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string skip;
  for (int i = 3; i < 14; i++) fields >> skip;  // state to cmajflt: fields 3 to 13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

// A listener on 127.0.0.1 that accepts connections and never says a word: an agent that never
// completes the handshake.
class SilentAgent {
 public:
  SilentAgent() : thread_([this] { run(); }) {}
  ~SilentAgent() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
  }
  CUINT4 port() const { return server_.port(); }

 private:
  void run() {
    while (!stop_) {
      int fd = server_.accept(100);
      if (fd >= 0) held_.push_back(fd);
    }
  }
  velktest::SilentTcpServer server_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// The daemons, started once for the whole program and stopped with SIGINT at its end.
class Chain {
 public:
  static Chain& get() {
    static Chain chain;
    return chain;
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  CUINT4 proxyPort() const { return proxyDir_.port(); }
  CUINT4 agentPort(int i) const { return agentDirs_.at(i)->port(); }
  pid_t proxyPid() { return proxy_->pid(); }

  ~Chain() {
    if (proxy_) {
      proxy_->interrupt();
      proxy_->waitForExit(30000);
    }
    for (auto& a : agents_) a->interrupt();
    for (auto& a : agents_) a->waitForExit(30000);
  }

 private:
  Chain() : refusedPort_(velktest::closedPort()) {
    for (int i = 0; i < kDomains && ok_; i++) startAgent(i);
    if (ok_) startProxy();
    if (!ok_) {
      why_ += "\nsyslog:";
      for (const auto& l : syslog_.lines()) why_ += "\n  " + l.raw;
    }
  }

  void startAgent(int i) {
    auto dir = std::make_unique<velktest::AgentWorkDir>();
    dir->set("SA_LOG", "logLevel", "2");
    dir->writeConfig();
    agents_.push_back(std::make_unique<velktest::DaemonProcess>(velktest::AgentWorkDir::program(),
                                                                dir->path(), "velktva_sys.pid"));
    if (!dir->waitForTrace("service started successfully", 30000)) {
      ok_ = false;
      why_ = "velktva_sys " + std::to_string(i + 1) + " did not start";
    }
    agentDirs_.push_back(std::move(dir));
  }

  void startProxy() {
    // No preference for the agent that served a user, no skipping of failed agents: every logon
    // meets its domain's first agent.
    proxyDir_.set("SP_CORE", "ConnectTimeout", std::to_string(kConnectTimeoutS));
    proxyDir_.set("SP_CORE", "UsrHoldTimeout", "0");
    proxyDir_.set("SP_CORE", "SaProcessTimeout", "0");
    proxyDir_.set("SP_CORE", "AuthDomain", kAuthDomain);
    proxyDir_.set("SP_LOG", "logLevel", "2");
    const CUINT4 agent1 = agentDirs_[0]->port();
    proxyDir_.addDomain("d1", "*", "refused;silent", {{"127.0.0.1", agent1, 1}});
    for (int i = 1; i < kDomains; i++)
      proxyDir_.addDomain("d" + std::to_string(i + 1), "fan", "", {{"127.0.0.1", agentDirs_[i]->port(), 1}});
    proxyDir_.addDomain("dr", "refused", "", {{"127.0.0.1", refusedPort_, 1}, {"127.0.0.1", agent1, 2}});
    proxyDir_.addDomain("ds", "silent", "", {{"127.0.0.1", silent_.port(), 1}, {"127.0.0.1", agent1, 2}});
    proxyDir_.writeConfig();
    proxy_ = std::make_unique<velktest::DaemonProcess>(velktest::ProxyWorkDir::program(), proxyDir_.path(),
                                                       "velktvp.pid");
    if (!proxyDir_.waitForTrace("service started successfully", 30000)) {
      ok_ = false;
      why_ = "velktvp did not start; its trace log:\n" + proxyDir_.trace();
    }
  }

  Velk::Testing::SyslogCapture syslog_;
  std::vector<std::unique_ptr<velktest::AgentWorkDir>> agentDirs_;
  std::vector<std::unique_ptr<velktest::DaemonProcess>> agents_;
  SilentAgent silent_;
  velktest::ProxyWorkDir proxyDir_;
  std::unique_ptr<velktest::DaemonProcess> proxy_;
  CUINT4 refusedPort_;
  bool ok_ = true;
  std::string why_;
};

// A logon of kind 2 from a Logon Client, with the given groups.
SyncUserRequest logonRequest(const std::vector<std::string>& groups) {
  SyncUserRequest r;
  r.clientType = 1;
  r.requestFlags = 2;
  r.clientName = "bench";
  r.userName = "benchuser";
  r.password = "bench password";
  r.authDomain = kAuthDomain;
  r.groups = groups;
  r.timeBudgetMs = 10000;
  return r;
}
Velk::DynToken::DynToken logon(const std::vector<std::string>& groups) {
  return buildSyncUserRequest(logonRequest(groups));
}

// What the proxy answers a one-domain logon: its status and one domain status with AStatus 0.
Velk::DynToken::DynToken proxyAnswer() {
  SyncUserTokenIDs s;
  DomainStatusTokenIDs d;
  ProxyStatusTokenIDs p;
  Velk::DynToken::DynToken status(TOKEN_PROXY_STATUS);
  status.setWString(p.proxyHost, Velk::cwstring("agent1"));
  status.setUINT4(p.PStatus, PSTATUS_OK);
  status.setUINT4(p.AuthStatus, AUTH_STATUS_UNSET);
  Velk::DynToken::DynToken domainStatus(TOKEN_DOMAIN_STATUS);
  domainStatus.setWString(d.domain, Velk::cwstring("d1"));
  domainStatus.setWString(d.agentName, Velk::cwstring("127.0.0.1"));
  domainStatus.setUINT4(d.AStatus, 0);
  Velk::DynToken::DynToken answer(TOKEN_SYNCUSER);
  answer.setDynToken(s.proxyStatus, status);
  answer.setDynTokenVector(s.domainStatusList, {domainStatus});
  return answer;
}

// A Logon Client with the client certificate of the test PKI, which asks the proxy's purpose of
// its peer.
SyncUserClient proxyClient(CUINT4 port) {
  SyncUserClient::Settings settings;
  settings.port = port;
  settings.certFile = velktest::pkiFile("client.pem");
  settings.keyFile = velktest::pkiFile("client.key");
  settings.caFile = velktest::pkiFile("ca.pem");
  settings.peer = SyncUserClient::Peer::Proxy;
  return SyncUserClient(settings);
}

// One logon through the proxy; aborts unless every domain answered AStatus 0 through agent 1..8.
void logonOnce(const SyncUserClient& client, const Velk::DynToken::DynToken& request, size_t domains) {
  SyncUserAnswer answer;
  std::string why;
  if (client.exchange(request, 15000, &answer, &why) != SyncUserClient::Failure::None) {
    std::fprintf(stderr, "logon not answered: %s\n", why.c_str());
    std::abort();
  }
  bool good = answer.hasProxyStatus && answer.pStatus == 0 && answer.domainStatusList.size() == domains;
  for (const SyncDomainStatus& d : answer.domainStatusList)
    good = good && d.aStatus == 0 && !d.agentName.empty();
  if (!good) {
    std::fprintf(stderr, "logon answered with PStatus 0x%X and %zu domain statuses (want 0 and %zu):\n",
                 answer.pStatus, answer.domainStatusList.size(), domains);
    for (const SyncDomainStatus& d : answer.domainStatusList)
      std::fprintf(stderr, "  %s %s 0x%X\n", d.domain.c_str(), d.agentName.c_str(), d.aStatus);
    std::abort();
  }
}

bool chainReady(benchmark::State& state) {
  Chain& chain = Chain::get();
  if (!chain.ok()) state.SkipWithError(chain.why().c_str());
  return chain.ok();
}

void BM_ProxyLogon(benchmark::State& state) {
  if (!chainReady(state)) return;
  Chain& chain = Chain::get();
  const int clients = (int)state.range(0);
  const SyncUserClient client = proxyClient(chain.proxyPort());
  const Velk::DynToken::DynToken request = logon({});
  const velktest::PlainTlsMessage plainRequest = velktest::PlainTlsMessage::of(request);
  const velktest::PlainTlsMessage plainAnswer = velktest::PlainTlsMessage::of(proxyAnswer());
  const PlainTlsProcess plain(PlainTlsProcess::kDirect), rootless(PlainTlsProcess::kDirectRootless);
  velktest::PlainTlsServer inProcess(plainRequest, plainAnswer, kWorkers);
  SSL_CTX* plainCtx = velktest::plainTlsContext("client");
  // The proxy's second hop alone: the same logon sent to agent 1 as the proxy sends it.
  const SyncUserClient agentClient = velktest::testClient(chain.agentPort(0));
  SyncUserRequest forwarded = logonRequest({});
  forwarded.clientType = 4;
  const Velk::DynToken::DynToken agentRequest = buildSyncUserRequest(forwarded);

  auto proxyOnce = [&] { logonOnce(client, request, 1); };
  auto plainTo = [&](CUINT4 port) {
    return [&, port] { velktest::plainTlsRoundTrip(plainCtx, port, plainRequest, plainAnswer); };
  };
  const auto plainOnce = plainTo(plain.port()), inProcessOnce = plainTo(inProcess.port()),
             rootlessOnce = plainTo(rootless.port());
  auto agentOnce = [&] {
    SyncUserAnswer answer;
    std::string why;
    if (agentClient.exchange(agentRequest, 15000, &answer, &why) != SyncUserClient::Failure::None ||
        answer.domainStatus.aStatus != 0) {
      std::fprintf(stderr, "kind-2 request not answered by agent 1 with AStatus 0: %s\n", why.c_str());
      std::abort();
    }
  };

  std::vector<double> proxyLat, plainLat, agentLat, inProcessLat, rootlessLat;
  double proxyMs = 0, plainMs = 0, agentMs = 0, inProcessMs = 0, rootlessMs = 0, proxyCpuMs = 0;
  int count = 0;
  for (auto _ : state) {
    for (int p = 0; p < kPhases; p++) {
      const double cpu0 = cpuMsOf(chain.proxyPid());
      proxyMs += phase(clients, kPerClientPhase, proxyOnce, &proxyLat);
      proxyCpuMs += cpuMsOf(chain.proxyPid()) - cpu0;
      plainMs += phase(clients, kPerClientPhase, plainOnce, &plainLat);
      agentMs += phase(clients, kPerClientPhase, agentOnce, &agentLat);
      inProcessMs += phase(clients, kPerClientPhase, inProcessOnce, &inProcessLat);
      rootlessMs += phase(clients, kPerClientPhase, rootlessOnce, &rootlessLat);
      count += clients * kPerClientPhase;
    }
  }
  SSL_CTX_free(plainCtx);
  const double proxyRate = count / (proxyMs / 1000), plainRate = count / (plainMs / 1000),
               inProcessRate = count / (inProcessMs / 1000), rootlessRate = count / (rootlessMs / 1000);
  state.counters["proxy_per_s"] = proxyRate;
  state.counters["baseline_per_s"] = plainRate;
  state.counters["rate_ratio"] = proxyRate / plainRate;
  state.counters["proxy_median_ms"] = median(proxyLat);
  state.counters["baseline_median_ms"] = median(plainLat);
  state.counters["inprocess_per_s"] = inProcessRate;
  state.counters["inprocess_median_ms"] = median(inProcessLat);
  state.counters["inprocess_rate_ratio"] = proxyRate / inProcessRate;
  state.counters["rootless_per_s"] = rootlessRate;
  state.counters["rootless_median_ms"] = median(rootlessLat);
  state.counters["rootless_rate_ratio"] = proxyRate / rootlessRate;
  state.counters["agent_direct_median_ms"] = median(agentLat);
  state.counters["agent_direct_per_s"] = count / (agentMs / 1000);
  state.counters["proxy_cpu_ms_per_logon"] = proxyCpuMs / count;
}

// Alternating single-client phases of two kinds of logon; their latencies.
void alternate(benchmark::State& state, const Velk::DynToken::DynToken& a, size_t aDomains,
               const Velk::DynToken::DynToken& b, size_t bDomains, int aPerPhase, int bPerPhase,
               std::vector<double>* aLat, std::vector<double>* bLat) {
  const SyncUserClient client = proxyClient(Chain::get().proxyPort());
  for (auto _ : state) {
    for (int p = 0; p < kPhases; p++) {
      phase(
          1, aPerPhase, [&] { logonOnce(client, a, aDomains); }, aLat);
      phase(
          1, bPerPhase, [&] { logonOnce(client, b, bDomains); }, bLat);
    }
  }
}

void BM_FanOut(benchmark::State& state) {
  if (!chainReady(state)) return;
  std::vector<double> one, eight;
  alternate(state, logon({}), 1, logon({"fan"}), kDomains, kPerClientPhase, kPerClientPhase, &one, &eight);
  state.counters["one_domain_median_ms"] = median(one);
  state.counters["eight_domains_median_ms"] = median(eight);
  state.counters["eight_to_one_median_ratio"] = median(eight) / median(one);
}

void BM_FailoverRefused(benchmark::State& state) {
  if (!chainReady(state)) return;
  std::vector<double> one, refused;
  alternate(state, logon({}), 1, logon({"refused"}), 1, kPerClientPhase, kPerClientPhase, &one, &refused);
  state.counters["one_domain_median_ms"] = median(one);
  state.counters["refused_first_median_ms"] = median(refused);
  state.counters["added_median_ms"] = median(refused) - median(one);
}

void BM_FailoverSilent(benchmark::State& state) {
  if (!chainReady(state)) return;
  std::vector<double> one, silent;
  alternate(state, logon({}), 1, logon({"silent"}), 1, kPerClientPhase / 4, kSilentRequests / kPhases + 1,
            &one, &silent);
  // The one-domain logon after the pause a silent agent costs.
  std::vector<double> idle;
  const SyncUserClient client = proxyClient(Chain::get().proxyPort());
  const Velk::DynToken::DynToken plainLogon = logon({});
  for (int i = 0; i < kSilentRequests; i++) {
    std::this_thread::sleep_for(std::chrono::seconds(kConnectTimeoutS));
    phase(
        1, 1, [&] { logonOnce(client, plainLogon, 1); }, &idle);
  }
  const double limit = kConnectTimeoutS * 1000.0 + median(one);
  state.counters["one_domain_median_ms"] = median(one);
  state.counters["silent_first_median_ms"] = median(silent);
  state.counters["limit_ms"] = limit;
  state.counters["over_limit_median_ms"] = median(silent) - limit;
  state.counters["one_domain_after_idle_median_ms"] = median(idle);
  state.counters["over_idle_limit_median_ms"] = median(silent) - (kConnectTimeoutS * 1000.0 + median(idle));
}

}  // namespace

BENCHMARK(BM_ProxyLogon)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FanOut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FailoverRefused)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FailoverSilent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // The baseline's server process (PlainTlsProcess) carries the same messages as BM_ProxyLogon.
  if (argc == 3 && std::strcmp(argv[1], PlainTlsProcess::kServeArgument) == 0)
    return velkbench::servePlainTls(argv[2], velktest::PlainTlsMessage::of(logon({})),
                                    velktest::PlainTlsMessage::of(proxyAnswer()), kWorkers);
  return velkbench::sandboxBenchmarkMain(argc, argv, "velktvp_bench");
}
