// The one exception type of the system, thrown by value and caught by reference.
//
// Code families: 0x1000x strings and buffers, 0x2000x tokens, 0x30001 socket time-out (then the
// system error is 0x30001 too; catchers test the pair with isTimeout). A failed socket, TLS, file or
// host-name call carries the call's error number as its code; everything else code 0 and a message.
#pragma once

#include <cstdarg>

#include "Velk/Time/TTLTimer.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {

enum : CUINT4 {
  ERR_NO_STORAGE = 0x10001,
  ERR_RANGE = 0x10002,
  ERR_TOKEN_HEADER = 0x20001,
  ERR_TOKEN_BODY = 0x20002,
  ERR_TOKEN_MISSING = 0x20003,
  ERR_TOKEN_TYPE = 0x20004,
  ERR_TOKEN_ADDRESS = 0x20005,
  ERR_SOCKET_TIMEOUT = 0x30001,
};

// The platform's last system error for an exception: always 0 here.
CUINT4 getLastSystemError();

class Exception {
 public:
  Exception(const char* file, CUINT4 line, const char* function, CUINT4 code, const char* format, ...)
      VELK_PRINTF(6, 7);
  Exception(const char* file, CUINT4 line, const char* function, CUINT4 code, CUINT4 systemError,
            const char* format, ...) VELK_PRINTF(7, 8);
  Exception(const char* file, CUINT4 line, const char* function, const char* format, ...) VELK_PRINTF(5, 6);
  Exception();
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception();

  const Velk::Time::TimerMs& created() const { return created_; }
  const cwstring& file() const { return file_; }
  CUINT4 line() const { return line_; }
  const cwstring& function() const { return function_; }
  const SYSTEMTIME& time() const { return time_; }
  CUINT4 processId() const { return processId_; }
  CUINT4 threadId() const { return threadId_; }
  CUINT4 code() const { return code_; }
  CUINT4 systemError() const { return systemError_; }
  const cwstring& message() const { return message_; }
  // A socket time-out: code and system error both 0x30001.
  bool isTimeout() const { return code_ == ERR_SOCKET_TIMEOUT && systemError_ == ERR_SOCKET_TIMEOUT; }
  // The exception as one log-file line: time, process and thread id, transaction 0, then
  // "<2:function:line:Ssystem error:Ccode> message" (defined with the log records).
  cwstring toString() const;

 private:
  void init(const char* file, CUINT4 line, const char* function, CUINT4 code, CUINT4 systemError,
            const char* format, va_list args);

  Velk::Time::TimerMs created_;
  cwstring file_;
  CUINT4 line_;
  cwstring function_;
  SYSTEMTIME time_;
  CUINT4 processId_;
  CUINT4 threadId_;
  CUINT4 code_;
  CUINT4 systemError_;
  cwstring message_;
};

}  // namespace Velk

// Throws a Velk::Exception from the current place: VELK_THROW(code, format, ...), or with the system
// error: VELK_THROW_SYS(code, systemError, format, ...).
#define VELK_THROW(code, ...) \
  throw ::Velk::Exception(__FILE__, __LINE__, __PRETTY_FUNCTION__, (CUINT4)(code), __VA_ARGS__)
#define VELK_THROW_SYS(code, syserr, ...)                                                            \
  throw ::Velk::Exception(__FILE__, __LINE__, __PRETTY_FUNCTION__, (CUINT4)(code), (CUINT4)(syserr), \
                          __VA_ARGS__)
