/*
 * Implements the timers on the two readings of Clock. TimerMs records a wall mark and a monotonic
 * mark; TTLTimer keeps a 64-bit end on top of the monotonic elapsed time, and TTLTimerSec keeps a
 * deadline in whole monotonic seconds. Time turns wall-clock milliseconds into a local SYSTEMTIME.
 * TimerSecEventDriven owns a thread that polls its TTLTimerSec every 100 ms under a mutex and
 * calls the listener once per arming.
 */
#include "Velk/Time/TTLTimer.h"

#include <time.h>

#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Time/Clock.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace Time {

TimerMs::TimerMs() { start(); }

void TimerMs::start() {
  mark_ = wallClockMs();
  monoMark_ = monotonicMs();
}

int64_t TimerMs::elapsed64() const {
  int64_t d = monotonicMs() - monoMark_;
  // Clamped at 0, so a negative difference never turns into a huge unsigned value where callers
  // cast it.
  return d < 0 ? 0 : d;
}

CUINT4 TimerMs::elapsed() const { return (CUINT4)elapsed64(); }

TTLTimer::TTLTimer(CUINT4 timeoutMs) { start(timeoutMs); }

TTLTimer::TTLTimer() { start(0); }

// start_ is read right after the new mark, so it is normally 0, and end_ is summed in 64 bits so
// it cannot wrap. Example: timeout 1500 gives end_ 1500; 400 ms later remaining() is 1100 and
// isExpired() is false.
void TTLTimer::start(CUINT4 timeoutMs) {
  TimerMs::start();
  start_ = TimerMs::elapsed();
  end_ = (uint64_t)start_ + timeoutMs;
}

// A timeout of 0 gives end_ 0, which is expired at once.
CBOOL TTLTimer::isExpired() const { return end_ <= (uint64_t)elapsed64(); }

CUINT4 TTLTimer::remaining() const {
  uint64_t e = (uint64_t)elapsed64();
  return e >= end_ ? 0 : (CUINT4)(end_ - e);
}

CUINT4 TTLTimer::elapsed() const { return TimerMs::elapsed() - start_; }

timeval TTLTimer::toTimeval() const {
  // One reading: two would let the seconds and the microseconds come from different instants.
  CUINT4 r = remaining();
  timeval tv;
  // For r = 1100: 1 second and 100000 microseconds.
  tv.tv_sec = r / 1000;
  tv.tv_usec = (r % 1000) * 1000;
  return tv;
}

TTLTimerSec::TTLTimerSec() {
  now();
  deadline_ = now_;
}

void TTLTimerSec::now() {
  // Whole seconds, truncated, so set(2) made at 10.9 s gives a deadline of 12 s and expires after
  // 1.1 s; a set(n) waits more than n - 1 and at most n seconds.
  scratch_ = (CUINT4)(monotonicMs() / 1000);
  now_ = scratch_;
}

void TTLTimerSec::set(CUINT4 seconds) {
  now();
  uint64_t d = (uint64_t)now_ + seconds;
  // Saturates instead of wrapping: a deadline past 0xFFFFFFFF becomes 0xFFFFFFFF.
  deadline_ = d > 0xFFFFFFFFu ? 0xFFFFFFFFu : (CUINT4)d;
}

CBOOL TTLTimerSec::isExpired() const { return (uint64_t)deadline_ <= (uint64_t)(monotonicMs() / 1000); }

void Time::now(SYSTEMTIME& out) { fromEpochMs(wallClockMs(), out); }

void Time::fromEpochMs(int64_t epochMs, SYSTEMTIME& out) {
  // Splits toward minus infinity: -1500 first gives ms -500 and sec -1, then ms 500 and sec -2,
  // which is 1.5 s before the epoch.
  int64_t ms = epochMs % 1000;
  int64_t sec = epochMs / 1000;
  if (ms < 0) {
    ms += 1000;
    sec -= 1;
  }
  time_t t = (time_t)sec;
  struct tm tm;
  // localtime_r uses the process's local time zone; a time it cannot convert throws instead of
  // leaving out partly filled.
  if (localtime_r(&t, &tm) == nullptr) VELK_THROW(0, "localtime_r failed for %lld", (long long)sec);
  out.wYear = (UINT2)(tm.tm_year + 1900);
  out.wMonth = (UINT2)(tm.tm_mon + 1);
  out.wDayOfWeek = (UINT2)tm.tm_wday;
  out.wDay = (UINT2)tm.tm_mday;
  out.wHour = (UINT2)tm.tm_hour;
  out.wMinute = (UINT2)tm.tm_min;
  out.wSecond = (UINT2)tm.tm_sec;
  out.wMilliseconds = (UINT2)ms;
}

CUINT4 Time::systemTimeToSecTime(SYSTEMTIME&) { VELK_THROW(0, "Not implemented!"); }

SYSTEMTIME Time::secTimeToSystemTime(CUINT4) { VELK_THROW(0, "Not implemented!"); }

CUINT4 Time::secTimeFromString(cwstring&) { VELK_THROW(0, "Not implemented!"); }

cwstring Time::secTimeToString(CUINT4) { VELK_THROW(0, "Not implemented!"); }

namespace {
constexpr CUINT4 TIMER_CHECK_MS = 100;
constexpr CUINT4 TIMER_STOP_SECONDS = 2;
}  // namespace

TimerSecEventDriven::_TimerSecEventDriven::_TimerSecEventDriven(CUINT4 seconds, TimerListener* listener,
                                                                Velk::Log::LogDispatcher* log)
    : mutex_(0x80000400), deadline_(), fired_(true), listener_(listener), seconds_(seconds) {
  log_ = log;
}

TimerSecEventDriven::_TimerSecEventDriven::_TimerSecEventDriven(CUINT4 seconds, TimerListener* listener)
    : _TimerSecEventDriven(seconds, listener, nullptr) {}

void TimerSecEventDriven::_TimerSecEventDriven::reset() {
  // The deadline and the flag change under the lock that runImpl's test holds, so the test never
  // sees a new deadline with the old flag.
  Velk::Threading::MutexLock hold(mutex_);
  deadline_.set(seconds_);
  fired_.store(false, std::memory_order_release);
}

void TimerSecEventDriven::_TimerSecEventDriven::start() {
  reset();
  run();
}

void TimerSecEventDriven::_TimerSecEventDriven::runImpl() {
  if (log_ != nullptr) VELK_LOGF(log_, 5, "%s", "----- START -----");
  while (!isTerminating()) {
    bool due;
    {
      Velk::Threading::MutexLock hold(mutex_);
      // Test and set in one locked step, so the listener is called once per arming; a reset after
      // this step clears fired_ again and leads to a new firing later.
      due = !fired_.load(std::memory_order_relaxed) && deadline_.isExpired();
      if (due) fired_.store(true, std::memory_order_release);
    }
    if (!due) {
      Velk::Threading::sleepMs(TIMER_CHECK_MS);
      continue;
    }
    // Called without the lock, so the listener may call reset() to arm the timer again; the loop
    // then checks at once without sleeping.
    if (listener_ != nullptr) listener_->timerFired();
  }
  if (log_ != nullptr) VELK_LOGF(log_, 5, "%s", "----- DONE -----");
}

TimerSecEventDriven::TimerSecEventDriven(CUINT4 seconds, TimerListener* listener,
                                         Velk::Log::LogDispatcher* log)
    : log_(log), timer_(new _TimerSecEventDriven(seconds, listener, log)) {}

TimerSecEventDriven::~TimerSecEventDriven() {
  // stop() gives up after about 2 seconds; the join below waits with no limit, for a listener that
  // is still running as well.
  stop();
  // The body runs on the object: it must have ended before the object goes.
  timer_->setTerminate();
  timer_->join();
  delete timer_;
}

void TimerSecEventDriven::start() { timer_->run(); }

void TimerSecEventDriven::stop() {
  timer_->setTerminate();
  TTLTimerSec limit;
  // A whole-second timer, so the wait lasts more than 1 and at most 2 seconds, polled every
  // millisecond.
  limit.set(TIMER_STOP_SECONDS);
  while (timer_->isRunning() && !limit.isExpired()) Velk::Threading::sleepMs(1);
  // The thread is not joined here while its body still runs; the destructor joins it.
  if (timer_->isRunning()) {
    if (log_ != nullptr) VELK_LOGF(log_, 3, "%s", "stop failed");
    return;
  }
  timer_->join();
}

}  // namespace Time
}  // namespace Velk
