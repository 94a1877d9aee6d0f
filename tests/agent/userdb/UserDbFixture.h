// A user database in a fresh working directory, with a trace log file beside it and a pinned clock.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "agent/userdb/UserDb.h"
#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"
#include "tests/support/FileText.h"
#include "tests/support/SettableClock.h"
#include "tests/support/UserDbRecord.h"
#include "tests/support/WorkingDir.h"

namespace userdbtest {

// 3 April 2009, 07:05:09 UTC.
constexpr CUINT4 T2009 = 1238742309;

using velktest::readFile;
using velktest::writeFile;

inline bool exists(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

// One line of the database as the module writes it.
inline std::string record(const std::string& name, char status, const std::string& seconds,
                          const std::string& date, const std::string& last = std::string(24, 'X')) {
  return velktest::userDbRecord(name, status, seconds, date, last);
}

class UserDbTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_NO_FATAL_FAILURE(workDir_.enter());
    SyncLogConfig config;
    memset(&config, 0, sizeof config);
    strcpy(config.logFileName, "trace.log");
    config.logLevel = 3;  // levels 1, 2 and 4: everything the module writes
    config.logToFile = 1;
    config.maxLogFileSize = 64 << 20;
    log_ = std::make_unique<SyncLog>(config);
    log_->configure(255, CAT_USR_DB, 0, 0);
    // Write-through would refresh the cached clock with every line; the lines wait in the ring
    // until the test reads them instead.
    log_->setSyncWrite(0);
    InitDb(log_.get());
    pin(T2009, 4);
  }

  void TearDown() override {
    DestroyDbMutex();
    log_.reset();
    workDir_.leave();
  }

  // Sets the cached clock to the given second and millisecond.
  void pin(CUINT4 seconds, int ms) {
    for (int attempt = 0; attempt < 20; attempt++) {
      clock_.setWall(int64_t(seconds) * 1000 + ms);
      GlobalClock::refresh();
      SYSTEMTIME t;
      GlobalClock::copyTime(&t);
      if (GlobalClock::seconds() == seconds && t.wMilliseconds == ms) return;
    }
    FAIL() << "the cached clock could not be pinned";
  }

  std::string db() const { return readFile(USERDB_FILE); }
  void flushTrace() const {
    while (log_->flushRecord()) {
    }
  }
  std::string trace() const {
    flushTrace();
    return readFile("trace.log");
  }
  bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }

  velktest::WorkingDir workDir_;
  velktest::SettableClock clock_;
  std::unique_ptr<SyncLog> log_;
};

}  // namespace userdbtest
