// The two clocks every timer of the library reads.
//
// Time-outs and intervals measure on the monotonic clock, so a step of the wall clock never
// shortens or stretches them; the wall clock serves only what is shown, logged or stored.
// Tests may move both clocks (tests/support/SettableClock.h) instead of waiting.
#pragma once

#include <cstdint>

namespace Velk {
namespace Time {

// Milliseconds since the epoch (gettimeofday), plus the test shift.
int64_t wallClockMs();
// Milliseconds on CLOCK_MONOTONIC, plus the test shift; never goes backwards.
int64_t monotonicMs();

// Test hooks: shift the wall clock by a signed amount (replacing an earlier shift), or move the
// monotonic clock forward. Production code never calls them.
void setWallClockShiftMs(int64_t shiftMs);
void advanceMonotonicMs(int64_t ms);

}  // namespace Time
}  // namespace Velk
