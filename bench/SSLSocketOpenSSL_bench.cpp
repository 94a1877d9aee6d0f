// Mutually authenticated TLS round trips over loopback: connect, handshake, one small token each way
// (header and body written apart, as the token does), close. The baseline writes and reads the same
// bytes with plain OpenSSL calls on blocking sockets, with the same certificates and context
// settings; every iteration runs one baseline and one project connection and reports
// ratio = project time / baseline time (rate_ratio is its inverse).
//
// BM_SilentPeerTimeout measures what a peer that never answers costs while a connect waits out its
// whole budget: cpu_share is the process's CPU time over the wall time of the wait.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/DynToken/DynToken.h"
#include "Velk/Exception.h"
#include "Velk/Net/SSLSocketOpenSSL.h"
#include "tests/support/net/PlainTls.h"
#include "tests/support/net/TestPki.h"

namespace {

using Clock = std::chrono::steady_clock;
using Velk::ByteBuffer;
using Velk::cwstring;

using Velk::DynToken::DynElementID;
using Velk::DynToken::DynToken;

const DynElementID NUMBER(1, 3, 1), TEXT(1, 4, 2);

DynToken smallToken() {
  DynToken t(1);
  t.setUINT4(NUMBER, 4);
  t.setWString(TEXT, cwstring("velktva_sys round trip"));
  return t;
}

// The project's server side, as a logic thread serves a connection.
class VelkServer {
 public:
  VelkServer() : srv_("agent"), stop_(0) {
    thread_ = std::thread([this] { run(); });
  }
  ~VelkServer() {
    __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
    thread_.join();
  }
  CUINT4 port() const { return srv_.port(); }

 private:
  void run() {
    for (;;) {
      std::unique_ptr<Velk::Net::Socket> s;
      try {
        s.reset(srv_.socket().accept(&stop_, 100));
        auto* t = static_cast<Velk::Net::SSLSocketOpenSSL*>(s.get());
        t->postAccept(5000);
        DynToken request(1);
        request.recv(t, 5000);
        smallToken().send(t, 5000);
        t->close();
      } catch (const Velk::Exception& e) {
        if (__atomic_load_n(&stop_, __ATOMIC_ACQUIRE)) return;
      }
    }
  }
  velktest::TlsServer srv_;
  CBOOL stop_;
  std::thread thread_;
};

// As the proxy talks to an agent: a new socket with its own context per connection.
void velkRoundTrip(CUINT4 port) {
  auto c = velktest::tlsSocket("proxy");
  cwstring host("127.0.0.1");
  c->connect(host, port, 5000);
  smallToken().send(c.get(), 5000);
  DynToken answer(1);
  answer.recv(c.get(), 5000);
  c->close();
}

void BM_MutualTlsRoundTrip(benchmark::State& state) {
  // The baseline carries the same token's bytes each way.
  const velktest::PlainTlsMessage message = velktest::PlainTlsMessage::of(smallToken());
  velktest::PlainTlsServer plain(message, message);
  VelkServer velk;
  SSL_CTX* ctx = velktest::plainTlsContext("proxy");
  double baseNs = 0, subjectNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    velktest::plainTlsRoundTrip(ctx, plain.port(), message, message);
    auto t1 = Clock::now();
    velkRoundTrip(velk.port());
    auto t2 = Clock::now();
    baseNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    subjectNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  SSL_CTX_free(ctx);
  state.counters["ratio"] = subjectNs / baseNs;
  state.counters["rate_ratio"] = baseNs / subjectNs;
  state.counters["baseline_per_s"] = state.iterations() / (baseNs / 1e9);
  state.counters["project_per_s"] = state.iterations() / (subjectNs / 1e9);
}

void BM_SilentPeerTimeout(benchmark::State& state) {
  velktest::SilentTcpServer silent;
  double cpuMs = 0, wallMs = 0;
  for (auto _ : state) {
    auto c = velktest::tlsSocket("proxy");
    cwstring host("127.0.0.1");
    double cpu0 = velktest::processCpuMs();
    auto t0 = Clock::now();
    try {
      c->connect(host, silent.port(), (CUINT4)state.range(0));
    } catch (const Velk::Exception&) {
    }
    wallMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cpuMs += velktest::processCpuMs() - cpu0;
  }
  state.counters["cpu_share"] = cpuMs / wallMs;
}

}  // namespace

BENCHMARK(BM_MutualTlsRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_SilentPeerTimeout)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);
