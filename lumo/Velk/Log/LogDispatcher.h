// Hands log messages and caught exceptions, as LogRecords, to a list of log targets.
//
// In the daemons every thread owns one dispatcher with one LogToSyncLog target of its own trace
// category. The dispatcher does not own its targets (removeAll deletes them on request). Its mutex
// is not recursive: a target must never log through the dispatcher that calls it.
#pragma once

#include <cstdarg>
#include <map>
#include <vector>

#include "Velk/Exception.h"
#include "Velk/Log/Log.h"
#include "Velk/Log/LogRecord.h"
#include "Velk/Log/LogTransactionContext.h"
#include "Velk/Threading/Thread.h"
#include "Velk/Types.h"

namespace Velk {
namespace Log {

class LogDispatcher {
 public:
  // Longest message text: the format is expanded into this many bytes, terminator included.
  static constexpr CUINT4 MESSAGE_SIZE = 4096;

  LogDispatcher();
  ~LogDispatcher();
  LogDispatcher(const LogDispatcher&) = delete;
  LogDispatcher& operator=(const LogDispatcher&) = delete;

  // Appends a target (not owned). Takes no lock: call it before the owning thread logs.
  void addLog(Log* target);

  // Formats a message (its own final line feed dropped, since every target ends the record itself;
  // other control bytes as caret stand-ins, so one message stays one line; at most 4095 characters)
  // and dispatches it with code 0 or the given code word. The context forms attach the
  // transaction id the caller got from createTransactionContext.
  void logf(const char* file, CUINT4 line, const char* function, CUINT4 level, const char* format, ...)
      VELK_PRINTF(6, 7);
  void logf(const char* file, CUINT4 line, const char* function, CUINT4 level, CUINT4 code,
            const char* format, ...) VELK_PRINTF(7, 8);
  void logf(CUINT4* context, const char* file, CUINT4 line, const char* function, CUINT4 level,
            const char* format, ...) VELK_PRINTF(7, 8);
  void logf(CUINT4* context, const char* file, CUINT4 line, const char* function, CUINT4 level, CUINT4 code,
            const char* format, ...) VELK_PRINTF(8, 9);

  // Dispatches a caught exception as a level-2 record; file, line and function name the catch site.
  void logException(const char* file, CUINT4 line, const char* function, const Velk::Exception& exception);
  void logException(CUINT4* context, const char* file, CUINT4 line, const char* function,
                    const Velk::Exception& exception);

  // Calls every target in order. With force each target's level is 255 for its call and restored
  // after it. The caller holds the dispatcher's mutex.
  void dispatch(const LogRecord& record, CBOOL force);
  // Takes the mutex itself and dispatches without force.
  void dispatch(const LogRecord& record);

  // OR of the targets' masks.
  CUINT4 getMask();
  // The highest level of the targets, 0 without targets.
  CUINT4 getLevel();
  // Deletes every target and empties the list.
  void removeAll();
  // Removes the first entry equal to the pointer, without deleting the target.
  void removeLog(Log* target);

  // A new context under the smallest free id from 1 upwards. The id comes in a heap word that the
  // caller hands back to releaseTransactionContext.
  CUINT4* createTransactionContext();
  // Deletes the context of that id if it still exists and frees the id word; null is ignored.
  void releaseTransactionContext(CUINT4* id);
  // The context of the id or null. The caller holds the dispatcher's mutex.
  LogTransactionContext* getTransactionContext(const CUINT4& id);

 protected:
  // Keeps records of a transaction back until one of level 1, 2 or 3 arrives, then writes all of
  // them with force. Reached only in transaction mode.
  void dispatchTransaction(CUINT4 id, const LogRecord& record);
  void logRecord(const LogRecord& record);
  void vlogf(CUINT4* context, const char* file, CUINT4 line, const char* function, CUINT4 level, CUINT4 code,
             const char* format, va_list args) VELK_PRINTF(8, 0);

  std::vector<Log*> logs_;
  Velk::Threading::Mutex mutex_;
  CBOOL transactionMode_;  // no operation of the library sets it
  std::map<CUINT4, LogTransactionContext*> contexts_;
};

}  // namespace Log
}  // namespace Velk

// Logs from the current source position through a dispatcher:
// VELK_LOGF(dispatcher, level, format, ...) or VELK_LOGF(dispatcher, level, code, format, ...).
#define VELK_LOGF(dispatcher, level, ...) \
  (dispatcher)->logf(__FILE__, __LINE__, __PRETTY_FUNCTION__, (level), __VA_ARGS__)
// Logs a caught Velk::Exception with the current source position as the catch site.
#define VELK_LOG_EXCEPTION(dispatcher, exception) \
  (dispatcher)->logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, (exception))
