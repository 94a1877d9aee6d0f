// A security agent in a fresh working directory: its configuration file, the user database, the
// trace log file beside them, a pinned clock (UTC) and the fake system calls.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "agent/userdb/UserDb.h"
#include "globals/GlobalClock.h"
#include "secagent/SecApp.h"
#include "tests/support/FakeSecPlatform.h"
#include "tests/support/FileText.h"
#include "tests/support/UserDbRecord.h"
#include "tests/support/WorkingDir.h"

namespace secatest {

// Friday 3 April 2009, 07:05:09 UTC.
constexpr CUINT4 T2009 = 1238742309;

// One line of the user database.
inline std::string record(const std::string& name, char status, CUINT4 seconds,
                          const std::string& last = std::string(24, 'X')) {
  return velktest::userDbRecord(name, status, seconds, last);
}

// The [SECA_CORE] lines of a configuration, with a trace log that takes levels 1, 2 and 4.
inline std::string config(const std::string& core) {
  return "[SECA_CORE]\n" + core +
         "\n[SECA_LOG]\nlogFileName=trace.log\nlogLevel=3\nlogToFile=1\nmaxLogFileSize=67108864\n";
}

class SecAppTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_NO_FATAL_FAILURE(workDir_.enter());
    GlobalClock::init();
    pin(int64_t(T2009) * 1000);
    // A pause lets its time pass on the pinned clock.
    fake_.onPause = [this](CUINT4 ms) { pin(pinnedMs_ + ms); };
  }

  void TearDown() override {
    app_.reset();
    GlobalClock::unpinWallClock();
    GlobalClock::destroy();
    workDir_.leave();
  }

  void pin(int64_t epochMs) {
    pinnedMs_ = epochMs;
    GlobalClock::pinWallClock(epochMs);
    GlobalClock::refresh();
  }
  void pinSeconds(int64_t seconds) { pin(seconds * 1000); }

  // Writes the configuration and starts a new application object on it.
  CBOOL start(const std::string& core) {
    velktest::writeFile("velkseca_sys.conf", config(core));
    app_ = std::make_unique<SecApp>(&fake_);
    return app_->InitInstance();
  }

  std::string trace() const { return velktest::readFile("trace.log"); }
  bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }
  std::string db() const { return velktest::readFile(USERDB_FILE); }

  velktest::WorkingDir workDir_;
  int64_t pinnedMs_ = 0;
  velktest::FakeSecPlatform fake_;
  std::unique_ptr<SecApp> app_;
};

}  // namespace secatest
