// Log target that turns each record into one trace-log line of its own category.
#pragma once

#include "Velk/Log/Log.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Types.h"

class SyncLog;

namespace Velk {
namespace Log {

class LogToSyncLog : public Log {
 public:
  // The trace log is not owned. The category may carry an instance number in its upper 16 bits.
  LogToSyncLog(SyncLog* syncLog, CUINT4 category);
  // Writes "<tag> text" (at most 1023 characters) as a level-1 trace message of the category; the
  // trace log's own filter decides, whatever the record's level.
  void write(const LogRecord& record) override;

  CUINT4 category() const { return category_; }

 private:
  SyncLog* syncLog_;
  CUINT4 category_;
};

// A dispatcher of its own whose one target is the trace log under a category: what a thread or a
// start-up step records its exceptions through.
struct SyncLogDispatcher {
  SyncLogDispatcher(SyncLog* syncLog, CUINT4 category) : target(syncLog, category) {
    dispatcher.addLog(&target);
  }
  ~SyncLogDispatcher() { dispatcher.removeLog(&target); }
  SyncLogDispatcher(const SyncLogDispatcher&) = delete;
  SyncLogDispatcher& operator=(const SyncLogDispatcher&) = delete;

  LogToSyncLog target;
  LogDispatcher dispatcher;
};

}  // namespace Log
}  // namespace Velk
