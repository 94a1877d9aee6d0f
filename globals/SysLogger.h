// The syslog channel: life events of the daemons and the trace log's own failures.
//
// One process-wide channel, usable before open() and from any thread. Every message is formatted,
// its own final line feed dropped (syslog ends the line), its other control bytes written as caret
// stand-ins ("^J", "^[", "^?"), cut to at most 255 characters and handed to syslog as data, never as
// a format.
#pragma once

#include <cstdarg>

#include "Velk/Types.h"

class SysLogger {
 public:
  enum : CUINT4 { MAX_TEXT = 255 };

  // openlog with the ident (copied), LOG_PID | LOG_CONS | LOG_NDELAY and facility LOG_LOCAL1.
  static void open(const char* ident);
  // Levels: 6 warning, 7 error, 8 info, 9 error; any other level is logged as a warning.
  static void log(CUINT4 level, const char* format, ...) VELK_PRINTF(2, 3);
  static void vlog(CUINT4 level, const char* format, va_list args) VELK_PRINTF(2, 0);
  // The syslog priority a level maps to.
  static int priority(CUINT4 level);

  // The process-wide instance closes the channel at exit.
  SysLogger() = default;
  ~SysLogger();
  SysLogger(const SysLogger&) = delete;
  SysLogger& operator=(const SysLogger&) = delete;
};
