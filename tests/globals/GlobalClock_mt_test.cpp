#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "globals/GlobalClock.h"
#include "globals/Runtime.h"
#include "globals/TimeText.h"

namespace {

class GlobalClockTest : public ::testing::Test {
 protected:
  void SetUp() override { GlobalClock::init(); }
  void TearDown() override { GlobalClock::destroy(); }
};

TEST_F(GlobalClockTest, ReadersSeeTheLastRefreshOnly) {
  time_t before = time(nullptr);
  GlobalClock::refresh();
  time_t after = time(nullptr);
  CUINT4 s = GlobalClock::seconds();
  EXPECT_GE(s, (CUINT4)before);
  EXPECT_LE(s, (CUINT4)after);

  SYSTEMTIME cached, fromSeconds;
  GlobalClock::copyTime(&cached);
  timeToSystemTime(s, &fromSeconds);
  EXPECT_LT(cached.wMilliseconds, 1000);
  fromSeconds.wMilliseconds = cached.wMilliseconds;
  EXPECT_EQ(memcmp(&cached, &fromSeconds, sizeof cached), 0);

  sleepMs(1100);
  SYSTEMTIME later;
  GlobalClock::copyTime(&later);
  EXPECT_EQ(GlobalClock::seconds(), s);
  EXPECT_EQ(memcmp(&later, &cached, sizeof later), 0);
}

TEST_F(GlobalClockTest, MillisecondTickAdvancesOnRefresh) {
  GlobalClock::refresh();
  GlobalClock::resetStart();
  EXPECT_EQ(GlobalClock::msSinceStart(), 0u);
  sleepMs(50);
  EXPECT_EQ(GlobalClock::msSinceStart(), 0u);
  GlobalClock::refresh();
  CUINT4 ms = GlobalClock::msSinceStart();
  EXPECT_GE(ms, 50u);
  EXPECT_LT(ms, 1000u);
  EXPECT_EQ(GlobalClock::msSinceStart64(), (uint64_t)ms);
}

TEST_F(GlobalClockTest, RefreshAndReadFromManyThreads) {
  GlobalClock::refresh();
  GlobalClock::resetStart();
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    while (!stop) {
      GlobalClock::refresh();
      sleepMs(1);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      uint64_t last = 0;
      for (int n = 0; n < 2000; ++n) {
        SYSTEMTIME t;
        GlobalClock::copyTime(&t);
        uint64_t ms = GlobalClock::msSinceStart64();
        if (ms < last || t.wMonth < 1 || t.wMonth > 12) ++bad;
        last = ms;
        GlobalClock::seconds();
      }
    });
  for (auto& r : readers) r.join();
  stop = true;
  refresher.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
