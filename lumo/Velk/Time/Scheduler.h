// A cron-like scheduler: once per minute its own thread matches the local time against each job's
// five time fields and starts the thread of every job that matches.
//
// Field grammar (minute, hour, day of month, month, day of week with 0 = Sunday): "*"; a number;
// "*/n" (every value divisible by n); a list "a,b,c" of numbers; a range "a-b". Anything else,
// lists of ranges included, is "Invalid value!", logged for its job, which is then skipped.
//
// A job is started at most once per minute, and never while its thread still runs from an earlier
// start: a thread runs one body at a time, and a finished run is joined before the next. A job that
// runs longer than its maximumRunTime is stopped (Thread::stop, 5 s). A stopped thread keeps its
// stop request, so a job class whose body must run again later has to allow for that.
//
// Job threads belong to the caller and must outlive the scheduler's thread. No daemon uses this.
#pragma once

#include <cstdint>
#include <vector>

#include "Velk/Threading/Thread.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace Log {
class LogDispatcher;
}
namespace Time {

class Scheduler {
 public:
  struct ScheduleEntry {
    Velk::cwstring name;  // used in the log texts
    Velk::cwstring minute;
    Velk::cwstring hour;
    Velk::cwstring dayOfMonth;
    Velk::cwstring month;
    Velk::cwstring dayOfWeek;
    Velk::cwstring reserved;    // kept with the entry; no operation reads it
    CUINT4 maximumRunTime = 0;  // seconds; 0 = no limit
    // Without a thread a matching job only logs its command line; the scheduler runs no command.
    Velk::cwstring command;
    Velk::cwstring arguments;
    Velk::Threading::Thread* thread = nullptr;  // not owned; may be null
    CUINT4 flags = 0;                           // kept with the entry; no operation reads it
    CUINT4 startTime = 0;   // wall-clock seconds of the current start; 0 = not started or stopped
    int64_t startedMs = 0;  // monotonic mark of that start: the run time is measured on it
  };

  // The scheduler's thread. Its job list is its own copy; only its thread works on it once it runs.
  class _Scheduler : public Velk::Threading::Thread {
   public:
    _Scheduler(const std::vector<ScheduleEntry>& jobs, Velk::Log::LogDispatcher* log);
    // Logs "START", makes a pass about every second until stopped, stops the jobs still running
    // ("Terminating job '%s'") and logs "END".
    void runImpl() override;
    // One pass: when the local minute has changed since the last pass, the matching jobs start;
    // then the jobs over their run time are stopped. Failures are logged, never thrown.
    void pass();
    // Starts the jobs whose fields all match t.
    void checkMatch(SYSTEMTIME& t);
    // One field against one value; throws "Invalid value!" (code 0) for a field outside the grammar.
    static CBOOL valueMatch(short value, const Velk::cwstring& field);
    // Stops the jobs that ran longer than their maximumRunTime.
    void checkMaximumRunTime();
    std::vector<ScheduleEntry>& jobs() { return jobs_; }

   private:
    // A job whose thread has finished is not running any more: joined, and its start time cleared.
    void releaseIfFinished(ScheduleEntry& job);

    std::vector<ScheduleEntry> jobs_;
    UINT2 lastMinute_;
  };

  // Keeps the log and creates the scheduler's thread with a copy of the jobs; nothing starts yet.
  Scheduler(const std::vector<ScheduleEntry>& jobs, Velk::Log::LogDispatcher* log);
  // Stops the thread (see stop) before it goes.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the scheduler's thread.
  void start();
  // Asks the thread to end and waits, without a time limit, until it has.
  void stop();
  _Scheduler* thread() { return scheduler_; }

 private:
  Velk::Log::LogDispatcher* log_;
  _Scheduler* scheduler_;
};

}  // namespace Time
}  // namespace Velk
