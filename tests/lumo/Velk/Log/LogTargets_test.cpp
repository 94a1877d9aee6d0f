/*
 * Golden-text tests of how a LogRecord is rendered and of the three log targets. They cover the
 * header and the two tag forms, Exception::toString, LogToFile's level and category filter,
 * appending, size rotation and its refusal to follow a symlink, LogToStdOut's unfiltered and
 * capped line, and LogToSyncLog writing through a SyncLog trace file. fixedRecord pins every
 * field, so the expected lines can be compared byte for byte.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogRecord.h"
#include "Velk/Log/LogToFile.h"
#include "Velk/Log/LogToStdOut.h"
#include "Velk/Log/LogToSyncLog.h"
#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

using Velk::Log::LogRecord;
using Velk::Log::LogToFile;

// A record with every field fixed, so that the lines are golden.
LogRecord fixedRecord(CUINT4 level, const char* text, CUINT4* context = nullptr) {
  // Arguments: file, line, function, level, code 0x1F, text, context.
  LogRecord r("src/x.cpp", 42, "void X::run()", level, 0x1F, text, context);
  // The SYSTEMTIME fields run wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond,
  // wMilliseconds. The day-of-week value 5 never appears in the header.
  r.time = SYSTEMTIME{2009, 4, 5, 3, 7, 5, 9, 4};
  // Process and thread ids print in hex as 1234:BEEF, and the system error prints as S7.
  r.processId = 0x1234;
  r.threadId = 0xBEEF;
  r.systemError = 0x7;
  return r;
}

TEST(LogRecordForm, OrdinaryAndExceptionForms) {
  CUINT4 transaction = 3;
  LogRecord ordinary = fixedRecord(1, "hello", &transaction);
  // The header is the time, pid:tid in hex, the context value as two hex digits (3 gives "03"),
  // and a trailing space.
  EXPECT_EQ(ordinary.header(), "2009.04.03 07:05:09.004 1234:BEEF:03 ");
  // The ordinary tag is <level:function:line:S system error:C code>, with the numbers in hex.
  EXPECT_EQ(ordinary.tag(), "<1:void X::run():42:S7:C1F>");

  // Level 2 takes the exception form whatever made the record: a message record has an empty
  // exception position.
  EXPECT_EQ(fixedRecord(2, "m").tag(), "<2::0:S7:C1F><void X::run():42>");
  // 0x12 has level 2 under its extra bits, so it takes the exception form too, and the whole value
  // prints as "12".
  EXPECT_EQ(fixedRecord(0x12, "m").tag(), "<12::0:S7:C1F><void X::run():42>");

  Velk::Exception e("thrower.cpp", 9, "int Y::read()", 0x30001, 0x30001, "timed out");
  LogRecord caught("catch.cpp", 50, "void Z::serve()", e, nullptr);
  // A record built from an exception puts the throw position in the first bracket and the catch
  // site in the second.
  EXPECT_EQ(caught.tag(), "<2:int Y::read():9:S30001:C30001><void Z::serve():50>");
}

TEST(LogRecordForm, ExceptionAsOneFileLine) {
  Velk::Exception e("thrower.cpp", 9, "int Y::read()", 0x30001, 0x30001, "timed out");
  // The exception's own time and ids are taken, so the expected line can be rebuilt from them.
  const SYSTEMTIME& t = e.time();
  char expected[256];
  // With no context the header ends in "00". %.4X pads the pid and tid to at least four hex
  // digits.
  snprintf(expected, sizeof expected,
           "%.4u.%.2u.%.2u %.2u:%.2u:%.2u.%.3u %.4X:%.4X:00 <2:int Y::read():9:S30001:C30001> timed out",
           t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, e.processId(),
           e.threadId());
  Velk::cwstring text = e.toString();
  EXPECT_STREQ(text.c_str(), expected);
}

TEST(LogToFile, FilterByLevelAndCategoryBits) {
  struct Case {
    CUINT4 targetLevel, mask, recordLevel;
    bool passes;
  } cases[] = {
      {3, 0, 1, true},       {3, 0, 3, true},          {3, 0, 4, false},       {3, 0, 15, false},
      {5, 0x10, 0x15, true}, {5, 0x10, 0x4005, false}, {5, 0x10, 0x16, false}, {0x13, 0, 3, true},
  };
  // Traced: target level 3 with mask 0 lets record levels 1 and 3 pass but not 4 or 15. With level
  // 5 and mask 0x10, 0x15 passes, 0x4005 fails (0x4000 is not in the mask), and 0x16 fails (6 is
  // above 5).
  for (const Case& c : cases) {
    // The file name is never written, since only passes() is called.
    LogToFile target("unused", c.targetLevel, c.mask);
    EXPECT_EQ(target.passes(c.recordLevel), c.passes)
        << "target level " << c.targetLevel << " mask " << c.mask << " record level " << c.recordLevel;
  }
}

// Each record that passes becomes one line ending in a newline. Level 4 is dropped by target level
// 3, and context 0x2A prints as "2A".
TEST(LogToFile, AppendsGoldenLines) {
  velktest::TempDir dir;
  LogToFile target(dir.file("trace.log").c_str(), 3, 0);
  CUINT4 transaction = 0x2A;
  target.write(fixedRecord(1, "first"));
  target.write(fixedRecord(4, "dropped by the filter"));
  target.write(fixedRecord(2, "second", &transaction));
  EXPECT_EQ(velktest::readFile(dir.file("trace.log")),
            "2009.04.03 07:05:09.004 1234:BEEF:00 <1:void X::run():42:S7:C1F> first\n"
            "2009.04.03 07:05:09.004 1234:BEEF:2A <2::0:S7:C1F><void X::run():42> second\n");
}

// The constructor is given a size limit of 10 bytes and a count of 3 numbered files. writeToFile
// appends the text plus a newline.
TEST(LogToFile, RotationShiftsNumberedFiles) {
  velktest::TempDir dir;
  std::string name = dir.file("app.log");
  velktest::writeFile(name + "1", "one");
  velktest::writeFile(name + "2", "two");
  velktest::writeFile(name + "3", "three");
  LogToFile target(name.c_str(), 3, 0, 10, 3);
  target.writeToFile("short", 5);  // 6 bytes: not past the limit
  EXPECT_EQ(velktest::readFile(name), "short\n");
  // 6 + 7 = 13 bytes is past 10. The current file becomes name1, name1 moves to name2 and name2 to
  // name3, and the old name3 is discarded. The base file is left absent.
  target.writeToFile("longer", 6);  // 13 bytes: rotates
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_EQ(velktest::readFile(name + "1"), "short\nlonger\n");
  EXPECT_EQ(velktest::readFile(name + "2"), "one");
  EXPECT_EQ(velktest::readFile(name + "3"), "two");
  EXPECT_FALSE(std::filesystem::exists(name + "4"));
}

// The log path is made a symlink to another file first. Writing must neither follow the link nor
// change what it points to.
TEST(LogToFile, NeverWritesThroughASymlink) {
  velktest::TempDir dir;
  velktest::writeFile(dir.file("victim"), "keep");
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("trace.log").c_str()), 0);
  LogToFile target(dir.file("trace.log").c_str(), 3, 0);
  target.writeToFile("line", 4);
  EXPECT_EQ(velktest::readFile(dir.file("victim")), "keep");
}

// LogToStdOut prints level 9, so it does not filter.
TEST(LogToStdOut, PrintsOneGoldenLineUnfiltered) {
  Velk::Log::LogToStdOut target;
  testing::internal::CaptureStdout();
  target.write(fixedRecord(9, "to the console"));
  target.write(fixedRecord(1, std::string(2000, 'y').c_str()));
  std::string out = testing::internal::GetCapturedStdout();
  std::string first = "2009.04.03 07:05:09.004 1234:BEEF:00 <9:void X::run():42:S7:C1F> to the console\n";
  ASSERT_GE(out.size(), first.size());
  EXPECT_EQ(out.substr(0, first.size()), first);
  std::string second = out.substr(first.size());
  // The whole second line, header and tag included, is cut to 1023 characters and then gets its
  // line feed.
  EXPECT_EQ(second.size(), 1024u);  // cut at 1023 characters, then the line feed
  EXPECT_EQ(second.back(), '\n');
}

// TZ=UTC and the pinned wall clock make the trace log's time stamps fixed.
TEST(LogToSyncLog, EachRecordIsOneTraceLineOfTheTargetsCategory) {
  setenv("TZ", "UTC", 1);
  tzset();
  GlobalClock::init();
  GlobalClock::pinWallClock(1238742309004LL);  // 3 April 2009, 07:05:09.004
  velktest::TempDir dir;
  SyncLogConfig config;
  memset(&config, 0, sizeof config);
  snprintf(config.logFileName, sizeof config.logFileName, "%s", dir.file("agent.log").c_str());
  config.logLevel = 1;
  config.logToFile = 1;
  config.maxLogFileSize = 1 << 20;
  {
    SyncLog log(config);
    log.configure(255, 0x7F, 0, 0);
    Velk::Log::LogDispatcher dispatcher;
    // The 2 in the upper 16 bits of the category shows up as the "_2" after LOGIC1 in the line
    // head.
    Velk::Log::LogToSyncLog target(&log, CAT_LOGIC1 + 2 * 0x10000);
    dispatcher.addLog(&target);

    // The newline inside the exception text appears as ^J in the trace line.
    Velk::Exception e("thrower.cpp", 9, "int Y::read()", 0x30001, 0x30001, "timed\nout");
    dispatcher.logException("catch.cpp", 50, "void Z::serve()", e);
    // The trace log takes every record as a level-1 message, whatever the record's level.
    dispatcher.logf("f.cpp", 7, "void Z::serve()", 4, 0x12u, "level %d text", 4);
    dispatcher.logf("f.cpp", 8, "f", 1, "%s", std::string(5000, 'x').c_str());
  }
  GlobalClock::unpinWallClock();
  GlobalClock::destroy();

  char tid[16];
  // The thread id is printed in hex, right-aligned in eight columns.
  snprintf(tid, sizeof tid, "%8X", (CUINT4)pthread_self());
  std::string head = std::string("03.04.2009  07:05:09:004 LOGIC1_2  ") + tid + "               -> ";
  // Traced: the tag "<1:f:8:S0:C0> " is 14 characters, so 1018 - 14 'x' fill the rest of 1018
  // characters, and "..." marks the cut.
  std::string longText = "<1:f:8:S0:C0> " + std::string(1018 - 14, 'x') + "...\n";
  EXPECT_EQ(velktest::readFile(dir.file("agent.log")),
            head + "<2:int Y::read():9:S30001:C30001><void Z::serve():50> timed^Jout\n" + head +
                "<4:void Z::serve():7:S0:C12> level 4 text\n" + head + longText);
}

}  // namespace
