// What the round-trip benchmarks share: latencies and medians, phases of clients running at once,
// the plain mutual-TLS baseline server in a process of its own, and the start of a benchmark program
// inside tools/sandbox, where the real daemons may run as root without touching the host.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "tests/support/Sandbox.h"
#include "tests/support/net/PlainTls.h"

namespace velkbench {

using Clock = std::chrono::steady_clock;

inline double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `clients` threads that each make `count` round trips with `one`, and returns the phase's wall
// time in milliseconds; every latency is appended to `latencies`.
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

// A plain mutual-TLS server (PlainTlsServer) that this program runs in a process of its own, as the
// daemons run in theirs: a server sharing the client's process is spared the switches between
// address spaces at every turn of the handshake, which makes it an unfairly fast baseline. The child
// is this program re-executed with kServeArgument and the mode; its main() hands that to
// servePlainTls() with the messages the benchmark carries. It serves until its standard input ends,
// that is until this object is destroyed.
class PlainTlsProcess {
 public:
  static constexpr const char* kServeArgument = "--serve-plain-tls";
  static constexpr const char* kDirect = "direct";
  static constexpr const char* kHandOff = "handoff";
  // As kDirect, with the certificate chain sent as the daemons send theirs (PlainTlsChain::Rootless).
  static constexpr const char* kDirectRootless = "direct-rootless";

  // mode: kDirect, kHandOff or kDirectRootless. Aborts when the server does not start: a missing baseline must not
  // pass for a measured one.
  explicit PlainTlsProcess(const char* mode) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // dup2 leaves the copies without O_CLOEXEC: the server keeps them, and nothing else.
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl("/proc/self/exe", program_invocation_short_name, kServeArgument, mode, (char*)nullptr);
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    keepAlive_ = toChild[1];
    // The server writes its port and a newline once it listens; end of file means it failed.
    std::string text;
    char c;
    while (pid_ > 0 && text.size() < 16 && read(fromChild[0], &c, 1) == 1 && c != '\n') text += c;
    close(fromChild[0]);
    port_ = (CUINT4)std::atoi(text.c_str());
    if (pid_ < 0 || port_ == 0) std::abort();
  }
  ~PlainTlsProcess() {
    close(keepAlive_);  // the server ends when its standard input does
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  PlainTlsProcess(const PlainTlsProcess&) = delete;
  PlainTlsProcess& operator=(const PlainTlsProcess&) = delete;
  CUINT4 port() const { return port_; }

 private:
  pid_t pid_;
  int keepAlive_;
  CUINT4 port_;
};

// The server half of PlainTlsProcess, called by main() for kServeArgument: serves `request` and
// `answer` in `mode` with `threads` serving threads, writes its port to standard output, and returns
// 0 once standard input ends (2 for an unknown mode).
inline int servePlainTls(const char* mode, const velktest::PlainTlsMessage& request,
                         const velktest::PlainTlsMessage& answer, int threads) {
  velktest::PlainTlsServer::Mode m;
  velktest::PlainTlsChain chain = velktest::PlainTlsChain::OpenSsl;
  if (std::strcmp(mode, PlainTlsProcess::kDirect) == 0)
    m = velktest::PlainTlsServer::Mode::Direct;
  else if (std::strcmp(mode, PlainTlsProcess::kDirectRootless) == 0) {
    m = velktest::PlainTlsServer::Mode::Direct;
    chain = velktest::PlainTlsChain::Rootless;
  } else if (std::strcmp(mode, PlainTlsProcess::kHandOff) == 0)
    m = velktest::PlainTlsServer::Mode::HandOff;
  else {
    std::fprintf(stderr, "%s %s: unknown mode '%s'\n", program_invocation_short_name,
                 PlainTlsProcess::kServeArgument, mode);
    return 2;
  }
  Velk::Security::CryptoProviderOpenSSL::init();
  {
    velktest::PlainTlsServer server(request, answer, threads, m, chain);
    std::printf("%u\n", (unsigned)server.port());
    std::fflush(stdout);
    char c;
    for (ssize_t n; (n = read(0, &c, 1)) > 0 || (n < 0 && errno == EINTR);) {
    }
  }
  Velk::Security::CryptoProviderOpenSSL::cleanup();
  return 0;
}

// Runs this program again inside tools/sandbox and returns its status (77: no sandbox here).
inline int runInSandbox(int argc, char** argv) {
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

// main() of a benchmark of the real daemons: outside the sandbox it runs itself inside it (and
// measures nothing where the sandbox cannot be made); inside, it runs the registered benchmarks.
inline int sandboxBenchmarkMain(int argc, char** argv, const char* program) {
  if (!Velk::Testing::insideSandbox()) {
    int status = runInSandbox(argc, argv);
    if (status != 77) return status;
    std::fprintf(stderr,
                 "%s: tools/sandbox is not available here (it needs root and namespaces); nothing "
                 "measured\n",
                 program);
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

}  // namespace velkbench
