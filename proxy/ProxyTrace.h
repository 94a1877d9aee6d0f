// Where a client worker's trace lines go: the proxy's trace log, the worker's category and the
// module text of the request in hand (the client name). The worker owns one and hands it to the
// helpers that write on its behalf (attribute mapping, LDAP verification, replicator requests), so
// that all their lines carry the same category and client name.
#pragma once

#include <cstdarg>
#include <string>

#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogToSyncLog.h"
#include "Velk/Types.h"

class SyncLog;

class ProxyTrace {
 public:
  // The trace log is not owned and may be null (nothing is written then).
  ProxyTrace(SyncLog* log, CUINT4 category);
  ProxyTrace(const ProxyTrace&) = delete;
  ProxyTrace& operator=(const ProxyTrace&) = delete;

  // The module text of later lines: the worker sets it whenever its client name changes; null or
  // "" writes lines without module text. The text is copied.
  void setModule(const char* module);
  // The module text, null when none is set.
  const char* module() const { return module_.empty() ? nullptr : module_.c_str(); }

  // One trace line at level under the worker's category and module text; formats as SyncLog::write.
  void write(int level, const char* format, ...) VELK_PRINTF(3, 4);
  // The same line without module text, whatever is set.
  void writeNoModule(int level, const char* format, ...) VELK_PRINTF(3, 4);
  // True when the trace log admits a line of this level in the worker's category.
  bool passes(int level) const;
  // The log level handed to the LDAP helper program (SyncLog::childLogLevel; 1 without a log).
  CUINT4 childLogLevel() const;

  SyncLog* log() const { return log_; }
  CUINT4 category() const { return category_; }
  // A dispatcher whose one target writes into the same trace log and category, for code that logs
  // records with their source position.
  Velk::Log::LogDispatcher& dispatcher() { return dispatcher_; }

 private:
  void vwrite(const char* module, int level, const char* format, va_list args) VELK_PRINTF(4, 0);

  SyncLog* log_;
  CUINT4 category_;
  std::string module_;
  Velk::Log::LogToSyncLog target_;
  Velk::Log::LogDispatcher dispatcher_;
};
