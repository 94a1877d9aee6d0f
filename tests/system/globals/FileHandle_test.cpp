// What the file handle reports to syslog, read from the sandbox's /dev/log.
#include "globals/FileHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "globals/SysLogger.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Velk::Testing::SyslogCapture;
using Velk::Testing::SyslogLine;

// Each case makes one failing call, then waits up to five seconds for a syslog line with exactly
// its text and checks that line's severity and the ident given to SysLogger::open.
TEST(FileHandleSyslog, EachFailureIsReportedWithItsErrorNumber) {
  SyslogCapture capture;
  SysLogger::open("velkseca_sys");
  velktest::TempDir dir;
  std::string missing = dir.file("missing/log");
  std::string existing = dir.file("existing");
  // The file is created and closed at once, so the later cases can open it for reading or for
  // writing.
  close(open(existing.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  char buf[8] = "abcdefg";

  const struct {
    const char* what;
    std::function<bool()> call;  // true when the call's result tells of the failure
    std::string text;
    int severity;
  } cases[] = {
      {"open of a missing directory",
       [&] {
         FileHandle f;
         // The parent directory does not exist, so the open fails with ENOENT, error code 2.
         return !f.open(missing.c_str(), FileHandle::MODE_WRITE, true);
       },
       "Error opening File: " + missing + " (ErrorCode: 2)", LOG_ERR},
      {"write without a file",
       [&] {
         FileHandle f;
         return f.write(buf, 3) == 0;
       },
       "Invalid File Handle!", LOG_WARNING},
      {"read without a file",
       [&] {
         FileHandle f;
         return f.read(buf, 3) == 0;
       },
       "Invalid File Handle!", LOG_WARNING},
      {"write to a file open for reading",
       [&] {
         FileHandle f;
         f.open(existing.c_str(), FileHandle::MODE_READ, false);
         // The descriptor stays read-only while the mode says write, so the block write fails with
         // EBADF, code 9.
         f.mode = FileHandle::MODE_WRITE;
         return !f.transferBlock(buf, 8);
       },
       "Write error (ErrorCode: 9)", LOG_WARNING},
      {"read from a file open for writing",
       [&] {
         FileHandle f;
         f.open(existing.c_str(), FileHandle::MODE_WRITE, false);
         // Reading through a write-only descriptor fails with EBADF, code 9.
         return f.read(buf, 3) == 0;
       },
       "Read error (ErrorCode: 9)", LOG_WARNING},
      {"sync of something that cannot be synced",
       [&] {
         int p[2];
         if (pipe(p) != 0) return false;
         close(p[0]);
         FileHandle f;
         // fsync on a pipe fails with EINVAL, code 22; the case also expects syncClose to leave
         // the handle closed after that failure.
         f.fd = p[1];
         f.mode = FileHandle::MODE_WRITE;
         return !f.syncClose() && !f.isOpen();
       },
       "Sync error (ErrorCode: 22)", LOG_WARNING},
      {"cut back in a file open for reading",
       [&] {
         FileHandle w;
         w.open(existing.c_str(), FileHandle::MODE_WRITE, false);
         w.write(buf, 7);
         FileHandle f;
         f.open(existing.c_str(), FileHandle::MODE_READ, false);
         // The writer left seven bytes; truncating through a read-only descriptor fails with
         // EINVAL, code 22, so the size stays 7.
         return f.read(buf, 3) == 3 && !f.cutBack(3) && f.size() == 7;
       },
       "Truncate error (ErrorCode: 22)", LOG_WARNING},
  };
  for (const auto& c : cases) {
    // Two cases share the text "Invalid File Handle!", so the old lines are cleared and an earlier
    // case's line cannot satisfy this one.
    capture.clear();
    EXPECT_TRUE(c.call()) << c.what;
    auto line = capture.waitFor([&](const SyslogLine& l) { return l.text == c.text; }, 5000);
    ASSERT_TRUE(line.has_value()) << c.what << ": no syslog line \"" << c.text << "\"";
    EXPECT_EQ(line->severity, c.severity) << c.what;
    EXPECT_EQ(line->ident, "velkseca_sys") << c.what;
  }
}

}  // namespace
