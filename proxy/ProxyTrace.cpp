/*
 * Formats a worker's trace lines into a fixed buffer and hands them to the shared trace log under
 * the worker's category, with or without the module text. With a null log, passes is false, so
 * every write does nothing.
 */
#include "proxy/ProxyTrace.h"

#include <cstdarg>
#include <cstdio>

#include "globals/SyncLog.h"

namespace {

// A little longer than a trace record's text, so that the log's own cut and its "..." apply.
constexpr size_t kLineSize = 1100;

}  // namespace

ProxyTrace::ProxyTrace(SyncLog* log, CUINT4 category)
    : log_(log), category_(category), target_(log, category) {
  dispatcher_.addLog(&target_);
}

void ProxyTrace::setModule(const char* module) { module_ = module != nullptr ? module : ""; }

bool ProxyTrace::passes(int level) const { return log_ != nullptr && log_->passes(category_, level); }

CUINT4 ProxyTrace::childLogLevel() const { return log_ != nullptr ? log_->childLogLevel() : 1; }

void ProxyTrace::write(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(module(), level, format, args);
  va_end(args);
}

void ProxyTrace::writeNoModule(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(nullptr, level, format, args);
  va_end(args);
}

void ProxyTrace::vwrite(const char* module, int level, const char* format, va_list args) {
  // The level check comes first, so a null log_ is never dereferenced and a line the log would
  // drop is never formatted.
  if (!passes(level)) return;
  char line[kLineSize];
  vsnprintf(line, sizeof line, format, args);
  log_->write(category_, module, level, "%s", line);
}
