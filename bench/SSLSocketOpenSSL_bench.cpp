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

// The wire form of the small token, for the baseline.
struct Wire {
  ByteBuffer header, body;
  Wire() { smallToken().serialize(header, body); }
};
const Wire& wire() {
  static Wire w;
  return w;
}

SSL_CTX* plainContext(const std::string& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_use_certificate_file(ctx, velktest::pkiFile(identity + ".pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, velktest::pkiFile(identity + ".key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx, velktest::pkiFile("ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

void noDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

bool readAll(SSL* ssl, unsigned char* buf, int n) {
  int have = 0;
  while (have < n) {
    int rc = SSL_read(ssl, buf + have, n - have);
    if (rc <= 0) return false;
    have += rc;
  }
  return true;
}

// The plain OpenSSL server: blocking accept, handshake, echo one message, close.
class PlainServer {
 public:
  PlainServer() : ctx_(plainContext("agent")), stop_(false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, (sockaddr*)&a, sizeof(a));
    listen(fd_, 64);
    getsockname(fd_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PlainServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  CUINT4 port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      noDelay(c);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      const Wire& w = wire();
      std::vector<unsigned char> buf(w.header.size() + w.body.size());
      if (SSL_accept(ssl) == 1 && readAll(ssl, buf.data(), (int)w.header.size()) &&
          readAll(ssl, buf.data() + w.header.size(), (int)w.body.size())) {
        SSL_write(ssl, w.header.data(), (int)w.header.size());
        SSL_write(ssl, w.body.data(), (int)w.body.size());
      }
      SSL_free(ssl);
      ::close(c);
      ERR_clear_error();
    }
  }
  SSL_CTX* ctx_;
  int fd_;
  CUINT4 port_;
  std::atomic<bool> stop_;
  std::thread thread_;
};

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

void plainRoundTrip(SSL_CTX* ctx, CUINT4 port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&to, sizeof(to)) != 0) abort();
  noDelay(fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const Wire& w = wire();
  std::vector<unsigned char> buf(w.header.size() + w.body.size());
  if (SSL_connect(ssl) != 1 ||
      SSL_write(ssl, w.header.data(), (int)w.header.size()) != (int)w.header.size() ||
      SSL_write(ssl, w.body.data(), (int)w.body.size()) != (int)w.body.size() ||
      !readAll(ssl, buf.data(), (int)w.header.size()) ||
      !readAll(ssl, buf.data() + w.header.size(), (int)w.body.size()))
    abort();
  SSL_free(ssl);
  ::close(fd);
}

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
  PlainServer plain;
  VelkServer velk;
  SSL_CTX* ctx = plainContext("proxy");
  double baseNs = 0, subjectNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    plainRoundTrip(ctx, plain.port());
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
