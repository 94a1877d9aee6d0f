/*
 * Tests how the security agent reads its start time, time unit, policy and inactivity periods, how
 * it answers the command word, and when SecurityCheck runs. Each case starts a new application
 * through the fixture, then reads the schedule getters, the fake's syslog lines and pauses, and
 * the trace log. Pinning a time before a SecurityCheck call is what moves the schedule, so the
 * order of pins and calls matters.
 */
#include "secagent/SecApp.h"

#include <sys/stat.h>

#include <vector>

#include "tests/secagent/SecAppFixture.h"

using namespace secatest;

namespace {

// Seconds since the epoch of a UTC date and time.
int64_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
  // The zeroed tm and timegm make the result UTC whatever TZ holds: utc(2009, 4, 3, 7, 5, 9) is
  // T2009.
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return int64_t(timegm(&t));
}

// Written once for each check that runs, so its count is the number of runs.
const std::string RUNS = "Starting user Database security check; updateDBOnly: 1\n";

// Counts overlapping matches, since each search restarts one character after the last hit.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

// Seconds after the minute are ignored, so "02:30:45" starts at 02:30. Hours 24 and 29 are refused
// with their value shown, while 31 and "a1" get the plainer hour error; a one-digit minute gives
// the minute error, and a one-digit hour or an empty value gives the format error.
TEST_F(SecAppTest, StartTimes) {
  struct Case {
    const char* startTime;
    const char* error;  // nullptr: accepted
    int hour = 0, minute = 0;
  };
  const Case cases[] = {
      {"02:30", nullptr, 2, 30},
      {"23:59", nullptr, 23, 59},
      {"00:00", nullptr, 0, 0},
      {"02:30:45", nullptr, 2, 30},
      {"24:00", "ERROR config: Illegal start hour (24) (Config par: startTime)"},
      {"29:00", "ERROR config: Illegal start hour (29) (Config par: startTime)"},
      {"31:00", "ERROR config: Illegal execution hour (Config par: startTime)"},
      {"a1:00", "ERROR config: Illegal execution hour (Config par: startTime)"},
      {"12:60", "ERROR config: Illegal start minute (60) (Config par: startTime)"},
      {"12:7x", "ERROR config: Illegal start minute (Config par: startTime)"},
      {"12:5", "ERROR config: Illegal start minute (Config par: startTime)"},
      {"2:30", "ERROR config: Illegal execution time format (Config par: startTime)"},
      {"", "ERROR config: Illegal execution time format (Config par: startTime)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startTime);
    // Clearing the syslog lines and the trace file leaves only this case's messages to find.
    fake_.syslogLines.clear();
    remove("trace.log");
    const CBOOL started = start(std::string("timeUnit=1\nstartTime=") + c.startTime);
    if (c.error) {
      EXPECT_FALSE(started);
      EXPECT_TRUE(fake_.logged(c.error));
      EXPECT_TRUE(traced(std::string(c.error) + "\n"));
    } else {
      ASSERT_TRUE(started);
      EXPECT_EQ(app_->nextRun().wHour, c.hour);
      EXPECT_EQ(app_->nextRun().wMinute, c.minute);
      EXPECT_FALSE(app_->hourly());
    }
  }
}

// An hour of 99 turns on the hourly check, and its first run is the next whole minute after the
// start, not minute 45: 10:15:20 gives 10:16, and 23:59:00 rolls to 00:00 the next day.
TEST_F(SecAppTest, HourlyStartsAtTheNextMinute) {
  struct Case {
    int64_t startedAt;
    int64_t firstRun;
    int hour, minute;
  };
  const Case cases[] = {
      {utc(2009, 4, 3, 10, 15, 20), utc(2009, 4, 3, 10, 16), 10, 16},
      {utc(2009, 4, 3, 10, 59, 30), utc(2009, 4, 3, 11, 0), 11, 0},
      {utc(2009, 4, 3, 23, 59, 0), utc(2009, 4, 4, 0, 0), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startedAt);
    pinSeconds(c.startedAt);
    ASSERT_TRUE(start("timeUnit=1\nstartTime=99:45"));
    EXPECT_TRUE(app_->hourly());
    EXPECT_TRUE(fake_.logged("Hourly check aktivated !"));
    EXPECT_EQ(app_->nextDue(), c.firstRun);
    EXPECT_EQ(app_->nextRun().wHour, c.hour);
    EXPECT_EQ(app_->nextRun().wMinute, c.minute);
  }
}

// A missing timeUnit reads as 0 and is refused like 0 and 4; after a refused start the unit still
// reads 60 seconds.
TEST_F(SecAppTest, TimeUnits) {
  struct Case {
    const char* line;
    CUINT4 seconds;  // 0: refused
    const char* text;
  };
  const Case cases[] = {
      {"timeUnit=1", 60, "Time unit are minutes\n"}, {"timeUnit=2", 3600, "Time unit are hours\n"},
      {"timeUnit=3", 86400, "Time unit are days\n"}, {"timeUnit=0", 0, "ERROR illegal time unit (0)"},
      {"", 0, "ERROR illegal time unit (0)"},        {"timeUnit=4", 0, "ERROR illegal time unit (4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake_.syslogLines.clear();
    const CBOOL started = start(std::string("startTime=02:30\n") + c.line);
    EXPECT_EQ(started, c.seconds != 0);
    if (c.seconds) {
      EXPECT_EQ(app_->timeUnitSeconds(), c.seconds);
      EXPECT_TRUE(traced(c.text));
    } else {
      EXPECT_EQ(app_->timeUnitSeconds(), 60u);
      EXPECT_TRUE(fake_.logged(c.text));
    }
  }
}

TEST_F(SecAppTest, PolicyBits) {
  const std::string database = "velkseca_sys: Database mode policy is activated\n";
  const std::string deletion = "velkseca_sys: Delete user object policy is activated\n";
  struct Case {
    const char* line;
    CUINT4 policy;
  };
  // The 1 bit is always set and the 2 bit dropped: 0 and 2 become 1, and 6 becomes 5.
  const Case cases[] = {
      {"", 1}, {"secPolicy=0", 1}, {"secPolicy=2", 1}, {"secPolicy=6", 5}, {"secPolicy=5", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    remove("trace.log");
    ASSERT_TRUE(start(std::string("startTime=02:30\ntimeUnit=3\n") + c.line));
    EXPECT_EQ(app_->configuration().core.secPolicy, c.policy);
    EXPECT_TRUE(traced(database));
    // The database line appears in every case; the deletion line appears only when the result
    // holds SEC_POLICY_DELETE.
    EXPECT_EQ(traced(deletion), (c.policy & SEC_POLICY_DELETE) != 0);
  }
}

TEST_F(SecAppTest, RefusedAndWarnedStarts) {
  // No configuration file at all.
  app_ = std::make_unique<SecApp>(&fake_);
  EXPECT_FALSE(app_->InitInstance());
  EXPECT_TRUE(fake_.logged("ERROR retrieving config data"));

  const std::string base = "startTime=02:30\ntimeUnit=3\n";
  fake_.syslogLines.clear();
  // A negative period refuses the start, and the syslog line names it with its value.
  EXPECT_FALSE(start(base + "usrInactiveDisable=-1\nusrInactiveDelete=60"));
  EXPECT_TRUE(fake_.logged("ERROR config: Illegal value (-1) (Config par: usrInactiveDisable)"));
  fake_.syslogLines.clear();
  EXPECT_FALSE(start(base + "usrInactiveDisable=30\nusrInactiveDelete=-5"));
  EXPECT_TRUE(fake_.logged("ERROR config: Illegal value (-5) (Config par: usrInactiveDelete)"));
  // A refused start says why and never that it started or stopped well.
  EXPECT_TRUE(traced("ERROR config: Illegal value (-5) (Config par: usrInactiveDelete)\n"));
  EXPECT_FALSE(traced("success"));

  // 0 or absent starts, with a warning for each.
  fake_.syslogLines.clear();
  // A missing usrInactiveDisable and a usrInactiveDelete of 0 each still let the start through,
  // with one warning apiece; with both set, nothing goes to syslog.
  ASSERT_TRUE(start(base + "usrInactiveDelete=0"));
  EXPECT_TRUE(
      fake_.logged("WARNING config: usrInactiveDisable is 0 or not set: every marked account is disabled at "
                   "the next check "
                   "(Config par: usrInactiveDisable)"));
  EXPECT_TRUE(fake_.logged(
      "WARNING config: usrInactiveDelete is 0 or not set: disabled accounts are never marked for deletion "
      "(Config par: usrInactiveDelete)"));
  fake_.syslogLines.clear();
  ASSERT_TRUE(start(base + "usrInactiveDisable=30\nusrInactiveDelete=60"));
  EXPECT_TRUE(fake_.syslogLines.empty());
}

TEST_F(SecAppTest, CommandWord) {
  const std::string pause = "Server-pause command received !\n";
  const std::string resume = "Server-continue command received !\n";
  struct Case {
    CUINT4 word;
    CUINT4 after;
    std::vector<std::string> lines;  // trace lines, in order
  };
  // Word 0 logs the stop and stays. Words 1, 4 and 7 log continue, pause, or pause then continue,
  // and are set back to 3. Word 2 is set back silently, 3 stays, and 9 is left as it is.
  const Case cases[] = {
      {0, 0, {"Server-stop command received !\n"}},
      {3, 3, {}},
      {1, 3, {resume}},
      {4, 3, {pause}},
      {7, 3, {pause, resume}},
      {2, 3, {}},
      {9, 9, {}},
  };
  ASSERT_TRUE(start("startTime=02:30\ntimeUnit=3\nusrInactiveDisable=1\nusrInactiveDelete=1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const size_t before = trace().size();
    app_->SetCommandWord(c.word);
    // The result is the word as it was, before any reset.
    EXPECT_EQ(app_->CheckCommand(), int(c.word));
    EXPECT_EQ(app_->GetCommandWord(), c.after);
    const std::string added = trace().substr(before);
    // The search start only moves forward, so the expected lines must appear in the given order;
    // the newline count then forbids any extra line.
    size_t at = 0, lines = 0;
    for (const std::string& line : c.lines) {
      at = added.find(line, at);
      ASSERT_NE(at, std::string::npos) << line;
    }
    for (char ch : added) lines += ch == '\n';
    EXPECT_EQ(lines, c.lines.size());
  }
  app_->SetStopCommand();
  EXPECT_EQ(app_->GetCommandWord(), 0u);
}

// The clock is pinned at 07:05:09, so 07:06:00 is T2009 + 51; the three later times, the last of
// them 06:58:29 the next morning, all fall before the next due time.
TEST_F(SecAppTest, DailyScheduleRunsOnceAndTakesAMissedRun) {
  const std::string core = "startTime=07:06\ntimeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=20";
  ASSERT_TRUE(start(core));
  // 07:05:09: not yet.
  app_->SecurityCheck();
  EXPECT_FALSE(traced(RUNS));
  pinSeconds(T2009 + 51);  // 07:06:00
  app_->SecurityCheck();
  EXPECT_EQ(count(trace(), RUNS), 1u);
  EXPECT_EQ(fake_.pauses.front(), SecApp::GRACE_MS);
  EXPECT_EQ(app_->nextDue(), utc(2009, 4, 4, 7, 6));
  // The rest of the minute and the rest of the day: nothing more.
  for (int64_t at : {T2009 + 100, T2009 + 3600, T2009 + 86000}) {
    pinSeconds(at);
    app_->SecurityCheck();
  }
  EXPECT_EQ(count(trace(), RUNS), 1u);

  // The clock steps over the next day's 07:06: the run is taken at once, and only once.
  pinSeconds(utc(2009, 4, 4, 9, 30));
  // Two calls after the missed time give one run, because the first call already moved the due
  // time to 5 April.
  app_->SecurityCheck();
  app_->SecurityCheck();
  EXPECT_EQ(count(trace(), RUNS), 2u);
  EXPECT_EQ(app_->nextDue(), utc(2009, 4, 5, 7, 6));

  // Set back by a day: the schedule counts from the new time.
  pinSeconds(utc(2009, 4, 3, 9, 30));
  // The due time is taken from the new clock: the next 07:06 after 3 April 09:30 is 4 April, not
  // the 5 April kept from before.
  app_->SecurityCheck();
  EXPECT_EQ(app_->nextDue(), utc(2009, 4, 4, 7, 6));
}

TEST_F(SecAppTest, HourlyScheduleSurvivesAFailedLock) {
  pinSeconds(utc(2009, 4, 3, 10, 15, 20));
  ASSERT_TRUE(start("startTime=99:00\ntimeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=20"));
  ASSERT_EQ(app_->nextDue(), utc(2009, 4, 3, 10, 16));

  // The lock file cannot be made: no check, tried again a minute later.
  ASSERT_EQ(mkdir(USERDB_LOCK_FILE, 0700), 0);
  pinSeconds(utc(2009, 4, 3, 10, 16));
  app_->SecurityCheck();
  EXPECT_TRUE(traced("FATAL ERROR: User Database security check ended unsuccessfully\n"));
  // No grace pause is taken when the lock failed, and the retry comes one minute on.
  EXPECT_TRUE(fake_.pauses.empty());
  EXPECT_EQ(app_->nextDue(), utc(2009, 4, 3, 10, 17));

  ASSERT_EQ(rmdir(USERDB_LOCK_FILE), 0);
  pinSeconds(utc(2009, 4, 3, 10, 17));
  app_->SecurityCheck();
  EXPECT_EQ(count(trace(), "User Database security check completed\n"), 1u);
  // Back on the hour's minute 16, not a day later.
  EXPECT_EQ(app_->nextDue(), utc(2009, 4, 3, 11, 16));
  EXPECT_EQ(app_->nextRun().wHour, 11);
  EXPECT_EQ(app_->nextRun().wMinute, 16);
  // One second into the due minute still runs, and the next due time moves a full hour.
  pinSeconds(utc(2009, 4, 3, 11, 16, 1));
  app_->SecurityCheck();
  EXPECT_EQ(count(trace(), "User Database security check completed\n"), 2u);
  EXPECT_EQ(app_->nextDue(), utc(2009, 4, 3, 12, 16));
}
