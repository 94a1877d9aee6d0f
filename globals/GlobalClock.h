// The process-wide cached clock.
//
// Readers see the moment of the last refresh(), not the current time: the daemons' main loops
// refresh it on every pass. The wall-clock fields (seconds, local time) are for what is shown or
// stored; the millisecond tick (msSinceStart) follows the monotonic clock, so that ages and
// time-outs measured on it survive a step of the wall clock.
#pragma once

#include <cstdint>

#include "Velk/Types.h"

class GlobalClock {
 public:
  // Before the application starts / after it has ended.
  static void init();
  static void destroy();

  static void refresh();
  static void copyTime(SYSTEMTIME* out);
  // The cached wall-clock seconds since the epoch (unsigned: valid up to 2106).
  static CUINT4 seconds();
  // Sets the start of the millisecond tick to the cached moment.
  static void resetStart();
  // Milliseconds from resetStart() to the last refresh(): low 32 bits, and the full 64-bit count.
  static CUINT4 msSinceStart();
  static uint64_t msSinceStart64();

  // Test hook: while a moment (milliseconds since the epoch) is pinned, refresh() takes it as the
  // wall-clock time, so that time stamps come out the same on every run. Production code never
  // calls it.
  static void pinWallClock(int64_t epochMs);
  static void unpinWallClock();
};
