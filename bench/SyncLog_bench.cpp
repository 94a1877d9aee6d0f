// The cost of one trace message with write-through, against the least a logger can do: format the
// same line into a fixed buffer and append it with one write(2). Each iteration runs both and the
// benchmark reports ratio = SyncLog time / baseline time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_WriteThrough(benchmark::State& state) {
  const int n = (int)state.range(0);
  velktest::TempDir dir;
  GlobalClock::init();
  SyncLogConfig config;
  memset(&config, 0, sizeof config);
  snprintf(config.logFileName, sizeof config.logFileName, "%s", dir.file("agent.log").c_str());
  config.logLevel = 3;
  config.logToFile = 1;
  config.maxLogFileSize = 0xFFFFFFFFu;
  auto log = std::make_unique<SyncLog>(config);
  log->configure(255, 0x7F, 0, 0);
  std::string basePath = dir.file("baseline.log");
  int fd = open(basePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);

  double baseNs = 0, subjectNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      char line[1152];
      SYSTEMTIME t;
      GlobalClock::refresh();
      GlobalClock::copyTime(&t);
      int len = snprintf(line, sizeof line,
                         "%02d.%02d.%d  %02d:%02d:%02d:%03d LOGIC1   %8X  SyncLogic    -> %s %d%s", t.wDay,
                         t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                         (CUINT4)pthread_self(), "request served for user", i, "\n");
      benchmark::DoNotOptimize(write(fd, line, (size_t)len));
    }
    auto t1 = Clock::now();
    for (int i = 0; i < n; ++i)
      log->write(CAT_LOGIC1, "SyncLogic", 1, "%s %d%s", "request served for user", i, "\n");
    auto t2 = Clock::now();
    baseNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    subjectNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  close(fd);
  log.reset();
  GlobalClock::destroy();
  state.counters["ratio"] = subjectNs / baseNs;
  state.counters["ns_per_message"] = subjectNs / ((double)state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_WriteThrough)->Arg(256);
