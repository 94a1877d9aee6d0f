// Millisecond and second timers, and the local time.
//
// TimerMs keeps an epoch-based mark (it is stored as a time mark); every time-out (TTLTimer,
// TTLTimerSec) measures on the monotonic clock, so a wall-clock step never shortens or stretches it.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "Velk/Types.h"

namespace Velk {
class cwstring;
namespace Time {

class TimerMs {
 public:
  TimerMs();
  void start();
  // Low 32 bits of the milliseconds since start.
  CUINT4 elapsed() const;
  int64_t mark() const { return mark_; }

 protected:
  int64_t mark_;      // milliseconds since the epoch at start
  int64_t monoMark_;  // monotonic milliseconds at start
};

class TTLTimer : public TimerMs {
 public:
  explicit TTLTimer(CUINT4 timeoutMs);
  TTLTimer();  // expired at once
  void start(CUINT4 timeoutMs);
  CBOOL isExpired() const;
  CUINT4 remaining() const;
  CUINT4 elapsed() const;
  timeval toTimeval() const;

 private:
  CUINT4 start_;
  CUINT4 end_;
};

class TTLTimerSec {
 public:
  TTLTimerSec();
  void now();
  void set(CUINT4 seconds);
  CBOOL isExpired() const;

 private:
  CUINT4 scratch_;
  CUINT4 now_;
  CUINT4 deadline_;
};

class Time {
 public:
  static void now(SYSTEMTIME& out);
  static CUINT4 systemTimeToSecTime(SYSTEMTIME& t);
  static SYSTEMTIME secTimeToSystemTime(CUINT4 t);
  static CUINT4 secTimeFromString(cwstring& text);
  static cwstring secTimeToString(CUINT4 t);
};

}  // namespace Time
}  // namespace Velk
