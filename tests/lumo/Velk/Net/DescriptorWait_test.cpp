/*
 * Tests Velk::Net::waitForDescriptor on a pipe and on a bad descriptor. A ready descriptor returns
 * 1 at once with its revents; an idle one returns 0 only once its TTLTimer has run out; -1 fails
 * at once with EBADF and leaves the timer running. The Pipe fixture opens a fresh pipe for each
 * test and closes both ends after it.
 */
#include "Velk/Net/DescriptorWait.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "Velk/Time/TTLTimer.h"

namespace {

using Clock = std::chrono::steady_clock;

class Pipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, pipe(fds_)); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fds_[2];
};

TEST_F(Pipe, AReadyDescriptorIsReportedAtOnce) {
  // A byte is already in the pipe, so the read end is ready before the wait starts.
  ASSERT_EQ(1, write(fds_[1], "x", 1));
  Velk::Time::TTLTimer timer(5000);
  short revents = 0;
  const auto began = Clock::now();
  EXPECT_EQ(1, Velk::Net::waitForDescriptor(fds_[0], POLLIN, timer, &revents));
  EXPECT_TRUE(revents & POLLIN);
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1000));
}

TEST_F(Pipe, ALongWaitEndsWhenItsTimerHasRunOutAndNotBefore) {
  // Long enough for the kernel's allowance (a thousandth of a poll's time-out) to show.
  for (CUINT4 ms : {5u, 400u}) {
    SCOPED_TRACE(ms);
    Velk::Time::TTLTimer timer(ms);
    const auto began = Clock::now();
    // Nothing is written, so the wait lasts the whole timer. A null revents pointer is accepted.
    EXPECT_EQ(0, Velk::Net::waitForDescriptor(fds_[0], POLLIN, timer, nullptr));
    const auto took = Clock::now() - began;
    EXPECT_TRUE(timer.isExpired());
    // ms - 1 rather than ms, because the timer counts whole milliseconds.
    EXPECT_GE(took, std::chrono::milliseconds(ms - 1));  // the timer counts whole milliseconds
    EXPECT_LT(took, std::chrono::milliseconds(ms + 200));
  }
}

TEST(DescriptorWait, NoDescriptorFailsAtOnce) {
  Velk::Time::TTLTimer timer(5000);
  errno = 0;
  EXPECT_EQ(-1, Velk::Net::waitForDescriptor(-1, POLLIN, timer, nullptr));
  EXPECT_EQ(EBADF, errno);
  // The call returned without waiting, so the timer still has time left.
  EXPECT_FALSE(timer.isExpired());
}

}  // namespace
