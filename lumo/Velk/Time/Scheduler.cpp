/*
 * Runs a cron-like loop on a thread of its own: runImpl calls pass about once a second, and pass
 * calls checkMatch only when the local minute differs from the one last seen, then
 * checkMaximumRunTime. Each job's startTime is the state these steps share. checkMatch sets it,
 * together with a monotonic mark, when it starts a job. releaseIfFinished clears it once the
 * thread has ended and been joined, and the run-time check and the shutdown clear it after
 * stopping the thread. The outer Scheduler owns the thread object and stops it before deleting it.
 */
#include "Velk/Time/Scheduler.h"

#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Time/Clock.h"
#include "Velk/Time/TTLTimer.h"

// Both macros need a log_ in scope and skip logging when it is null; the do-while wrapper makes
// each one statement, so it behaves as expected after an if without braces.
#define SCHEDULER_LOG(level, ...)                               \
  do {                                                          \
    if (log_ != nullptr) VELK_LOGF(log_, (level), __VA_ARGS__); \
  } while (0)
#define SCHEDULER_LOG_EXCEPTION(e)                      \
  do {                                                  \
    if (log_ != nullptr) VELK_LOG_EXCEPTION(log_, (e)); \
  } while (0)

namespace Velk {
namespace Time {

namespace {

// Outside 0 to 59, so the first pass after a start always differs from lastMinute_ and checks the
// jobs.
constexpr UINT2 NO_MINUTE = 99;
constexpr CUINT4 PASS_INTERVAL_MS = 999;
constexpr CUINT4 STOP_SLICE_MS = 111;  // a stop request ends the pause between passes early
constexpr CUINT4 JOB_STOP_SECONDS = 5;

[[noreturn]] void invalidValue() { VELK_THROW(0, "%s", "Invalid value!"); }

// The number a run of digits stands for, kept at 0x7FFFFFFF rather than wrapping, so that no long
// number matches a small value by accident. Anything but digits is "Invalid value!".
int64_t numberOf(const Velk::cwstring& text) {
  if (!text.isNumeric()) invalidValue();
  int64_t n = 0;
  for (CUINT4 i = 0; i < text.length(); i++) {
    n = n * 10 + (text[i] - '0');
    // n is at most 0x7FFFFFFF before each step, so n * 10 + 9 never overflows int64; "99999999999"
    // ends at 0x7FFFFFFF.
    if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  }
  return n;
}

// Seconds since the epoch, cut to 32 bits; a nonzero value is what marks a job as started.
CUINT4 wallSeconds() { return (CUINT4)(wallClockMs() / 1000); }

}  // namespace

// The vector is copied, so later changes to the caller's list do not reach the thread; the thread
// pointers in the entries are copied, not the threads they point to.
Scheduler::_Scheduler::_Scheduler(const std::vector<ScheduleEntry>& jobs, Velk::Log::LogDispatcher* log)
    : jobs_(jobs), lastMinute_(NO_MINUTE) {
  log_ = log;
}

CBOOL Scheduler::_Scheduler::valueMatch(short value, const Velk::cwstring& field) {
  if (field.length() == 1 && field[0] == '*') return 1;
  if (field.isNumeric()) return numberOf(field) == value;
  if (field.length() > 2 && field[0] == '*') {
    // "*/n": the second character is not looked at.
    int64_t divisor = numberOf(field.substr(2, 0xFFFFFFFF));
    if (divisor == 0) invalidValue();
    return value % divisor == 0;
  }
  // The search starts at index 1, so a single comma in first place does not make a list. Trace
  // "5,10" with value 10: the item "5" fails, from becomes 2, no comma follows, and "10" matches.
  if (field.find(Velk::cwstring(","), 1) > 0) {
    CUINT4 from = 0;
    for (;;) {
      int32_t comma = field.find(Velk::cwstring(","), from);
      CUINT4 end = comma < 0 ? field.length() : (CUINT4)comma;
      if (numberOf(field.substr(from, end - from)) == value) return 1;
      if (comma < 0) return 0;
      from = end + 1;
      // A trailing comma leaves an empty last item, which is no number.
      if (from == field.length()) invalidValue();
    }
  }
  // As with lists, a dash in first place does not count, so "-5" ends in "Invalid value!". "1-5"
  // gives low 1 and high 5 and matches 1 to 5, and "1-2-3" throws because its second part holds a
  // dash.
  if (field.find(Velk::cwstring("-"), 1) > 0) {
    int32_t dash = field.find((UINT2)'-');
    Velk::cwstring first = field.substr(0, (CUINT4)dash);
    Velk::cwstring second = field.substr((CUINT4)dash + 1, 0xFFFFFFFF);
    if (second.find((UINT2)'-') >= 0) invalidValue();
    int64_t low = numberOf(first);
    int64_t high = numberOf(second);
    return low <= value && value <= high;
  }
  invalidValue();
}

void Scheduler::_Scheduler::checkMatch(SYSTEMTIME& t) {
  for (ScheduleEntry& job : jobs_) {
    // A field that throws skips only its own job; the later jobs are still checked in this pass.
    try {
      if (!valueMatch((short)t.wMinute, job.minute) || !valueMatch((short)t.wHour, job.hour) ||
          !valueMatch((short)t.wDay, job.dayOfMonth) || !valueMatch((short)t.wMonth, job.month) ||
          !valueMatch((short)t.wDayOfWeek, job.dayOfWeek))
        continue;
    } catch (const Velk::Exception& e) {
      SCHEDULER_LOG_EXCEPTION(e);
      continue;
    }
    SCHEDULER_LOG(5, "Execute: %s", job.name.c_str());
    // Without a thread the job is only logged, yet startTime is set, so it counts as started until
    // its maximumRunTime passes or the scheduler ends.
    if (job.thread == nullptr) {
      if (job.command.isEmpty()) {
        SCHEDULER_LOG(3, "%s", "Nothing to do!");
        continue;
      }
      Velk::cwstring line(job.command);
      if (!job.arguments.isEmpty()) {
        line.append(" ");
        line.append(job.arguments);
      }
      SCHEDULER_LOG(5, "Cmd: '%s'", line.c_str());
      job.startTime = wallSeconds();
      job.startedMs = monotonicMs();
      continue;
    }
    if (job.thread->isRunning()) {
      // Two bodies on one thread object would share its flags and lose a handle.
      SCHEDULER_LOG(3, "Job '%s' is still running, not started again", job.name.c_str());
      continue;
    }
    // A run that throws sets startTime back to 0, so the job is not treated as running.
    job.startTime = wallSeconds();
    job.startedMs = monotonicMs();
    try {
      job.thread->run();  // joins the finished earlier run first
    } catch (const Velk::Exception& e) {
      job.startTime = 0;
      SCHEDULER_LOG_EXCEPTION(e);
    }
  }
}

// startTime is cleared only after the join, so a job counts as running until its thread has been
// joined; entries without a thread or without a start are left alone.
void Scheduler::_Scheduler::releaseIfFinished(ScheduleEntry& job) {
  if (job.thread == nullptr || job.startTime == 0 || job.thread->isRunning()) return;
  job.thread->join();
  job.startTime = 0;
}

void Scheduler::_Scheduler::checkMaximumRunTime() {
  for (ScheduleEntry& job : jobs_) {
    // Finished jobs are released first, so a job that ended on its own is never stopped.
    releaseIfFinished(job);
    if (job.startTime == 0 || job.maximumRunTime == 0) continue;
    // Whole seconds on the monotonic clock, compared strictly: with maximumRunTime 60 a job is
    // stopped at the first pass at which 61 seconds have passed.
    int64_t ranSeconds = (monotonicMs() - job.startedMs) / 1000;
    if (ranSeconds <= (int64_t)job.maximumRunTime) continue;
    SCHEDULER_LOG(3, "Job '%s' exceeded the maximumRunTime -> STOP", job.name.c_str());
    try {
      if (job.thread != nullptr) job.thread->stop(JOB_STOP_SECONDS);
      job.startTime = 0;  // kept when the stop failed, so that the next pass tries again
    } catch (const Velk::Exception& e) {
      SCHEDULER_LOG_EXCEPTION(e);
    }
  }
}

// lastMinute_ changes only after checkMatch returns, so when reading the time or matching throws,
// the next pass tries the same minute again; the run-time check runs either way.
void Scheduler::_Scheduler::pass() {
  SYSTEMTIME t;
  try {
    Time::now(t);
    // Only the minute is compared: with passes about a second apart each minute is seen, and its
    // jobs are started once.
    if (t.wMinute != lastMinute_) {
      checkMatch(t);
      lastMinute_ = t.wMinute;
    }
  } catch (const Velk::Exception& e) {
    SCHEDULER_LOG_EXCEPTION(e);
  }
  try {
    checkMaximumRunTime();
  } catch (const Velk::Exception& e) {
    SCHEDULER_LOG_EXCEPTION(e);
  }
}

void Scheduler::_Scheduler::runImpl() {
  SCHEDULER_LOG(5, "%s", "START");
  // Reset on every run, so the first pass always checks the jobs.
  lastMinute_ = NO_MINUTE;
  while (!isTerminating()) {
    pass();
    // Nine sleeps of 111 ms make up the 999 ms pause, and a stop request is seen within one slice.
    for (CUINT4 slept = 0; slept < PASS_INTERVAL_MS && !isTerminating(); slept += STOP_SLICE_MS)
      Velk::Threading::sleepMs(STOP_SLICE_MS);
  }
  // After the loop each job still started is stopped; a job whose stop throws is logged and keeps
  // its startTime.
  for (ScheduleEntry& job : jobs_) {
    releaseIfFinished(job);
    if (job.startTime == 0) continue;
    SCHEDULER_LOG(3, "Terminating job '%s'", job.name.c_str());
    try {
      if (job.thread != nullptr) job.thread->stop(JOB_STOP_SECONDS);
      job.startTime = 0;
    } catch (const Velk::Exception& e) {
      SCHEDULER_LOG_EXCEPTION(e);
    }
  }
  SCHEDULER_LOG(5, "%s", "END");
}

Scheduler::Scheduler(const std::vector<ScheduleEntry>& jobs, Velk::Log::LogDispatcher* log)
    : log_(log), scheduler_(new _Scheduler(jobs, log)) {}

Scheduler::~Scheduler() {
  stop();
  // stop has waited for the thread, so the body no longer runs on scheduler_ when it is deleted.
  delete scheduler_;
}

void Scheduler::start() { scheduler_->run(); }

void Scheduler::stop() {
  scheduler_->setTerminate();
  while (scheduler_->isRunning()) Velk::Threading::sleepMs(100);
  scheduler_->join();
}

}  // namespace Time
}  // namespace Velk
