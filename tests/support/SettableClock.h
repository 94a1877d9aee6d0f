// Moves the library's clocks for a test instead of waiting: the monotonic clock (every time-out)
// only forwards, the wall clock (what is shown, logged or stored) anywhere. The wall clock is put
// back when the object goes; the monotonic clock stays where it was moved, as a real one would.
#pragma once

#include <cstdint>

#include "Velk/Time/Clock.h"

namespace velktest {

class SettableClock {
 public:
  SettableClock() = default;
  SettableClock(const SettableClock&) = delete;
  SettableClock& operator=(const SettableClock&) = delete;
  ~SettableClock() { Velk::Time::setWallClockShiftMs(0); }

  // Lets ms milliseconds pass on both clocks.
  void advance(int64_t ms) {
    Velk::Time::advanceMonotonicMs(ms);
    wallShift_ += ms;
    Velk::Time::setWallClockShiftMs(wallShift_);
  }

  // Sets the wall clock to the given milliseconds since the epoch; it runs on from there.
  void setWall(int64_t epochMs) {
    Velk::Time::setWallClockShiftMs(0);
    wallShift_ = epochMs - Velk::Time::wallClockMs();
    Velk::Time::setWallClockShiftMs(wallShift_);
  }

 private:
  int64_t wallShift_ = 0;
};

}  // namespace velktest
