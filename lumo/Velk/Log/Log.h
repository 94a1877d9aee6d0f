// Abstract log target: a LogDispatcher hands every record to each of its targets in turn.
#pragma once

#include "Velk/Time/TTLTimer.h"
#include "Velk/Types.h"

namespace Velk {
namespace Log {

class LogRecord;

class Log {
 public:
  Log(CUINT4 level = 0, CUINT4 mask = 0) : level_(level), mask_(mask) {}
  // Targets are deleted through a Log* (LogDispatcher::removeAll).
  virtual ~Log() = default;
  // Writes one record; the dispatcher serialises the calls of its own targets.
  virtual void write(const LogRecord& record) = 0;

  // Only the low 4 bits of the level take part in a target's filter.
  CUINT4 level() const { return level_; }
  void setLevel(CUINT4 level) { level_ = level; }
  CUINT4 mask() const { return mask_; }
  void setMask(CUINT4 mask) { mask_ = mask; }
  const Velk::Time::TimerMs& created() const { return created_; }

 protected:
  Velk::Time::TimerMs created_;
  CUINT4 level_;
  CUINT4 mask_;
};

}  // namespace Log
}  // namespace Velk
