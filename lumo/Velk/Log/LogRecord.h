// One log message or caught exception on its way from a LogDispatcher to the targets.
//
// A plain value: copies carry every field. The level's low 4 bits are the level (1 to 15); bits
// above them are category bits that LogToFile matches against its mask. Records of level 2 are
// printed in the exception form by every target, whatever made them.
#pragma once

#include <string>

#include "Velk/Exception.h"
#include "Velk/Time/TTLTimer.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace Log {

enum : CUINT4 {
  LOG_LEVEL_BITS = 0x0F,    // the level proper; the bits above are category bits
  LOG_LEVEL_EXCEPTION = 2,  // level of every exception record
};

class LogRecord {
 public:
  // An empty record: level, code and ids 0, time zero, no context.
  LogRecord();
  // A message record: the time, process id and thread id are taken now.
  LogRecord(const char* file, CUINT4 line, const char* function, CUINT4 level, CUINT4 code, const char* text,
            CUINT4* context);
  // An exception record at the catch site (file, line, function): level 2, the exception's time,
  // ids, code, system error and message.
  LogRecord(const char* file, CUINT4 line, const char* function, const Velk::Exception& exception,
            CUINT4* context);

  // The level proper (low 4 bits).
  CUINT4 levelOnly() const { return level & LOG_LEVEL_BITS; }
  bool isExceptionForm() const { return levelOnly() == LOG_LEVEL_EXCEPTION; }
  // The transaction id the record belongs to, 0 when none.
  CUINT4 transactionId() const { return context ? *context : 0; }

  // "<level:function:line:Ssystem error:Ccode>", or for level 2 the exception form
  // "<level:exception's function:exception's line:S..:C..><function:line>".
  std::string tag() const;
  // The time, process, thread and transaction columns of the file and console lines:
  // "year.month.day hour:minute:second.millisecond pid:tid:transaction ".
  std::string header() const;

  Velk::Time::TimerMs created;
  Velk::cwstring file;
  CUINT4 line;
  Velk::cwstring function;
  SYSTEMTIME time;
  CUINT4 processId;
  CUINT4 threadId;
  CUINT4 level;
  CUINT4 code;
  CUINT4 systemError;
  Velk::cwstring text;
  Velk::Exception exception;
  CUINT4* context;  // not owned
};

}  // namespace Log
}  // namespace Velk
