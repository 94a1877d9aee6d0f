// One scheduled check over 25,000 marked accounts and 25,000 records, against the least such a check
// must do: read the database into the table and write it back. Commands are recorded, not run, and
// the grace period after the lock is skipped. Of the records, half are inactive (disabled: usermod
// and smbpasswd), a quarter are disabled and due for deletion (smbpasswd and userdel), a quarter
// are active. Reports ratio = check time / baseline time and the milliseconds of one check.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "agent/userdb/UserDb.h"
#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"
#include "secagent/SecApp.h"
#include "tests/support/FakeSecPlatform.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

const int USERS = 25000;
const int64_t T2009 = 1238742309;  // 3 April 2009, 07:05:09 UTC

std::string database() {
  std::string file;
  file.reserve(size_t(USERS) * (USERDB_RECORD_LENGTH + 1));
  for (int i = 0; i < USERS; i++) {
    char name[16];
    snprintf(name, sizeof name, "user%05d", i);
    const char status = i % 4 == 2 ? '1' : '0';
    const int64_t seconds = i % 4 == 3 ? T2009 - 60 : T2009 - 86400;
    char line[256];
    snprintf(line, sizeof line, "%-32s : %s : %c : %010u : 01.01.2009  00:00:00:000 : %s\n", name,
             std::string(32, 'X').c_str(), status, unsigned(seconds), std::string(24, 'X').c_str());
    file += line;
  }
  return file;
}

void BM_SecurityCheck(benchmark::State& state) {
  velktest::TempDir dir;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(dir.path().c_str()) != 0) {
    state.SkipWithError("cannot enter a scratch directory");
    return;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  GlobalClock::init();
  velktest::writeFile(
      "velkseca_sys.conf",
      "[SECA_CORE]\nstartTime=07:05\ntimeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=20\n"
      "secPolicy=5\n[SECA_LOG]\nlogFileName=trace.log\nlogLevel=3\nlogToFile=1\n"
      "maxLogFileSize=1073741824\n");
  const std::string file = database();
  velktest::FakeSecPlatform platform;
  for (int i = 0; i < USERS; i++) {
    char name[16];
    snprintf(name, sizeof name, "user%05d", i);
    platform.accounts.push_back({name, "Bench User,SERV_TMP_USER", i % 4 == 2 ? 14000L : -1L});
  }

  double baseNs = 0, checkNs = 0;
  size_t commands = 0;
  for (auto _ : state) {
    // Baseline: the database round trip alone.
    velktest::writeFile(USERDB_FILE, file);
    GlobalClock::pinWallClock(T2009 * 1000);
    GlobalClock::refresh();
    auto app = std::make_unique<SecApp>(&platform);
    if (!app->InitInstance()) {
      state.SkipWithError("the security agent did not start");
      break;
    }
    auto t0 = Clock::now();
    CUINT4 count = 0, active = 0;
    LoadDb(&count, &active, true);
    PutDbRecord(0, file.c_str());  // something to write back
    WriteDb();
    auto t1 = Clock::now();

    velktest::writeFile(USERDB_FILE, file);
    platform.commands.clear();
    auto t2 = Clock::now();
    app->SecurityCheck();
    auto t3 = Clock::now();
    commands = platform.commands.size();
    app->ExitInstance();
    baseNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    checkNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  GlobalClock::unpinWallClock();
  GlobalClock::destroy();
  if (chdir(cwd) != 0) state.SkipWithError("cannot leave the scratch directory");
  state.counters["ratio"] = checkNs / baseNs;
  state.counters["ms_per_check"] = checkNs / 1e6 / double(state.iterations());
  state.counters["commands"] = double(commands);
}

}  // namespace

BENCHMARK(BM_SecurityCheck)->Unit(benchmark::kMillisecond)->Iterations(3);
