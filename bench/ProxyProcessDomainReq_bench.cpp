// The proxy's domain forwarding: one request handed to a domain thread, which chooses the agent,
// connects over mutual TLS, sends the request and reads the agent's answer, as a worker uses it.
//
// BM_ForwardOneRequest: against the plain mutual-TLS round trip carrying the same bytes each way
// (plain OpenSSL calls on blocking sockets, same certificates), one of each per iteration;
// rate_ratio = baseline time / forwarding time (target 0.9 or more); cpu_ratio the same for the
// process's CPU time; cpu_ratio_fresh_thread compares with the project's TLS round trip run on a
// thread made for it, the floor that one thread per domain and request sets.
//
// BM_FailoverMedians: median time of a request in three domains served round by round: the
// healthy agent alone (direct); a first agent that refuses connections before it, with marks that
// pass at once, so that every request fails over (failover_extra_ms, target 1 ms at most); and the
// same with the mark standing, so that every request skips the first agent (marked_extra_ms,
// target nothing measurable).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/net/FakeAgent.h"
#include "tests/support/net/PlainTls.h"
#include "tests/support/net/ProxyDomain.h"

namespace {

using Clock = std::chrono::steady_clock;
using velktest::FakeAgent;
using velktest::ProxyDomain;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One forwarded request; aborts the run when it does not succeed.
double forwardMs(ProxyDomain& proxy, CUINT4 expectedAgent) {
  auto t0 = Clock::now();
  ProxyDomain::Result r = proxy.forward("alice", 5000);
  double ms = msSince(t0);
  if (r.status != (int32_t)RESULT_OK || r.agent != expectedAgent) {
    fprintf(stderr, "forwarding failed: status 0x%X, agent %u\n", (unsigned)r.status, r.agent);
    abort();
  }
  return ms;
}

// The project's TLS round trip as a domain thread makes it, without the choice around it.
void projectRoundTrip(CUINT4 port, const Velk::DynToken::DynToken& request) {
  auto socket = velktest::tlsSocket("proxy");
  Velk::cwstring host("127.0.0.1");
  socket->connect(host, port, 5000);
  request.send(socket.get(), 5000);
  SyncUserTokenIDs answer;
  answer.recv(socket.get(), 5000);
  socket->close();
}

void BM_ForwardOneRequest(benchmark::State& state) {
  const auto request = velktest::PlainTlsMessage::of(ProxyDomain::requestFor("alice", 5000));
  const auto answer = velktest::PlainTlsMessage::of(FakeAgent::answerToken(RESULT_OK));
  velktest::PlainTlsServer plain(request, answer);
  SSL_CTX* ctx = velktest::plainTlsContext("proxy");
  ProxyDomain proxy;
  FakeAgent agent;
  proxy.addAgent("agentA", agent.port(), 1);
  const Velk::DynToken::DynToken token = ProxyDomain::requestFor("alice", 5000);
  double baseMs = 0, forwardTotalMs = 0, baseCpuMs = 0, forwardCpuMs = 0, threadCpuMs = 0;
  for (auto _ : state) {
    double cpu0 = velktest::processCpuMs();
    auto t0 = Clock::now();
    velktest::plainTlsRoundTrip(ctx, plain.port(), request, answer);
    baseMs += msSince(t0);
    double cpu1 = velktest::processCpuMs();
    forwardTotalMs += forwardMs(proxy, 1);
    double cpu2 = velktest::processCpuMs();
    std::thread([&] { projectRoundTrip(agent.port(), token); }).join();
    threadCpuMs += velktest::processCpuMs() - cpu2;
    forwardCpuMs += cpu2 - cpu1;
    baseCpuMs += cpu1 - cpu0;
  }
  SSL_CTX_free(ctx);
  state.counters["rate_ratio"] = baseMs / forwardTotalMs;
  // CPU of the whole process (both ends of each exchange) per path, whatever the machine's load
  // does to the scheduling of the extra thread: against the baseline, and against the project's
  // own TLS round trip from a thread made for it (what a thread per domain and request costs
  // before anything of the forwarding runs).
  state.counters["cpu_ratio"] = baseCpuMs / forwardCpuMs;
  state.counters["cpu_ratio_fresh_thread"] = threadCpuMs / forwardCpuMs;
  state.counters["baseline_per_s"] = state.iterations() / (baseMs / 1e3);
  state.counters["forward_per_s"] = state.iterations() / (forwardTotalMs / 1e3);
}

void BM_FailoverMedians(benchmark::State& state) {
  FakeAgent healthy;
  const CUINT4 refused = velktest::closedPort();

  ProxyDomain direct;
  direct.addAgent("agentB", healthy.port(), 5);

  ProxyDomain failover;
  failover.config().core.SaProcessTimeout = 0;  // the mark passes at once: every request fails over
  failover.addAgent("agentA", refused, 1);
  failover.addAgent("agentB", healthy.port(), 5);

  ProxyDomain marked;  // the first request marks agentA for a minute; the rest skip it
  marked.addAgent("agentA", refused, 1);
  marked.addAgent("agentB", healthy.port(), 5);
  forwardMs(marked, 2);

  std::vector<double> directMs, failoverMs, markedMs;
  for (auto _ : state) {
    directMs.push_back(forwardMs(direct, 1));
    failoverMs.push_back(forwardMs(failover, 2));
    markedMs.push_back(forwardMs(marked, 2));
  }
  state.counters["direct_median_ms"] = median(directMs);
  state.counters["failover_extra_ms"] = median(failoverMs) - median(directMs);
  state.counters["marked_extra_ms"] = median(markedMs) - median(directMs);
}

}  // namespace

BENCHMARK(BM_ForwardOneRequest)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_FailoverMedians)->Unit(benchmark::kMicrosecond)->Iterations(600);
