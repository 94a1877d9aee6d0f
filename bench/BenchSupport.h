// What the round-trip benchmarks share: latencies and medians, phases of clients running at once,
// and the start of a benchmark program inside tools/sandbox, where the real daemons may run as root
// without touching the host.
#pragma once

#include <benchmark/benchmark.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "tests/support/Sandbox.h"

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
