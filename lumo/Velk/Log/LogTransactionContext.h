// The records kept back for one transaction until a record of level 1, 2 or 3 releases them.
#pragma once

#include <list>

#include "Velk/Log/LogRecord.h"

namespace Velk {
namespace Log {

class LogTransactionContext {
 public:
  std::list<LogRecord> records;
};

}  // namespace Log
}  // namespace Velk
