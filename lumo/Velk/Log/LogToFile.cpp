/*
 * Appends filtered records to a named file, reopening it for every line and rotating numbered
 * copies when it grows too large. write filters through passes, formats the line and hands it to
 * writeToFile. writeToFile opens, writes in full, takes the offset and closes, then rotates when
 * due. failing_ is the only state kept between calls, and it stops repeated open failures from
 * flooding syslog.
 */
#include "Velk/Log/LogToFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Velk/Log/LogRecord.h"
#include "globals/SysLogger.h"

namespace Velk {
namespace Log {

LogToFile::LogToFile(const Velk::cwstring& fileName, CUINT4 level, CUINT4 mask)
    : LogToFile(fileName, level, mask, 0, 0) {}

LogToFile::LogToFile(const Velk::cwstring& fileName, CUINT4 level, CUINT4 mask, CUINT4 maxSize,
                     CUINT4 maxFiles)
    : Log(level, mask), fileName_(fileName), maxSize_(maxSize), maxFiles_(maxFiles), failing_(false) {
  Velk::cwstring copy(fileName);
  path_ = copy.c_str();
}

bool LogToFile::passes(CUINT4 recordLevel) const {
  // Example with target level 5 and mask 0x100: 0x103 passes. 0x206 fails because 6 > 5. 0x204
  // fails because 0x200 is not in the mask. A plain 4 passes.
  if ((recordLevel & LOG_LEVEL_BITS) > (level_ & LOG_LEVEL_BITS)) return false;
  if ((recordLevel & ~(CUINT4)LOG_LEVEL_BITS) != 0 && (mask_ & recordLevel & ~(CUINT4)LOG_LEVEL_BITS) == 0)
    return false;
  return true;
}

void LogToFile::write(const LogRecord& record) {
  if (!passes(record.level)) return;
  Velk::cwstring text(record.text);
  std::string line = record.header() + record.tag() + " " + text.c_str();
  writeToFile(line.c_str(), (CUINT4)line.size());
}

void LogToFile::writeToFile(const char* line, CUINT4 length) {
  // O_NOFOLLOW refuses a symbolic link as the final path component.
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    if (!failing_) SysLogger::log(7, "Error opening File: %s (ErrorCode: %d)", path_.c_str(), errno);
    failing_ = true;
    return;
  }
  failing_ = false;
  std::string data(line, length);
  data += '\n';
  const char* p = data.data();
  size_t left = data.size();
  // Retries after EINTR and continues after partial writes. It stops on an error or a zero-byte
  // write, dropping the rest.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= (size_t)n;
  }
  // After an appending write the offset is the file's size; it is taken before close.
  off_t position = lseek(fd, 0, SEEK_CUR);
  close(fd);
  if (maxSize_ != 0 && maxFiles_ != 0 && position > (off_t)maxSize_) rotate();
}

void LogToFile::rotate() {
  // Missing numbered files are normal here, so the results of remove and rename are not errors.
  for (CUINT4 i = maxFiles_; i >= 1; --i) {
    std::string from = path_ + std::to_string(i);
    if (i == maxFiles_) {
      remove(from.c_str());
    } else {
      rename(from.c_str(), (path_ + std::to_string(i + 1)).c_str());
    }
  }
  rename(path_.c_str(), (path_ + "1").c_str());
}

}  // namespace Log
}  // namespace Velk
