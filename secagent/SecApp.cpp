/*
 * Drives the security agent's start-up and schedule. InitInstance reads the configuration, opens
 * the trace log, prepares the user database module, writes the banner, then applies and checks the
 * configuration; the first failure ends the start. dbReady_ ties the database module's cleanup to
 * a successful InitDb, so ExitInstance and the destructor release it at most once. The schedule
 * keeps the hour and minute in nextRun_, the mode in hourly_ and the moment in due_, which
 * nextOccurrence derives from local time and scheduleNext advances.
 */
#include "secagent/SecApp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/userdb/UserDb.h"
#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"
#include "globals/Version.h"

namespace {

const char* const NL = "\n";
const char PROGRAM[] = "velkseca_sys";
// The trace categories of the security agent: its own lines, the user database's and 0x10.
const CUINT4 CATEGORY_MASK = 0x70;

}  // namespace

// ownPlatform_ is declared before platform_, so it is initialised first and platform_ may point at
// it.
SecApp::SecApp(SecPlatform* platform)
    : ownPlatform_(platform ? nullptr : new SecPlatform),
      platform_(platform ? platform : ownPlatform_.get()),
      command_(COMMAND_RUN),
      dbReady_(false),
      hourly_(0),
      timeUnit_(60),
      due_(0) {
  // Both stay zero until InitInstance and ParseStartTime fill them.
  memset(&config_, 0, sizeof config_);
  memset(&nextRun_, 0, sizeof nextRun_);
}

SecApp::~SecApp() {
  // After a failed start the database module must not keep the trace log that goes now.
  if (dbReady_) DestroyDbMutex();
}

void SecApp::trace(int level, const char* format, ...) {
  // Lines before the log exists are dropped; InitInstance's early errors go to syslog only.
  if (!log_) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 characters.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text is passed through "%s", so a percent sign in it is not read as a format
  // again.
  log_->write(CAT_SECA_CRTL, nullptr, level, "%s", text);
}

void SecApp::syslog(CUINT4 level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform_->syslog(level, text);
}

void SecApp::configError(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform_->syslog(9, text);
  trace(1, "%s%s", text, NL);
}

CBOOL SecApp::InitInstance() {
  reader_.reset(new Seca::SyncConfig);
  // A failed read leaves no reader and no trace log.
  if (reader_->read() != 0) {
    syslog(9, "ERROR retrieving config data");
    reader_.reset();
    return 0;
  }
  SecaConfigData data;
  reader_->copyTo(&data);
  log_.reset(new SyncLog(data.log));
  log_->configure(255, CATEGORY_MASK, 0, 0);
  log_->setSyncWrite(1);

  InitDb(log_.get());
  // Set right after InitDb, so a start that fails later still releases the module.
  dbReady_ = true;
  DbInitHook();
  CountDbUsers();

  GlobalClock::refresh();
  SYSTEMTIME now;
  GlobalClock::copyTime(&now);
  GlobalClock::resetStart();

  trace(1, "%s", NL);
  trace(1, "%s", NL);
  trace(1, "%s VERSION: %s%s", PROGRAM, VELK_VERSION_TEXT, NL);
  trace(1, "%s LOGGING STARTED%s", PROGRAM, NL);
  trace(1, "%s", NL);

  SetConfiguration(data);
  // The checks run in order and stop at the first failure, so an invalid startTime leaves timeUnit
  // unchecked.
  if (!ParseStartTime() || !ParseTimeUnit() || !CheckInactivityPeriods()) return 0;

  SetCommandWord(COMMAND_RUN);
  trace(1, "%s service started successfully%s", PROGRAM, NL);
  trace(1, "%s", NL);
  return 1;
}

int SecApp::ExitInstance() {
  // Clearing the flag keeps the destructor from releasing the module a second time.
  if (dbReady_) DestroyDbMutex();
  dbReady_ = false;
  reader_.reset();
  log_.reset();
  return 0;
}

int SecApp::CheckCommand() {
  const CUINT4 word = GetCommandWord();
  switch (word) {
    case COMMAND_STOP:
      trace(1, "Server-stop command received !%s", NL);
      return 0;
    case COMMAND_RUN:
      break;
    // Words 1, 4 and 7 are set back to run before they are acted on; 2, 5 and 6 only set back.
    case 1:
      SetCommandWord(COMMAND_RUN);
      OnContinue();
      break;
    case 4:
      SetCommandWord(COMMAND_RUN);
      OnPause();
      break;
    case 7:
      SetCommandWord(COMMAND_RUN);
      OnPause();
      OnContinue();
      break;
    case 2:
    case 5:
    case 6:
      SetCommandWord(COMMAND_RUN);
      break;
    default:
      break;
  }
  return int(word);
}

int SecApp::OnContinue() {
  trace(1, "Server-continue command received !%s", NL);
  return 0;
}

int SecApp::OnPause() {
  trace(1, "Server-pause command received !%s", NL);
  return 0;
}

void SecApp::SetConfiguration(const SecaConfigData& data) {
  config_ = data;
  // USER_OBJECT is cleared and DATABASE set whatever the file said, so the database-mode line is
  // always traced.
  config_.core.secPolicy = (config_.core.secPolicy & ~CUINT4(SEC_POLICY_USER_OBJECT)) | SEC_POLICY_DATABASE;
  if (config_.core.secPolicy & SEC_POLICY_DATABASE)
    trace(1, "%s: Database mode policy is activated%s", PROGRAM, NL);
  if (config_.core.secPolicy & SEC_POLICY_DELETE)
    trace(1, "%s: Delete user object policy is activated%s", PROGRAM, NL);
  trace(1, "%s", NL);
}

int64_t SecApp::nextOccurrence(int64_t after, int hour, int minute) {
  time_t base = time_t(after);
  struct tm local;
  // Should local time be unavailable, the next moment is simply one day or one hour on.
  if (localtime_r(&base, &local) == nullptr) return after + (hour >= 0 ? 86400 : 3600);
  local.tm_sec = 0;
  local.tm_min = minute;
  if (hour >= 0) local.tm_hour = hour;
  // A few steps cover the local times that a change of daylight saving time skips or repeats.
  for (int step = 0; step < 4; step++) {
    struct tm candidate = local;
    // A tm_isdst of -1 lets mktime choose the offset, and mktime also normalises day and hour
    // overflows.
    candidate.tm_isdst = -1;
    if (hour >= 0)
      candidate.tm_mday += step;
    else
      candidate.tm_hour += step;
    // Steps go by days in daily mode and by hours in hourly mode; e.g. after 10:30 with 09:00,
    // step 0 gives today's 09:00, which is not later, and step 1 gives tomorrow's.
    time_t t = mktime(&candidate);
    if (t != time_t(-1) && int64_t(t) > after) return int64_t(t);
  }
  return after + (hour >= 0 ? 86400 : 3600);
}

CBOOL SecApp::ParseStartTime() {
  GlobalClock::copyTime(&nextRun_);
  const char* s = config_.core.startTime;
  // Short-circuiting reads each character only when the one before is not the terminator.
  if (s[0] == 0 || s[1] == 0 || s[2] != ':') {
    configError("ERROR config: Illegal execution time format (Config par: startTime)");
    return 0;
  }
  if (s[0] == '9' && s[1] == '9') {
    syslog(8, "Hourly check aktivated !");
    trace(1, "Hourly check aktivated !%s", NL);
    GlobalClock::refresh();
    GlobalClock::copyTime(&nextRun_);
    // The minutes after startTime's colon are not used here; at 13:59 the first run is 14:00.
    nextRun_.wMinute++;
    if (nextRun_.wMinute == 60) {
      nextRun_.wMinute = 0;
      nextRun_.wHour = UINT2((nextRun_.wHour + 1) % 24);
    }
    hourly_ = 1;
  } else {
    if (s[0] < '0' || s[0] > '2' || s[1] < '0' || s[1] > '9') {
      configError("ERROR config: Illegal execution hour (Config par: startTime)");
      return 0;
    }
    int hour = (s[0] - '0') * 10 + (s[1] - '0');
    // The digit check lets "25" through; this rejects it.
    if (hour > 23) {
      configError("ERROR config: Illegal start hour (%d) (Config par: startTime)", hour);
      return 0;
    }
    if (s[3] < '0' || s[3] > '6' || s[4] < '0' || s[4] > '9') {
      configError("ERROR config: Illegal start minute (Config par: startTime)");
      return 0;
    }
    int minute = (s[3] - '0') * 10 + (s[4] - '0');
    // The digit check lets "65" through; this rejects it.
    if (minute >= 60) {
      configError("ERROR config: Illegal start minute (%d) (Config par: startTime)", minute);
      return 0;
    }
    nextRun_.wHour = UINT2(hour);
    nextRun_.wMinute = UINT2(minute);
    hourly_ = 0;
  }
  // Due from the start of the current minute on: a start within the scheduled minute runs at once.
  SYSTEMTIME now;
  GlobalClock::copyTime(&now);
  const int64_t minuteStart = int64_t(GlobalClock::seconds()) - now.wSecond;
  // Subtracting 1 makes the minute's start later than the reference: at 08:15:40 with 08:15, the
  // reference is 08:14:59 and due_ is 08:15:00, already passed.
  due_ = nextOccurrence(minuteStart - 1, hourly_ ? -1 : nextRun_.wHour, nextRun_.wMinute);
  return 1;
}

CBOOL SecApp::ParseTimeUnit() {
  switch (config_.core.timeUnit) {
    case 1:
      timeUnit_ = 60;
      trace(1, "Time unit are minutes%s", NL);
      return 1;
    case 2:
      timeUnit_ = 3600;
      trace(1, "Time unit are hours%s", NL);
      return 1;
    case 3:
      timeUnit_ = 86400;
      trace(1, "Time unit are days%s", NL);
      return 1;
    // timeUnit_ keeps its earlier value, 60 at construction.
    default:
      configError("ERROR illegal time unit (%d)", config_.core.timeUnit);
      return 0;
  }
}

CBOOL SecApp::CheckInactivityPeriods() {
  struct Period {
    const char* key;
    int32_t value;
    const char* zeroMeans;
  };
  const Period periods[] = {
      {"usrInactiveDisable", config_.core.usrInactiveDisable,
       "every marked account is disabled at the next check"},
      {"usrInactiveDelete", config_.core.usrInactiveDelete,
       "disabled accounts are never marked for deletion"},
  };
  CBOOL ok = 1;
  // Every period is checked, so both errors are reported before the start fails.
  for (const Period& p : periods) {
    if (p.value < 0) {
      configError("ERROR config: Illegal value (%d) (Config par: %s)", p.value, p.key);
      ok = 0;
    } else if (p.value == 0) {
      syslog(6, "WARNING config: %s is 0 or not set: %s (Config par: %s)", p.key, p.zeroMeans, p.key);
      trace(1, "WARNING config: %s is 0 or not set: %s (Config par: %s)%s", p.key, p.zeroMeans, p.key, NL);
    }
  }
  return ok;
}

void SecApp::scheduleNext() {
  const int64_t now = GlobalClock::seconds();
  // now itself is excluded, so a check run at its due second schedules the next day or hour.
  due_ = nextOccurrence(now, hourly_ ? -1 : nextRun_.wHour, nextRun_.wMinute);
  time_t t = time_t(due_);
  struct tm local;
  // In hourly mode the stored hour follows the result, e.g. minute 5 at 14:05:10 gives 15:05 and
  // wHour 15; if localtime fails it stays.
  if (localtime_r(&t, &local)) nextRun_.wHour = UINT2(local.tm_hour);
}
