/*
 * Routes log messages and caught exceptions to the registered Log targets. The logf and
 * logException entry points build a LogRecord and pass it to logRecord. logRecord takes the mutex
 * and then either dispatches at once or, in transaction mode with a context, goes to
 * dispatchTransaction. The dispatcher owns the transaction contexts in an id-keyed map; callers
 * hold only the heap words carrying the ids. dispatch(record, force) relies on the caller holding
 * the mutex, and ForcedLevel raises each target's level to 255 for forced writes.
 */
#include "Velk/Log/LogDispatcher.h"

#include <cstdio>
#include <memory>

#include "Velk/Log/VisibleText.h"

namespace Velk {
namespace Log {

namespace {

// Gives each target the level 255 for one call and restores it even when the target throws.
class ForcedLevel {
 public:
  // The level is saved before it is raised, so the destructor can put it back.
  ForcedLevel(Log* target, CBOOL force) : target_(target), saved_(target->level()), force_(force) {
    if (force_) target_->setLevel(255);
  }
  // Runs during unwinding too, so a target that throws from write keeps its own level.
  ~ForcedLevel() {
    if (force_) target_->setLevel(saved_);
  }
  ForcedLevel(const ForcedLevel&) = delete;
  ForcedLevel& operator=(const ForcedLevel&) = delete;

 private:
  Log* target_;
  CUINT4 saved_;
  CBOOL force_;
};

}  // namespace

LogDispatcher::LogDispatcher() : mutex_(0x80000400), transactionMode_(0) {}

// Frees only the remaining transaction contexts; the targets are left alone.
LogDispatcher::~LogDispatcher() {
  for (auto& entry : contexts_) delete entry.second;
  contexts_.clear();
}

void LogDispatcher::addLog(Log* target) { logs_.push_back(target); }

void LogDispatcher::vlogf(CUINT4* context, const char* file, CUINT4 line, const char* function, CUINT4 level,
                          CUINT4 code, const char* format, va_list args) {
  char formatted[MESSAGE_SIZE];
  char text[MESSAGE_SIZE];
  const int n = vsnprintf(formatted, sizeof formatted, format, args);
  const size_t length = formattedLength(formatted, n, sizeof formatted);
  // The returned count indexes the terminator. Passing sizeof text - 1 as the limit keeps one byte
  // for that terminator.
  text[copyVisible(formatted, length, text, sizeof text - 1)] = '\0';
  LogRecord record(file, line, function, level, code, text, context);
  logRecord(record);
}

void LogDispatcher::logRecord(const LogRecord& record) {
  Velk::Threading::MutexLock lock(mutex_);
  // A record with a context while transaction mode is off is dispatched at once, unforced.
  if (record.context && transactionMode_) {
    dispatchTransaction(*record.context, record);
  } else {
    dispatch(record, 0);
  }
}

void LogDispatcher::logf(const char* file, CUINT4 line, const char* function, CUINT4 level,
                         const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogf(nullptr, file, line, function, level, 0, format, args);
  va_end(args);
}

void LogDispatcher::logf(const char* file, CUINT4 line, const char* function, CUINT4 level, CUINT4 code,
                         const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogf(nullptr, file, line, function, level, code, format, args);
  va_end(args);
}

void LogDispatcher::logf(CUINT4* context, const char* file, CUINT4 line, const char* function, CUINT4 level,
                         const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogf(context, file, line, function, level, 0, format, args);
  va_end(args);
}

void LogDispatcher::logf(CUINT4* context, const char* file, CUINT4 line, const char* function, CUINT4 level,
                         CUINT4 code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogf(context, file, line, function, level, code, format, args);
  va_end(args);
}

void LogDispatcher::logException(const char* file, CUINT4 line, const char* function,
                                 const Velk::Exception& exception) {
  logException(nullptr, file, line, function, exception);
}

void LogDispatcher::logException(CUINT4* context, const char* file, CUINT4 line, const char* function,
                                 const Velk::Exception& exception) {
  LogRecord record(file, line, function, exception, context);
  logRecord(record);
}

void LogDispatcher::dispatch(const LogRecord& record, CBOOL force) {
  for (Log* target : logs_) {
    ForcedLevel forced(target, force);
    target->write(record);
  }
}

void LogDispatcher::dispatch(const LogRecord& record) {
  Velk::Threading::MutexLock lock(mutex_);
  dispatch(record, 0);
}

CUINT4 LogDispatcher::getMask() {
  Velk::Threading::MutexLock lock(mutex_);
  CUINT4 mask = 0;
  // With no targets the mask is 0.
  for (Log* target : logs_) mask |= target->mask();
  return mask;
}

CUINT4 LogDispatcher::getLevel() {
  Velk::Threading::MutexLock lock(mutex_);
  CUINT4 level = 0;
  for (Log* target : logs_) {
    // Whole level values are compared, so category bits count as well.
    if (target->level() > level) level = target->level();
  }
  return level;
}

void LogDispatcher::removeAll() {
  Velk::Threading::MutexLock lock(mutex_);
  for (Log* target : logs_) delete target;
  logs_.clear();
}

void LogDispatcher::removeLog(Log* target) {
  Velk::Threading::MutexLock lock(mutex_);
  // Erasing and then returning at once means the invalidated iterator is never advanced.
  for (auto it = logs_.begin(); it != logs_.end(); ++it) {
    if (*it == target) {
      logs_.erase(it);
      return;
    }
  }
}

CUINT4* LogDispatcher::createTransactionContext() {
  Velk::Threading::MutexLock lock(mutex_);
  // The map is ordered by id: the first gap in 1, 2, 3, ... is the smallest free id.
  CUINT4 id = 1;
  // Example: with ids 1, 2 and 4 taken, the loop matches 1 and 2, stops at 4 because 4 != 3, and
  // returns 3.
  for (const auto& entry : contexts_) {
    if (entry.first != id) break;
    ++id;
  }
  // Both objects stay in unique_ptrs until the map insertion succeeds. If that insertion throws,
  // neither leaks.
  std::unique_ptr<LogTransactionContext> context(new LogTransactionContext);
  std::unique_ptr<CUINT4> word(new CUINT4(id));
  contexts_[id] = context.get();
  // Ownership of the context now passes to contexts_.
  context.release();
  return word.release();
}

void LogDispatcher::releaseTransactionContext(CUINT4* id) {
  if (id == nullptr) return;
  {
    Velk::Threading::MutexLock lock(mutex_);
    auto it = contexts_.find(*id);
    if (it != contexts_.end()) {
      delete it->second;
      contexts_.erase(it);
    }
  }
  // The id word is freed outside the lock. It is freed even when its context was already gone.
  delete id;
}

LogTransactionContext* LogDispatcher::getTransactionContext(const CUINT4& id) {
  // Takes no lock of its own; it relies on the caller's.
  auto it = contexts_.find(id);
  return it == contexts_.end() ? nullptr : it->second;
}

void LogDispatcher::dispatchTransaction(CUINT4 id, const LogRecord& record) {
  LogTransactionContext* context = getTransactionContext(id);
  // With no context for the id (never created, released, or already flushed), the record is
  // written at once with force.
  if (context == nullptr) {
    dispatch(record, 1);
    return;
  }
  // The record is appended before the level test, so the triggering record is written last.
  // Example: records of levels 5 and 4 are kept; a level-3 record then writes all three, forced,
  // in arrival order. That context is deleted, so later records with the same id are forced
  // immediately. A low-4-bit level of 0 is also held back.
  context->records.push_back(record);
  CUINT4 level = record.levelOnly();
  if (level < 1 || level > 3) return;
  for (const LogRecord& kept : context->records) dispatch(kept, 1);
  delete context;
  contexts_.erase(id);
}

}  // namespace Log
}  // namespace Velk
