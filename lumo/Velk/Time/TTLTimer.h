// Millisecond and second timers, and the local time.
//
// TimerMs keeps an epoch-based mark (it is stored as a time mark); every time-out (TTLTimer,
// TTLTimerSec) measures on the monotonic clock with 64-bit arithmetic, so a wall-clock step never
// shortens or stretches it and no time-out wraps before it has run out.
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
  // Restarts the timer: the mark becomes now.
  void start();
  // Low 32 bits of the milliseconds since start (exact for intervals up to about 49.7 days).
  CUINT4 elapsed() const;
  // Milliseconds since the epoch when the timer was started.
  int64_t mark() const { return mark_; }

 protected:
  // Milliseconds since start, all 64 bits.
  int64_t elapsed64() const;

  int64_t mark_;      // milliseconds since the epoch at start
  int64_t monoMark_;  // monotonic milliseconds at start
};

// A millisecond time-out; made without a time-out (or with 0) it is expired at once.
class TTLTimer : public TimerMs {
 public:
  explicit TTLTimer(CUINT4 timeoutMs);
  TTLTimer();
  // Re-arms the timer with a new time-out counted from now.
  void start(CUINT4 timeoutMs);
  CBOOL isExpired() const;
  // Milliseconds left, 0 once the time-out has run out (never wraps).
  CUINT4 remaining() const;
  // Milliseconds since the timer was armed.
  CUINT4 elapsed() const;
  // The remaining time as select and friends take it, from one reading of the clock.
  timeval toTimeval() const;

 private:
  CUINT4 start_;  // elapsed milliseconds read when armed, normally 0
  uint64_t end_;  // start + time-out, unwrapped
};

// A time-out in whole seconds on the monotonic clock.
class TTLTimerSec {
 public:
  // Armed at construction with no time: expired until set.
  TTLTimerSec();
  // Reads the clock into now.
  void now();
  // Arms the timer: the deadline is now + seconds (kept at the largest value rather than wrapping).
  void set(CUINT4 seconds);
  CBOOL isExpired() const;

 private:
  CUINT4 scratch_;  // the last clock reading
  CUINT4 now_;      // seconds when armed
  CUINT4 deadline_;
};

class Time {
 public:
  // The local time now, from the wall clock.
  static void now(SYSTEMTIME& out);
  // The local time of an instant given in milliseconds since the epoch.
  static void fromEpochMs(int64_t epochMs, SYSTEMTIME& out);
  // The next four are not implemented and throw "Not implemented!" (code 0).
  static CUINT4 systemTimeToSecTime(SYSTEMTIME& t);
  static SYSTEMTIME secTimeToSystemTime(CUINT4 t);
  static CUINT4 secTimeFromString(cwstring& text);
  static cwstring secTimeToString(CUINT4 t);
};

}  // namespace Time
}  // namespace Velk
