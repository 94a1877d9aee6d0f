#include "Velk/Log/LogToStdOut.h"

#include <cstdio>

#include "Velk/Log/LogRecord.h"

namespace Velk {
namespace Log {

void LogToStdOut::write(const LogRecord& record) {
  char line[1024];
  Velk::cwstring text(record.text);
  // snprintf cuts a long line silently, yet printf still ends it with a line feed.
  snprintf(line, sizeof line, "%s%s %s", record.header().c_str(), record.tag().c_str(), text.c_str());
  printf("%s\n", line);
}

}  // namespace Log
}  // namespace Velk
