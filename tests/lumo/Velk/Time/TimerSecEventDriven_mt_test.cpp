// The event timer on a settable clock: it fires once per arming, never before it is armed, never on
// a deadline that a reset replaced, and its stop gives up after two seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Velk/Log/LogDispatcher.h"
#include "Velk/Time/TTLTimer.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettableClock.h"

using Velk::Time::TimerListener;
using Velk::Time::TimerSecEventDriven;
using velktest::RecordingLog;
using velktest::SettableClock;

namespace {

class CountingListener : public TimerListener {
 public:
  void timerFired() override {
    ++fired;
    while (block.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<int> fired{0};
  std::atomic<bool> block{false};
};

bool waitUntil(const std::function<bool()>& condition, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 2) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// Long enough for the timer thread to have looked at its deadline twice.
void twoChecks() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

TEST(TimerSecEventDriven, FiresOncePerArmingAndNeverUnarmed) {
  SettableClock clock;
  CountingListener listener;
  RecordingLog log;
  Velk::Log::LogDispatcher dispatcher;
  dispatcher.addLog(&log);
  TimerSecEventDriven timer(3, &listener, &dispatcher);

  timer.start();  // not armed
  ASSERT_TRUE(log.waitFor("----- START -----"));
  clock.advance(10000);
  twoChecks();
  EXPECT_EQ(listener.fired, 0);

  timer.timer().reset();
  twoChecks();
  EXPECT_EQ(listener.fired, 0) << "three seconds have not passed";
  clock.advance(3000);
  ASSERT_TRUE(waitUntil([&] { return listener.fired == 1; }));
  clock.advance(10000);
  twoChecks();
  EXPECT_EQ(listener.fired, 1) << "once per arming";
  EXPECT_TRUE(timer.timer().isRunning()) << "it waits to be armed again";

  timer.timer().reset();
  clock.advance(3000);
  ASSERT_TRUE(waitUntil([&] { return listener.fired == 2; }));
  timer.stop();
  EXPECT_FALSE(timer.timer().isRunning());
  EXPECT_EQ(log.count("----- DONE -----"), 1);
}

TEST(TimerSecEventDriven, StartingItsThreadArmsIt) {
  SettableClock clock;
  CountingListener listener;
  TimerSecEventDriven timer(2, &listener);
  timer.timer().start();
  twoChecks();
  EXPECT_EQ(listener.fired, 0);
  clock.advance(2000);
  EXPECT_TRUE(waitUntil([&] { return listener.fired == 1; }));
}

TEST(TimerSecEventDriven, ResetNeverFiresOnTheDeadlineItReplaces) {
  SettableClock clock;
  CountingListener listener;
  TimerSecEventDriven timer(100, &listener);
  timer.timer().start();
  clock.advance(100000);
  ASSERT_TRUE(waitUntil([&] { return listener.fired == 1; }));
  // The old deadline has long passed; every reset puts the next one 100 s ahead.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) timer.timer().reset();
  twoChecks();
  EXPECT_EQ(listener.fired, 1);
}

TEST(TimerSecEventDriven, StopGivesUpAfterTwoSecondsAndSaysSo) {
  SettableClock clock;
  CountingListener listener;
  RecordingLog log;
  Velk::Log::LogDispatcher dispatcher;
  dispatcher.addLog(&log);
  listener.block = true;
  {
    TimerSecEventDriven timer(1, &listener, &dispatcher);
    timer.timer().start();
    clock.advance(1000);
    ASSERT_TRUE(waitUntil([&] { return listener.fired == 1; }));
    // The listener holds the thread; the stop's two seconds pass on the clock, not in real time.
    std::thread mover([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      clock.advance(3000);
    });
    auto start = std::chrono::steady_clock::now();
    timer.stop();
    mover.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(log.count("stop failed"), 1);
    EXPECT_TRUE(timer.timer().isRunning());
    listener.block = false;  // the destructor waits for the body's end
  }
  EXPECT_EQ(listener.fired, 1);
}

}  // namespace
