/*
 * Builds Velk::Exception values. Each throwing constructor turns its printf-style arguments into a
 * va_list and hands them to init. init records the throw site, the wall-clock time, the process
 * and thread ids, the two codes and the expanded message.
 */
#include "Velk/Exception.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace Velk {

// Returns 0 every time. Constructors that take no system error, and the one passed 0, therefore
// store 0.
CUINT4 getLastSystemError() { return 0; }

Exception::Exception(const char* file, CUINT4 line, const char* function, CUINT4 code, const char* format,
                     ...) {
  va_list args;
  va_start(args, format);
  init(file, line, function, code, getLastSystemError(), format, args);
  va_end(args);
}

Exception::Exception(const char* file, CUINT4 line, const char* function, CUINT4 code, CUINT4 systemError,
                     const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Example: VELK_THROW_SYS(5, 0, ...) gives systemError 0, which falls back to
  // getLastSystemError() and so still stores 0.
  init(file, line, function, code, systemError != 0 ? systemError : getLastSystemError(), format, args);
  va_end(args);
}

Exception::Exception(const char* file, CUINT4 line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  init(file, line, function, 0, getLastSystemError(), format, args);
  va_end(args);
}

void Exception::init(const char* file, CUINT4 line, const char* function, CUINT4 code, CUINT4 systemError,
                     const char* format, va_list args) {
  file_.assign(file);
  line_ = line;
  function_.assign(function);
  try {
    Velk::Time::Time::now(time_);
  } catch (const Exception&) {
    // The clock is read inside the constructor, so an exception escaping here would replace the
    // one being built.
    time_ = SYSTEMTIME{};  // a clock that cannot be read must not replace the failure being reported
  }
  processId_ = (CUINT4)getpid();
  threadId_ = (CUINT4)(uintptr_t)pthread_self();
  code_ = code;
  systemError_ = systemError;
  // A longer message is cut to its first 4095 characters.
  char text[4096];
  // The buffer is zeroed first, so a null format leaves an empty message.
  memset(text, 0, sizeof text);
  if (format != nullptr) vsnprintf(text, sizeof text, format, args);
  message_.assign(text);
}

// A default exception has empty strings and a zero time. LogRecord holds one of these in its
// message records.
Exception::Exception() : line_(0), time_{}, processId_(0), threadId_(0), code_(0), systemError_(0) {}

Exception::Exception(const Exception& other) = default;

Exception& Exception::operator=(const Exception& other) = default;

Exception::~Exception() = default;

}  // namespace Velk
