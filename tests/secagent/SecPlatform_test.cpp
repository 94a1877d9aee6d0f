/*
 * Checks that pauseMs sleeps its full time while SIGALRM, installed without SA_RESTART, arrives
 * every 20 ms and would cut a plain sleep short.
 */
#include "secagent/SecPlatform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>

namespace {
// An empty handler keeps the signal from ending the process, which is its default action.
void onAlarm(int) {}
}  // namespace

TEST(SecPlatform, PauseIsNotCutShortBySignals) {
  struct sigaction action = {}, old;
  action.sa_handler = onAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the signal interrupts the sleep
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  struct itimerval every20ms = {{0, 20000}, {0, 20000}}, off = {};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);
  SecPlatform platform;
  const auto t0 = std::chrono::steady_clock::now();
  platform.pauseMs(250);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 250);
}
