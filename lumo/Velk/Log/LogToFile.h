// Log target that appends each record to a file, with numbered rotation.
//
// The file is opened and closed for every line. With rotation on (maximum size and maximum number of
// files both non-zero) a file that has grown past the maximum size becomes <name>1, <name>1 becomes
// <name>2, and so on; <name><maximum files> is dropped.
#pragma once

#include <string>

#include "Velk/Log/Log.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace Log {

class LogToFile : public Log {
 public:
  // Without rotation.
  LogToFile(const Velk::cwstring& fileName, CUINT4 level, CUINT4 mask);
  LogToFile(const Velk::cwstring& fileName, CUINT4 level, CUINT4 mask, CUINT4 maxSize, CUINT4 maxFiles);

  // A record passes when its level (low 4 bits) is at most the target's, and, when it carries
  // category bits above the low 4, the mask shares one of them.
  bool passes(CUINT4 recordLevel) const;
  // Filter, format ("header <tag> text"), writeToFile.
  void write(const LogRecord& record) override;
  // Appends the line and a line feed, then rotates when due. A file that cannot be opened drops the
  // line; the first failure of a run of failures is reported to syslog.
  void writeToFile(const char* line, CUINT4 length);

 private:
  void rotate();

  Velk::cwstring fileName_;
  std::string path_;  // the narrow file name
  CUINT4 maxSize_;
  CUINT4 maxFiles_;
  bool failing_;
};

}  // namespace Log
}  // namespace Velk
