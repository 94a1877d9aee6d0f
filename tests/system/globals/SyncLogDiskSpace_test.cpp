// The trace log on a nearly full file system: a small tmpfs of its own inside the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"
#include "globals/SysLogger.h"
#include "tests/support/FileText.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Velk::Testing::SyslogCapture;
using velktest::listDir;

constexpr uint64_t kMiB = 1 << 20;

class SyncLogDiskSpace : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=60m,mode=0700"), 0) << strerror(errno);
    mounted_ = true;
    GlobalClock::init();
    GlobalClock::refresh();
    SysLogger::open("velktva_sys");
  }
  void TearDown() override {
    GlobalClock::destroy();
    chdir("/");
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // Fills the file system with a file of this name until less than `leftMiB` remains free.
  void fillUntilFree(const std::string& name, uint64_t leftMiB) {
    struct statfs fs;
    ASSERT_EQ(statfs(dir_.path().c_str(), &fs), 0);
    uint64_t available = (uint64_t)fs.f_bavail * fs.f_bsize;
    ASSERT_GT(available, leftMiB * kMiB);
    writeSized(name, available - leftMiB * kMiB, 0);
  }
  void writeSized(const std::string& name, uint64_t size, time_t mtime) {
    int fd = open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    std::vector<char> block(kMiB, 'f');
    for (uint64_t done = 0; done < size;) {
      size_t n = (size_t)std::min<uint64_t>(block.size(), size - done);
      ASSERT_EQ(write(fd, block.data(), n), (ssize_t)n) << name;
      done += n;
    }
    close(fd);
    if (mtime != 0) {
      timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, file(name).c_str(), times, 0), 0);
    }
  }
  // Fills the file system to its last page with a file of this name.
  void fillUp(const std::string& name) {
    int fd = open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    std::vector<char> block(kMiB, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    struct statfs fs;
    ASSERT_EQ(statfs(dir_.path().c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, 0u);
  }
  SyncLogConfig config(CUINT4 maxSize) const {
    SyncLogConfig c;
    memset(&c, 0, sizeof c);
    snprintf(c.logFileName, sizeof c.logFileName, "%s", file("agent.log").c_str());
    c.logLevel = 3;
    c.logToFile = 1;
    c.maxLogFileSize = maxSize;
    return c;
  }

  velktest::TempDir dir_;
  bool mounted_ = false;
  SyslogCapture syslog_;
};

TEST_F(SyncLogDiskSpace, DeletesTheOldestOwnCopyAndNothingElse) {
  writeSized("agent_sys.log", 2 * kMiB, 100);                     // another daemon's live log
  writeSized("agent_2009_01_01_00_00_00.log.gz", 2 * kMiB, 110);  // not a copy this log made
  writeSized("agent_2009_02_01_00_00_00.log", 1 * kMiB, 200);     // the oldest own copy
  writeSized("agent_2009_02_01_00_00_00_1.log", 1 * kMiB, 300);
  writeSized("agent_2009_03_01_00_00_00.log", 1 * kMiB, 400);
  fillUntilFree("filler", 45);

  {
    SyncLog log(config(kMiB));
    log.configure(255, 0x7F, 0, 0);
    EXPECT_EQ(log.fileOutputMode(), 2u);
  }
  EXPECT_EQ(listDir(dir_.path()),
            (std::vector<std::string>{"agent.log", "agent_2009_01_01_00_00_00.log.gz",
                                      "agent_2009_02_01_00_00_00_1.log", "agent_2009_03_01_00_00_00.log",
                                      "agent_sys.log", "filler"}));

  // Each opening or rotation while short of space deletes the next oldest copy, one at a time.
  SyncLog small(config(64));
  small.configure(255, 0x7F, 0, 0);  // deletes the _1 copy
  EXPECT_FALSE(std::filesystem::exists(file("agent_2009_02_01_00_00_00_1.log")));
  EXPECT_TRUE(std::filesystem::exists(file("agent_2009_03_01_00_00_00.log")));
  small.write(CAT_LISTENER, nullptr, 1, "%s\n", "a line longer than the maximum size of sixty-four bytes");
  EXPECT_FALSE(std::filesystem::exists(file("agent_2009_03_01_00_00_00.log")));
  std::vector<std::string> left = listDir(dir_.path());
  EXPECT_EQ(left.size(), 5u);  // agent.log, its fresh copy, and the three files that are not copies
  EXPECT_TRUE(std::filesystem::exists(file("agent_sys.log")));
  EXPECT_TRUE(std::filesystem::exists(file("agent_2009_01_01_00_00_00.log.gz")));
  EXPECT_EQ(small.fileOutputMode(), 2u);
}

TEST_F(SyncLogDiskSpace, WithRoomEnoughNothingIsDeleted) {
  writeSized("agent_2009_02_01_00_00_00.log", 1 * kMiB, 200);
  fillUntilFree("filler", 55);
  SyncLog log(config(kMiB));
  log.configure(255, 0x7F, 0, 0);
  EXPECT_EQ(log.fileOutputMode(), 2u);
  EXPECT_TRUE(std::filesystem::exists(file("agent_2009_02_01_00_00_00.log")));
}

TEST_F(SyncLogDiskSpace, NoFullCopyToDeleteStopsFileOutputWithASyslogLine) {
  writeSized("agent_2009_02_01_00_00_00.log", kMiB - 1, 200);
  fillUntilFree("filler", 45);
  SyncLog log(config(kMiB));
  log.configure(255, 0x7F, 0, 0);
  EXPECT_EQ(log.fileOutputMode(), 0u);
  EXPECT_TRUE(std::filesystem::exists(file("agent_2009_02_01_00_00_00.log")));
  EXPECT_FALSE(std::filesystem::exists(file("agent.log")));
  auto line = syslog_.waitForText("Less than 50 MiB free in " + dir_.path() + "/", 2000);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->facility, LOG_LOCAL1);
  EXPECT_EQ(line->severity, LOG_ERR);
  EXPECT_EQ(line->ident, "velktva_sys");
}

TEST_F(SyncLogDiskSpace, FailedRenameIsReportedOnceAndTheLogGoesOn) {
  // The rotated name of this log is longer than a directory entry may be.
  std::string name = std::string(232, 'n') + ".log";
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  SyncLogConfig c = config(100);
  snprintf(c.logFileName, sizeof c.logFileName, "%s", name.c_str());
  SyncLog log(c);
  log.configure(255, 0x7F, 0, 0);
  log.write(CAT_LISTENER, nullptr, 1, "%s\n", std::string(120, 'a').c_str());
  log.write(CAT_LISTENER, nullptr, 1, "%s\n", "still logging");
  EXPECT_EQ(log.fileOutputMode(), 2u);
  std::string content = velktest::readFile(file(name));
  EXPECT_NE(content.find(std::string(120, 'a')), std::string::npos);
  EXPECT_NE(content.find("still logging"), std::string::npos);
  auto line = syslog_.waitForText("Error (36) moving log file", 2000);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->severity, LOG_ERR);
  int reports = 0;
  for (const auto& l : syslog_.lines()) reports += l.text.find("moving log file") != std::string::npos;
  EXPECT_EQ(reports, 1);
}

// A record that a full disk cut short is taken back out of the file: once there is room again the
// next record starts a line of its own, and rotation counts only what the file holds.
TEST_F(SyncLogDiskSpace, ARecordCutByAFullDiskLeavesNoPartLine) {
  constexpr CUINT4 kMaxSize = 16384;
  const std::string log = file("agent.log");
  SyncLog trace(config(kMaxSize));
  trace.configure(255, 0x7F, 0, 0);
  trace.write(CAT_LISTENER, nullptr, 1, "%s\n", "before the disk filled");  // 84 bytes
  ASSERT_NO_FATAL_FAILURE(fillUp("filler"));

  // Lines of 470 bytes: 8 more fit in the log's first page (4096 bytes), the ninth is cut there.
  const std::string text(400, 'r');
  constexpr size_t kLine = 470;
  size_t size = 84;
  int n = 0;
  for (; n < 20; ++n) {
    trace.write(CAT_LOGIC1, nullptr, 1, "full %02d %s\n", n, text.c_str());
    const size_t now = std::filesystem::file_size(log);
    if (now != size + kLine) break;
    size = now;
  }
  ASSERT_EQ(n, 8);
  EXPECT_EQ(std::filesystem::file_size(log), 84 + 8 * kLine);
  ASSERT_TRUE(syslog_.waitForText("Write error (ErrorCode: 28)", 2000).has_value());
  for (int i = 0; i < 2; ++i) trace.write(CAT_LOGIC1, nullptr, 1, "lost %02d %s\n", i, text.c_str());
  EXPECT_EQ(std::filesystem::file_size(log), 84 + 8 * kLine);

  ASSERT_EQ(unlink(file("filler").c_str()), 0);
  std::vector<std::string> copies;
  for (n = 0; n < 100 && copies.size() < 2; ++n) {
    trace.write(CAT_LOGIC1, nullptr, 1, "room %02d %s\n", n, text.c_str());
    copies = listDir(dir_.path());
  }
  ASSERT_EQ(copies.size(), 2u) << "no rotation";
  const std::string rotated = velktest::readFile(file(copies[1]));
  const std::string current = velktest::readFile(log);
  EXPECT_EQ("", velktest::traceLineFault(rotated));
  EXPECT_EQ("", velktest::traceLineFault(current));
  // Rotated with the first line that reached the maximum size, and not before.
  EXPECT_GE(rotated.size(), kMaxSize);
  EXPECT_LT(rotated.size() - kLine, kMaxSize);
  EXPECT_EQ(velktest::countOf(rotated + current, "full "), 8u);
  EXPECT_EQ(velktest::countOf(rotated + current, "lost "), 0u);
  EXPECT_EQ(velktest::countOf(rotated + current, "room "), (size_t)n);
}

}  // namespace
