// The trace log that the agent's modules write to in tests.
#pragma once

#include <memory>
#include <string>

#include "globals/SyncLog.h"
#include "tests/support/TextField.h"

namespace velktest {

// A trace log into file: levels 1, 2 and 4 of every category (level number 3; 5 admits levels up
// to 16), each line written out at once, so that a test reads what a call traced as soon as the
// call returns.
inline std::unique_ptr<SyncLog> makeTraceLog(const std::string& file, int levelNumber = 3) {
  SyncLogConfig logConfig{};
  setText(logConfig.logFileName, file);
  logConfig.logLevel = levelNumber;
  logConfig.logToFile = 1;
  logConfig.maxLogFileSize = 1 << 24;
  auto log = std::make_unique<SyncLog>(logConfig);
  log->configure(255, 0x7F, 0, false);
  log->setSyncWrite(1);
  return log;
}

}  // namespace velktest
