/*
 * Tests for the millisecond and second time-out timers and the local-time helpers, all against a
 * SettableClock that the test advances or steps by hand. Each timer test creates its SettableClock
 * before the timers it checks, and the assertions rely on those timers following its advance and
 * setWall calls. The timer cases cover unarmed and zero intervals, expiry, intervals beyond 32
 * bits of milliseconds and wall-clock steps. The Time cases split epoch milliseconds into
 * SYSTEMTIME fields under TZ=UTC and check that the conversions throw.
 */
#include "Velk/Time/TTLTimer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "Velk/Exception.h"
#include "Velk/Time/Clock.h"
#include "Velk/cwstring.h"
#include "tests/support/SettableClock.h"
#include "tests/support/VelkExpect.h"

using Velk::Time::TimerMs;
using Velk::Time::TTLTimer;
using Velk::Time::TTLTimerSec;
using velktest::SettableClock;

namespace {

// Milliseconds a timeval stands for.
long long msOf(const timeval& tv) { return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000; }

}  // namespace

TEST(TTLTimer, WithoutTimeIsExpiredAtOnce) {
  // A default-constructed timer and one armed with zero both count as expired at once, with
  // nothing remaining and a zero timeval.
  for (TTLTimer t : {TTLTimer(), TTLTimer(0)}) {
    EXPECT_TRUE(t.isExpired());
    EXPECT_EQ(t.remaining(), 0u);
    timeval tv = t.toTimeval();
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
  }
}

TEST(TTLTimer, RunsOutOnTheMonotonicClock) {
  SettableClock clock;
  TTLTimer t(1500);
  EXPECT_FALSE(t.isExpired());
  // The bounds leave room below 1500 for any time that passes before the check.
  EXPECT_LE(t.remaining(), 1500u);
  EXPECT_GT(t.remaining(), 1000u);

  clock.advance(1250);
  EXPECT_FALSE(t.isExpired());
  EXPECT_GE(t.elapsed(), 1250u);
  // After 1250 of 1500 ms, about 250 ms remain, so the timeval must give 150 to 250 ms, and
  // tv_usec must stay below one second.
  timeval tv = t.toTimeval();
  EXPECT_LE(msOf(tv), 250);
  EXPECT_GT(msOf(tv), 150);
  EXPECT_LT(tv.tv_usec, 1000000) << "seconds and microseconds from one reading";

  // The last 250 ms reach exactly 1500, which already counts as expired.
  clock.advance(250);
  EXPECT_TRUE(t.isExpired());
  EXPECT_EQ(t.remaining(), 0u) << "never wraps below zero";
  EXPECT_EQ(msOf(t.toTimeval()), 0);

  // start re-arms from the current reading, so 100 ms lie ahead again even though 1500 have
  // passed.
  t.start(100);
  EXPECT_FALSE(t.isExpired()) << "re-armed from now";
}

TEST(TTLTimer, IntervalsBeyond32BitsStillExpire) {
  SettableClock clock;
  TTLTimer t(1000);
  // 0xFFFFFFFF is the largest 32-bit interval, and the advance of 2^32 + 5 ms passes it too.
  TTLTimer longest(0xFFFFFFFF);
  // Past 2^32 ms the low 32 bits of the elapsed time are small again; the time-out must not revive.
  clock.advance(0x100000000LL + 5);
  EXPECT_TRUE(t.isExpired());
  EXPECT_EQ(t.remaining(), 0u);
  EXPECT_TRUE(longest.isExpired());
}

TEST(TTLTimer, WallClockStepsDoNotMoveTimeouts) {
  SettableClock clock;
  TTLTimer t(60000);
  // mark measures from now on the monotonic reading, so neither it nor the 60 s time-out moves
  // when only wall time is set.
  TimerMs mark;
  clock.setWall(1000);  // back to 1970
  EXPECT_FALSE(t.isExpired());
  EXPECT_GT(t.remaining(), 59000u);
  EXPECT_LT(mark.elapsed(), 1000u);
  mark.start();
  // After start, the mark is the wall reading, which setWall made 1000 ms, hence below 2000.
  EXPECT_LT(mark.mark(), 2000) << "the mark itself is wall-clock time";
  clock.setWall(4000000000000LL);  // far ahead
  EXPECT_FALSE(t.isExpired());
}

TEST(TTLTimerSec, CountsWholeSeconds) {
  SettableClock clock;
  TTLTimerSec unarmed;
  EXPECT_TRUE(unarmed.isExpired());

  TTLTimerSec t;
  // set takes whole seconds, so 2 expires after exactly 2000 ms.
  t.set(2);
  EXPECT_FALSE(t.isExpired());
  clock.advance(2000);
  EXPECT_TRUE(t.isExpired());

  t.set(0);
  EXPECT_TRUE(t.isExpired());

  // 0xFFFFFFFF seconds lies far beyond the 1000000 ms advanced, so the timer must still be
  // pending.
  t.set(0xFFFFFFFF);
  clock.advance(1000000);
  EXPECT_FALSE(t.isExpired()) << "a long deadline does not wrap into the past";
}

TEST(Time, LocalTimeFields) {
  // With UTC and tzset the expected fields do not depend on the machine's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int64_t epochMs;
    // Fields are in SYSTEMTIME order: year, month, day of week (0 is Sunday), day, hour, minute,
    // second, milliseconds.
    SYSTEMTIME expected;
  } cases[] = {
      {1672574400250LL, {2023, 1, 0, 1, 12, 0, 0, 250}},      // a Sunday in January
      {1672531199999LL, {2022, 12, 6, 31, 23, 59, 59, 999}},  // the Saturday before
      {1709208000000LL, {2024, 2, 4, 29, 12, 0, 0, 0}},       // a leap day
      {4102444800000LL, {2100, 1, 5, 1, 0, 0, 0, 0}},         // after 2038
  };
  for (auto& c : cases) {
    SYSTEMTIME t;
    Velk::Time::Time::fromEpochMs(c.epochMs, t);
    // memcmp covers the whole struct, so every field, day of week and milliseconds included, must
    // match.
    EXPECT_EQ(0, memcmp(&t, &c.expected, sizeof t))
        << c.epochMs << ": " << t.wYear << "-" << t.wMonth << "-" << t.wDay << " dow " << t.wDayOfWeek << " "
        << t.wHour << ":" << t.wMinute << ":" << t.wSecond << "." << t.wMilliseconds;
  }

  SettableClock clock;
  // now reads wall time from the SettableClock, set here to the first case's instant.
  clock.setWall(1672574400250LL);
  SYSTEMTIME now;
  Velk::Time::Time::now(now);
  EXPECT_EQ(now.wYear, 2023);
  EXPECT_EQ(now.wMonth, 1);
  EXPECT_EQ(now.wDayOfWeek, 0);
  EXPECT_EQ(now.wDay, 1);
  EXPECT_EQ(now.wHour, 12);
}

TEST(Time, ConversionsAreNotImplemented) {
  SYSTEMTIME t{};
  Velk::cwstring text("x");
  for (auto f :
       std::initializer_list<std::function<void()>>{[&] { Velk::Time::Time::systemTimeToSecTime(t); },
                                                    [&] { Velk::Time::Time::secTimeToSystemTime(0); },
                                                    [&] { Velk::Time::Time::secTimeFromString(text); },
                                                    [&] { Velk::Time::Time::secTimeToString(0); }}) {
    // Each conversion must throw a Velk::Exception with code 0 and "Not implemented!"; a call that
    // returns records a failure.
    try {
      f();
      ADD_FAILURE() << "no exception";
    } catch (const Velk::Exception& e) {
      EXPECT_EQ(e.code(), 0u);
      EXPECT_EQ(velktest::messageOf(e), "Not implemented!");
    }
  }
}
