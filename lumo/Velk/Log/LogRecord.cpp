/*
 * Builds LogRecords and renders their tag and header columns, and provides Exception::toString
 * with the same formatting. A message record stamps the current time and ids. An exception record
 * copies the time and ids from the exception, so the header tells when and where it was thrown,
 * while file, line and function name the catch site.
 */
#include "Velk/Log/LogRecord.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace Velk {
namespace Log {

LogRecord::LogRecord()
    : line(0), time{}, processId(0), threadId(0), level(0), code(0), systemError(0), context(nullptr) {}

// Null file, function or text pointers become empty strings.
LogRecord::LogRecord(const char* file_, CUINT4 line_, const char* function_, CUINT4 level_, CUINT4 code_,
                     const char* text_, CUINT4* context_)
    : file(file_ ? file_ : ""),
      line(line_),
      function(function_ ? function_ : ""),
      time{},
      processId((CUINT4)getpid()),
      threadId((CUINT4)pthread_self()),
      level(level_),
      code(code_),
      systemError(0),
      text(text_ ? text_ : ""),
      context(context_) {
  Velk::Time::Time::now(time);
}

LogRecord::LogRecord(const char* file_, CUINT4 line_, const char* function_,
                     const Velk::Exception& exception_, CUINT4* context_)
    : file(file_ ? file_ : ""),
      line(line_),
      function(function_ ? function_ : ""),
      time(exception_.time()),
      processId(exception_.processId()),
      threadId(exception_.threadId()),
      level(LOG_LEVEL_EXCEPTION),
      code(exception_.code()),
      systemError(exception_.systemError()),
      text(exception_.message()),
      exception(exception_),
      context(context_) {}

namespace {

std::string narrow(const Velk::cwstring& text) {
  Velk::cwstring copy(text);
  return copy.c_str();
}

// printf into a std::string of the exact length.
std::string formatted(const char* format, ...) VELK_PRINTF(1, 2);
// The first vsnprintf only measures. va_copy keeps a fresh list for the second pass because the
// first one consumes args. Example: "%u" with 42 gives n 2, a 3-byte buffer, then "42". An n of 0
// or below yields an empty string.
std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize((size_t)n + 1);
    vsnprintf(out.data(), out.size(), format, again);
    out.resize((size_t)n);
  }
  va_end(again);
  return out;
}

}  // namespace

std::string LogRecord::tag() const {
  if (isExceptionForm()) {
    return formatted("<%X:%s:%u:S%X:C%X><%s:%u>", level, narrow(exception.function()).c_str(),
                     exception.line(), systemError, code, narrow(function).c_str(), line);
  }
  return formatted("<%X:%s:%u:S%X:C%X>", level, narrow(function).c_str(), line, systemError, code);
}

std::string LogRecord::header() const {
  // The precisions pad with zeros; the process, thread and transaction ids are printed in hex.
  return formatted("%.4u.%.2u.%.2u %.2u:%.2u:%.2u.%.3u %.4X:%.4X:%.2X ", time.wYear, time.wMonth, time.wDay,
                   time.wHour, time.wMinute, time.wSecond, time.wMilliseconds, processId, threadId,
                   transactionId());
}

}  // namespace Log

cwstring Exception::toString() const {
  // The record supplies only the header, and its null context makes the transaction column 0. The
  // single tag that follows names the throw site, not a catch site.
  Log::LogRecord record("", line(), "", *this, nullptr);
  std::string text = record.header() +
                     Log::formatted("<%X:%s:%u:S%X:C%X> ", record.level, Log::narrow(function()).c_str(),
                                    line(), systemError(), code()) +
                     Log::narrow(message());
  return cwstring(text.c_str());
}

}  // namespace Velk
