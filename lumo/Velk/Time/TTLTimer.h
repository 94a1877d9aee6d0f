// Millisecond and second timers, and the local time.
//
// TimerMs keeps an epoch-based mark (it is stored as a time mark); every time-out (TTLTimer,
// TTLTimerSec) measures on the monotonic clock with 64-bit arithmetic, so a wall-clock step never
// shortens or stretches it and no time-out wraps before it has run out.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "Velk/Threading/Thread.h"
#include "Velk/Types.h"

namespace Velk {
class cwstring;
namespace Log {
class LogDispatcher;
}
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

// What a TimerSecEventDriven calls when its time has come; the call runs on the timer's thread.
class TimerListener {
 public:
  virtual void timerFired() = 0;
  virtual ~TimerListener() = default;
};

// A one-shot timer: its thread calls the listener once when the armed number of seconds has passed
// (checked every 100 ms on the monotonic clock), then waits, still running, until it is armed again
// or stopped. Not armed, it never fires. A stopped timer keeps its thread's stop request, so it is
// not started again; a new timer takes its place. No daemon uses it.
class TimerSecEventDriven {
 public:
  class _TimerSecEventDriven : public Velk::Threading::Thread {
   public:
    // Not armed: the timer does not fire before reset() or start().
    _TimerSecEventDriven(CUINT4 seconds, TimerListener* listener, Velk::Log::LogDispatcher* log);
    _TimerSecEventDriven(CUINT4 seconds, TimerListener* listener);
    // Logs "----- START -----", fires when due, and logs "----- DONE -----" once stopped.
    void runImpl() override;
    // Arms the timer: it fires once, seconds from now. Deadline and flag change together, so a
    // reset never fires on the deadline it replaces.
    void reset();
    // reset(), then starts the thread.
    void start();
    bool hasFired() const { return fired_.load(std::memory_order_acquire); }

   private:
    Velk::Threading::Mutex mutex_;  // over deadline_ and the change of fired_
    TTLTimerSec deadline_;
    std::atomic<bool> fired_;
    TimerListener* listener_;  // not owned; may be null
    CUINT4 seconds_;
  };

  // The listener is not owned and must outlive the timer's thread; log may be null.
  TimerSecEventDriven(CUINT4 seconds, TimerListener* listener, Velk::Log::LogDispatcher* log = nullptr);
  // Stops the thread and waits for its end, however long the listener takes.
  ~TimerSecEventDriven();
  TimerSecEventDriven(const TimerSecEventDriven&) = delete;
  TimerSecEventDriven& operator=(const TimerSecEventDriven&) = delete;

  // Starts the thread without arming it.
  void start();
  // Asks the thread to end and waits up to 2 seconds; if it still runs, logs "stop failed" (level 3)
  // when a log is set. Throws nothing.
  void stop();
  _TimerSecEventDriven& timer() { return *timer_; }

 private:
  Velk::Log::LogDispatcher* log_;
  _TimerSecEventDriven* timer_;
};

}  // namespace Time
}  // namespace Velk
