// Log target that prints each record as one line on standard output, unfiltered.
#pragma once

#include "Velk/Log/Log.h"

namespace Velk {
namespace Log {

class LogToStdOut : public Log {
 public:
  LogToStdOut() = default;
  // "header <tag> text", cut at 1023 characters, and a line feed.
  void write(const LogRecord& record) override;
};

}  // namespace Log
}  // namespace Velk
