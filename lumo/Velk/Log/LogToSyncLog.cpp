/*
 * Forwards each record to a SyncLog trace log as tag and text under the target's category; without
 * a trace log the record is dropped.
 */
#include "Velk/Log/LogToSyncLog.h"

#include <cstdio>

#include "Velk/Log/LogRecord.h"
#include "globals/SyncLog.h"

namespace Velk {
namespace Log {

LogToSyncLog::LogToSyncLog(SyncLog* syncLog, CUINT4 category)
    : Log(0, 0), syncLog_(syncLog), category_(category) {}

void LogToSyncLog::write(const LogRecord& record) {
  if (syncLog_ == nullptr) return;
  char line[1024];
  Velk::cwstring text(record.text);
  snprintf(line, sizeof line, "%s %s", record.tag().c_str(), text.c_str());
  // The line feed is passed separately, so it survives when snprintf has cut the line.
  syncLog_->write(category_, nullptr, 1, "%s%s", line, "\n");
}

}  // namespace Log
}  // namespace Velk
