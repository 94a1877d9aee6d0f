// The account agent's database step after each synchronisation (one last-logon update of the
// last record, the search's worst case) against one fork+exec of /bin/true, the cost every account
// command of the same request pays at least. Reports ratio = update time / fork+exec time.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "agent/userdb/UserDb.h"
#include "globals/GlobalClock.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

void forkExecTrue() {
  pid_t pid = fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    execv("/bin/true", argv);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_UpdateLastLogon(benchmark::State& state) {
  const int records = int(state.range(0));
  velktest::TempDir dir;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(dir.path().c_str()) != 0) {
    state.SkipWithError("no working directory");
    return;
  }
  {
    std::ofstream out(USERDB_FILE, std::ios::binary);
    for (int i = 0; i < records; i++) {
      std::string name = "user" + std::to_string(i);
      out << name << std::string(32 - name.size(), ' ') << " : " << std::string(32, 'X')
          << " : 0 : 1238742309 : 03.04.2009  07:05:09:004 : " << std::string(24, 'X') << "\n";
    }
  }
  InitDb(nullptr);
  GlobalClock::refresh();
  const std::string last = "user" + std::to_string(records - 1);
  double updateNs = 0, forkNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!UpdateDbUser(last.c_str(), 0)) state.SkipWithError("update failed");
    auto t1 = Clock::now();
    forkExecTrue();
    auto t2 = Clock::now();
    updateNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    forkNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ratio"] = updateNs / forkNs;
  state.counters["update_us"] = updateNs / 1000 / double(state.iterations());
  state.counters["fork_exec_us"] = forkNs / 1000 / double(state.iterations());
  DestroyDbMutex();
  if (chdir(cwd) != 0) state.SkipWithError("cannot go back");
}

}  // namespace

BENCHMARK(BM_UpdateLastLogon)->Arg(100)->Arg(1000)->Arg(10000)->Arg(25000)->Unit(benchmark::kMicrosecond);
