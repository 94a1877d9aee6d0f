// The scheduler's field grammar, and its jobs on a settable clock: started once per minute, never
// twice at once, stopped when they overrun and when the scheduler ends.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Time/Scheduler.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettableClock.h"
#include "tests/support/VelkExpect.h"

using Velk::cwstring;
using Velk::Time::Scheduler;
using velktest::RecordingLog;
using velktest::SettableClock;

namespace {

using Entry = Scheduler::ScheduleEntry;

// A job body that counts its runs and, while held, keeps running until asked to stop.
class CountingJob : public Velk::Threading::Thread {
 public:
  void runImpl() override {
    ++runs;
    while (hold.load() && !isTerminating()) Velk::Threading::sleepMs(1);
  }
  std::atomic<int> runs{0};
  std::atomic<bool> hold{false};
};

bool waitUntil(const std::function<bool()>& condition, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 2) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

bool finished(CountingJob& job) {
  return waitUntil([&] { return !job.isRunning(); });
}

// Milliseconds since the epoch of a local time.
int64_t localMs(int year, int month, int day, int hour, int minute, int second) {
  tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return (int64_t)mktime(&t) * 1000;
}

Entry job(const char* name, Velk::Threading::Thread* thread, const char* minute = "*", const char* hour = "*",
          const char* dayOfMonth = "*", const char* month = "*", const char* dayOfWeek = "*") {
  Entry e;
  e.name = name;
  e.minute = minute;
  e.hour = hour;
  e.dayOfMonth = dayOfMonth;
  e.month = month;
  e.dayOfWeek = dayOfWeek;
  e.thread = thread;
  return e;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.addLog(&log);
    // Monday, 11 March 2024, 10:15:30 local time.
    clock.setWall(localMs(2024, 3, 11, 10, 15, 30));
  }
  SettableClock clock;
  RecordingLog log;
  Velk::Log::LogDispatcher dispatcher;
};

TEST(Scheduler, ValueGrammar) {
  enum Outcome { NO, YES, INVALID };
  struct Case {
    const char* field;
    short value;
    Outcome outcome;
  };
  const Case cases[] = {
      {"*", 0, YES},         {"*", 59, YES},       {"5", 5, YES},         {"5", 6, NO},
      {"05", 5, YES},        {"*/15", 0, YES},     {"*/15", 15, YES},     {"*/15", 30, YES},
      {"*/15", 45, YES},     {"*/15", 7, NO},      {"*x10", 20, YES},     {"1,2,3", 2, YES},
      {"1,2,3", 4, NO},      {"8-17", 8, YES},     {"8-17", 17, YES},     {"8-17", 18, NO},
      {"8-17", 7, NO},       {"1,abc", 1, YES},    {"1,abc", 2, INVALID}, {"1,", 1, YES},
      {"1,", 2, INVALID},    {"1,,2", 2, INVALID}, {"abc", 1, INVALID},   {"*/x", 0, INVALID},
      {"*/0", 0, INVALID},   {"*/", 0, INVALID},   {"*5", 5, INVALID},    {"1-2-3", 2, INVALID},
      {"1-3,5", 5, INVALID}, {"-5", 5, INVALID},   {"8-", 8, INVALID},    {"", 0, INVALID},
      {"4294967301", 5, NO},  // a long number does not wrap round to a small one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " against " + std::to_string(c.value));
    cwstring field(c.field);
    if (c.outcome == INVALID) {
      try {
        Scheduler::_Scheduler::valueMatch(c.value, field);
        ADD_FAILURE() << "no exception";
      } catch (const Velk::Exception& e) {
        EXPECT_EQ(velktest::messageOf(e), "Invalid value!");
        EXPECT_EQ(e.code(), 0u);
      }
    } else {
      EXPECT_EQ(Scheduler::_Scheduler::valueMatch(c.value, field), c.outcome == YES ? 1 : 0);
    }
  }
}

TEST_F(SchedulerTest, JobsStartOncePerMinuteWhenTheirFieldsMatch) {
  CountingJob every, at16, weekdays, sundays, march;
  Scheduler::_Scheduler s(
      {job("every", &every), job("at16", &at16, "16"),
       job("weekdays", &weekdays, "*", "8-17", "*", "*", "1,2,3,4,5"),
       job("sundays", &sundays, "*", "*", "*", "*", "0"), job("march", &march, "*/5", "*", "11", "3")},
      &dispatcher);
  auto runs = [&] {
    for (CountingJob* j : {&every, &at16, &weekdays, &sundays, &march}) EXPECT_TRUE(finished(*j));
    return std::vector<int>{every.runs, at16.runs, weekdays.runs, sundays.runs, march.runs};
  };

  s.pass();  // 10:15:30
  EXPECT_EQ(runs(), (std::vector<int>{1, 0, 1, 0, 1}));
  EXPECT_EQ(log.count("Execute: every"), 1);
  for (int i = 0; i < 5; i++) {  // on to 10:15:55: the same minute
    clock.advance(5000);
    s.pass();
  }
  EXPECT_EQ(runs(), (std::vector<int>{1, 0, 1, 0, 1}));
  EXPECT_EQ(s.jobs()[0].startTime, 0u) << "a finished job is no longer counted as running";

  clock.advance(10000);  // 10:16:05
  s.pass();
  EXPECT_EQ(runs(), (std::vector<int>{2, 1, 2, 0, 1}));
  EXPECT_EQ(log.count("Execute: every"), 2);
}

TEST_F(SchedulerTest, AJobStillRunningIsNotStartedAgain) {
  CountingJob slow;
  slow.hold = true;
  Scheduler::_Scheduler s({job("slow", &slow)}, &dispatcher);
  s.pass();
  ASSERT_TRUE(waitUntil([&] { return slow.runs == 1; }));
  clock.advance(60000);
  s.pass();
  EXPECT_EQ(log.count("Job 'slow' is still running, not started again"), 1);
  slow.hold = false;
  ASSERT_TRUE(finished(slow));
  EXPECT_EQ(slow.runs, 1);

  clock.advance(60000);
  s.pass();  // the finished run is joined and the job starts afresh
  ASSERT_TRUE(finished(slow));
  EXPECT_EQ(slow.runs, 2);
}

TEST_F(SchedulerTest, JobsOverTheirRunTimeAreStopped) {
  CountingJob slow;
  slow.hold = true;
  Entry limited = job("slow", &slow, "15");
  limited.maximumRunTime = 60;
  Entry command = job("backup", nullptr, "15");
  command.command = "backup";
  command.arguments = "-x now";
  command.maximumRunTime = 60;
  Entry plainCommand = job("plain", nullptr, "15");
  plainCommand.command = "report";
  Entry idle = job("idle", nullptr, "15");
  Entry broken = job("broken", nullptr, "15", "noon");
  Scheduler::_Scheduler s({broken, limited, command, plainCommand, idle}, &dispatcher);

  s.pass();
  ASSERT_TRUE(waitUntil([&] { return slow.runs == 1; }));
  EXPECT_EQ(log.count("Invalid value!"), 1) << "logged, and the later jobs still run";
  EXPECT_EQ(log.count("Cmd: 'backup -x now'"), 1);
  EXPECT_EQ(log.count("Cmd: 'report'"), 1);
  EXPECT_EQ(log.count("Nothing to do!"), 1);
  for (const auto& l : log.lines()) {
    bool started = l.text.rfind("Execute: ", 0) == 0 || l.text.rfind("Cmd: ", 0) == 0;
    EXPECT_EQ(l.level, started ? 5u : l.text == "Nothing to do!" ? 3u : l.level) << l.text;
  }
  EXPECT_EQ(s.jobs()[2].startTime, (CUINT4)(localMs(2024, 3, 11, 10, 15, 30) / 1000)) << "wall-clock seconds";

  clock.advance(60000);  // 60 s: not over the limit yet
  s.pass();
  EXPECT_TRUE(slow.isRunning());
  clock.advance(1500);
  s.pass();
  EXPECT_FALSE(slow.isRunning());
  EXPECT_EQ(log.count("Job 'slow' exceeded the maximumRunTime -> STOP"), 1);
  EXPECT_EQ(log.count("Job 'backup' exceeded the maximumRunTime -> STOP"), 1);
  EXPECT_EQ(s.jobs()[1].startTime, 0u);
  EXPECT_EQ(s.jobs()[2].startTime, 0u);
  EXPECT_NE(s.jobs()[3].startTime, 0u) << "no limit";
}

TEST_F(SchedulerTest, ItsThreadStartsJobsAndStopsThemWhenItEnds) {
  CountingJob slow;
  slow.hold = true;
  {
    Scheduler scheduler({job("slow", &slow)}, &dispatcher);
    scheduler.start();
    ASSERT_TRUE(waitUntil([&] { return slow.runs == 1; }));
    auto start = std::chrono::steady_clock::now();
    scheduler.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(scheduler.thread()->isRunning());
  }
  EXPECT_FALSE(slow.isRunning());
  std::vector<std::string> texts = log.texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts.front(), "START");
  EXPECT_EQ(log.count("Execute: slow"), 1);
  EXPECT_EQ(texts[texts.size() - 2], "Terminating job 'slow'");
  EXPECT_EQ(texts.back(), "END");
}

}  // namespace
