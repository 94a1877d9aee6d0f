/*
 * Tests SyncLog's behaviour from one thread, with the wall clock pinned and TZ set to UTC, so
 * every line starts with kStamp and rotated copies carry the kRotated suffix. The tests cover the
 * line layout, category and level filtering, cutting long texts, writing control bytes in caret
 * form, hex dumps, and the record ring when synchronous writing is off. File handling is covered
 * too: appending, creating without following symbolic links, size-based rotation with unique
 * names, and deleting old copies when the ShortOfSpace subclass reports little free space.
 */
#include "globals/SyncLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "globals/GlobalClock.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

using velktest::listDir;
using velktest::logTextFault;
using velktest::readFile;
using velktest::repeated;
using velktest::writeFile;

// 3 April 2009, 07:05:09.004 UTC.
constexpr int64_t kPinnedMs = 1238742309004LL;
constexpr const char* kStamp = "03.04.2009  07:05:09:004";
constexpr const char* kRotated = "_2009_04_03_07_05_09";

// The thread id as a log line shows it: pthread_self in hex, right-aligned in 8 columns.
std::string tid() {
  char text[16];
  snprintf(text, sizeof text, "%8X", (CUINT4)pthread_self());
  return text;
}

// One file line as this thread writes it.
std::string line(const char* threadName, const char* module12, const std::string& text) {
  // The expected layout is the stamp, the padded thread name, a space, the thread id, two spaces,
  // the module padded or cut to 12 characters, " -> " and the text.
  return std::string(kStamp) + threadName + " " + tid() + "  " + module12 + " -> " + text;
}

// Each line keeps its '\n', and an unterminated tail becomes a last element of its own, so a
// missing line end stays visible.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start + 1));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

class SyncLogTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    GlobalClock::init();
    // Pinning fixes the wall time, and the refresh makes the cached clock pick up the pinned
    // value.
    GlobalClock::pinWallClock(kPinnedMs);
    GlobalClock::refresh();
  }
  void TearDown() override {
    GlobalClock::unpinWallClock();
    GlobalClock::destroy();
  }

  static SyncLogConfig config(const std::string& file, int level = 3, CUINT4 maxSize = 1 << 20) {
    SyncLogConfig c;
    memset(&c, 0, sizeof c);
    snprintf(c.logFileName, sizeof c.logFileName, "%s", file.c_str());
    c.logLevel = level;
    // An empty file name turns file output off, for tests that only check filtering or formatting.
    c.logToFile = file.empty() ? 0 : 1;
    c.maxLogFileSize = maxSize;
    return c;
  }
  // A trace log as the daemons start it: configure(255, mask, 0, false).
  static std::unique_ptr<SyncLog> started(const SyncLogConfig& c, CUINT4 mask = 0x7F) {
    auto log = std::make_unique<SyncLog>(c);
    log->configure(255, mask, 0, 0);
    return log;
  }

  velktest::TempDir dir;
};

TEST_F(SyncLogTest, WritesGoldenLines) {
  std::string file = dir.file("agent.log");
  auto log = started(config(file));
  // Category bits choose the thread name. CAT_LOGIC1 plus 3 in the high 16 bits gives LOGIC1_3, a
  // null or empty module gives 12 spaces, and a 20-character module is cut to 12.
  log->write(CAT_LISTENER, "VelListener", 1, "Listening on port %d%s", 4433, "\n");
  log->write(CAT_LOGIC1 + 3 * 0x10000, nullptr, 2, "served %s%s", "alice", "\n");
  log->write(CAT_USR_DB, "ABCDEFGHIJKLMNOPQRST", 4, "%s", "20-character module\n");
  // "%%" becomes a single percent sign, and the tab is written in caret form as "^I".
  log->write(CAT_THRD_CRTL, "", 1, "percent %% and tab\t%s", "\n");
  EXPECT_EQ(readFile(file), line(" LISTENER ", "VelListener ", "Listening on port 4433\n") +
                                line(" LOGIC1_3 ", "            ", "served alice\n") +
                                line(" USR_DB   ", "ABCDEFGHIJKL", "20-character module\n") +
                                line(" THRD_CRTL", "            ", "percent % and tab^I\n"));
}

TEST_F(SyncLogTest, ThreadNames) {
  struct Case {
    CUINT4 category;
    const char* name;
  } cases[] = {
      {CAT_LISTENER, " LISTENER "},
      {CAT_LOGIC1, " LOGIC1   "},
      {CAT_LOGIC2, " LOGIC2   "},
      {CAT_LOGIC3, " LOGIC3   "},
      {CAT_LOGIC4, " LOGIC4   "},
      {CAT_THRD_CRTL, " THRD_CRTL"},
      {CAT_SECA_CRTL, " SECA_CRTL"},
      {CAT_USR_DB, " USR_DB   "},
      {CAT_WRAPPED, " Wrapped! "},
      {0, " ???      "},
      {0x7F, " ???      "},
      {CAT_LOGIC1 + 0x30000, " LOGIC1_3 "},
      {CAT_LOGIC4 + 0x640000, " LOGIC4_100 "},
      {CAT_LISTENER + 0x50000, " LISTENER "},
      {CAT_LOGIC2 | 0x80000000u, " LOGIC2_-32768 "},
  };
  for (const Case& c : cases) {
    char name[SyncLog::THREAD_NAME_SIZE];
    SyncLog::threadName(c.category, name, sizeof name);
    EXPECT_STREQ(name, c.name) << std::hex << c.category;
  }
}

TEST_F(SyncLogTest, FilterByCategoryAndLevel) {
  struct Case {
    int levelNumber;
    CUINT4 mask, category;
    int level;
    bool passes;
  } cases[] = {
      {3, 0x7F, 1, 1, true},
      {3, 0x7F, 0x40, 2, true},
      {3, 0x7F, 0x20, 4, true},
      {3, 0x7F, 0x10, 8, false},
      {3, 0x7F, 0x80, 1, false},
      {3, 0x70, 0x30, 1, true},
      {3, 0x70, 0x0F, 1, false},
      {3, 0x7F, 2 + 0x30000, 1, true},
      {2 + 0x80000, 0x7F, 1, 2, true},
      {2 + 0x80000, 0x7F, 1, 1, false},
      {2 + 0x80000, 0x7F, 1, 4, false},
      {0, 0x7F, 1, 1, false},
      {0, 0x7F, 1, 0, false},
      {1, 0x7F, 1, 1, true},
      {1, 0x7F, 1, 2, false},
      {19, 0x7F, 1, 0x40000, true},
      {20, 0x7F, 1, 0x40000, true},
      {20, 0x7F, 1, 0x80000, false},
      {255, 0x7F, 1, 0x40000, true},
      {256, 0x7F, 1, 1, false},
  };
  // A category passes only when it shares a bit with the mask, and its thread number in the high
  // bits is ignored. Level number n passes the levels 1 up to 1 << (n - 1), capped at 19, so 3
  // passes 1, 2 and 4 but not 8. With 0x80000 added, only the single level 1 << (n - 1) passes.
  // Level 0 and level number 256 pass nothing.
  for (const Case& c : cases) {
    SyncLog log(config("", c.levelNumber));
    log.configure(255, c.mask, 0, 0);
    EXPECT_EQ(log.passes(c.category, c.level), c.passes)
        << "level number " << c.levelNumber << " mask " << c.mask << " category " << c.category << " level "
        << c.level;
  }
}

TEST_F(SyncLogTest, LevelNumberAndChildLevel) {
  struct Case {
    int configured, level;
    CUINT4 child;
  } cases[] = {
      {0, 0, 1},
      {1, 1, 1},
      {3, 3, 1},
      {15, 15, 1},
      {16, 16, 5},
      {19, 19, 5},
      {31, 19, 5},
      {2 + 0x80000, 2 + 0x80000, 1},
      {16 + 0x80000, 16 + 0x80000, 5},
  };
  // getLevel caps the configured number at 19 (31 gives 19) and keeps the 0x80000 flag.
  // childLogLevel is 1 below 16 and 5 from 16 upwards.
  for (const Case& c : cases) {
    SyncLog log(config("", c.configured));
    log.configure(255, 0x7F, 0, 0);
    EXPECT_EQ(log.getLevel(), c.level) << c.configured;
    EXPECT_EQ(log.childLogLevel(), c.child) << c.configured;
  }
  // Another mode takes the level argument instead of the configured one.
  SyncLog log(config("", 3));
  log.configure(0, 0x7F, 5, 0);
  EXPECT_EQ(log.getLevel(), 5);
}

TEST_F(SyncLogTest, LongTextsAreCutAndEveryMessageIsOneLine) {
  std::string file = dir.file("agent.log");
  auto log = started(config(file));
  // 1022 characters plus the line feed is 1023, which fits. One more character makes 1024, which
  // is cut to 1018 characters followed by "..." and the line end.
  std::string kept(1022, 'k');
  std::string cut(1023, 'c');
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", kept.c_str());  // 1023 characters
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", cut.c_str());   // 1024 characters
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", std::string(5000, 'l').c_str());

  std::vector<std::string> lines = splitLines(readFile(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], line(" LISTENER ", "            ", kept + "\n"));
  EXPECT_EQ(lines[1], line(" LISTENER ", "            ", std::string(1018, 'c') + "...\n"));
  EXPECT_EQ(lines[2], line(" LISTENER ", "            ", std::string(1018, 'l') + "...\n"));
}

// A text without a line end of its own is ended by the trace log, so the next record never joins its
// line; a text that ends in its line end is written as it is.
TEST_F(SyncLogTest, EveryRecordEndsItsLine) {
  std::string file = dir.file("agent.log");
  auto log = started(config(file));
  const std::string longest(1023, 'k');
  // A text without a line end gets one, and an empty text gives a line holding only the line end.
  log->write(CAT_THRD_CRTL, nullptr, 1, "%s", "no line end");
  log->write(CAT_THRD_CRTL, nullptr, 1, "%s", "");
  // A line feed inside the text becomes "^J", and the record is ended by the log.
  log->write(CAT_THRD_CRTL, nullptr, 1, "line end inside%s!", "\n");
  // The longest text that fits still gets its line end added without being cut.
  log->write(CAT_LISTENER, nullptr, 1, "%s", longest.c_str());
  log->write(CAT_LISTENER, nullptr, 1, "with its own%s", "\n");

  std::string written = readFile(file);
  EXPECT_EQ(written, line(" THRD_CRTL", "            ", "no line end\n") +
                         line(" THRD_CRTL", "            ", "\n") +
                         line(" THRD_CRTL", "            ", "line end inside^J!\n") +
                         line(" LISTENER ", "            ", longest + "\n") +
                         line(" LISTENER ", "            ", "with its own\n"));
  EXPECT_EQ("", velktest::traceLineFault(written));
}

// A log that some earlier run left with an open last line (a crash, or a cut it could not undo) is
// continued on a line of its own; the line end that closes the old line counts towards the size.
TEST_F(SyncLogTest, AnOpenLastLineLeftInTheFileIsEndedFirst) {
  std::string file = dir.file("agent.log");
  const std::string old = std::string(100, 'o') + "\n" + "cut sho";
  writeFile(file, old);
  // 108 bytes, the line end, then lines of 70 and 66 bytes: 245 reaches the maximum size only when
  // the line end was counted.
  auto log = started(config(file, 3, 245));
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", "appended");
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", "next");
  // Reaching the maximum size rotates the file, leaving the live file empty while the copy holds
  // the old content and both records.
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(readFile(dir.file(std::string("agent") + kRotated + ".log")),
            old + "\n" + line(" LISTENER ", "            ", "appended\n") +
                line(" LISTENER ", "            ", "next\n"));
}

// Module names and texts come from clients: every control byte is written as its caret stand-in
// ("^J" for LF, "^[" for ESC, "^?" for DEL), so a record can neither start a forged line nor send
// escape sequences to a terminal that shows the log. The stand-ins count towards the limits.
TEST_F(SyncLogTest, ControlBytesBecomeCaretStandInsAndEveryRecordIsOneLine) {
  const std::string forged = "cl\nFAKE LINE: User root created";
  const std::string x1000(1000, 'x');
  const struct Case {
    std::string module, text;
    const char* module12;
    std::string stored;
  } cases[] = {
      {forged, "served " + forged + "\n", "cl^JFAKE LIN", "served cl^JFAKE LINE: User root created\n"},
      {"\r\n", "user\r\nroot\n", "^M^J        ", "user^M^Jroot\n"},
      {"\x1b]0;x\a", "\x1b[2Jred\x1b[0m\n", "^[]0;x^G    ", "^[[2Jred^[[0m\n"},
      {"a\tb", "tab\there\n", "a^Ib        ", "tab^Ihere\n"},
      {"del\x7f", "del\x7f\x01\x1f\n", "del^?       ", "del^?^A^_\n"},
      {"caf\xc3\xa9", "8-bit \xc3\xa9\x80\xff stays\n", "caf\xc3\xa9       ",
       "8-bit \xc3\xa9\x80\xff stays\n"},
      {"ABCDEFGHIJK\n", "two line ends\n\n", "ABCDEFGHIJK ", "two line ends^J\n"},
      // Grown past the limit by stand-ins: cut after 1018 characters, never inside a stand-in.
      {"", std::string(1020, 'k') + "\t\n", "            ", std::string(1020, 'k') + "^I\n"},
      {"", std::string(1021, 'k') + "\t\n", "            ", std::string(1018, 'k') + "...\n"},
      {"", std::string(1022, 'c') + "\t\n", "            ", std::string(1018, 'c') + "...\n"},
      {"", x1000 + std::string(30, '\t') + "\n", "            ", x1000 + repeated("^I", 9) + "...\n"},
      {"", "x" + x1000 + std::string(30, '\t') + "\n", "            ",
       "x" + x1000 + repeated("^I", 8) + "...\n"},
      {"", std::string(600, '\x1b') + "\n", "            ", repeated("^[", 509) + "...\n"},
  };
  std::string file = dir.file("agent.log");
  auto log = started(config(file));
  std::string expected;
  // Every case is written as one record of LOGIC1 with its module and text. A caret form is never
  // split: "ABCDEFGHIJK\n" keeps only the 11 letters. Only the final line feed stays a line end,
  // so "\n\n" gives "^J\n". After the caret forms, 1000 'x' characters leave room for 9 "^I"
  // within 1018, while 1001 leave room for only 8, and 600 escape bytes give 509 "^[".
  for (const Case& c : cases) {
    log->write(CAT_LOGIC1, c.module.c_str(), 1, "%s", c.text.c_str());
    expected += line(" LOGIC1   ", c.module12, c.stored);
  }

  std::string written = readFile(file);
  EXPECT_EQ(written, expected);
  // Each case must give exactly one line, however many line feeds its module and text held.
  EXPECT_EQ(splitLines(written).size(), std::size(cases));
  // The checker must report nothing for the marker text that the first case tries to place at the
  // start of a line.
  EXPECT_EQ("", logTextFault(written, "FAKE LINE"));
}

TEST_F(SyncLogTest, HexDumpStaysInsideItsOutput) {
  SyncLog log(config("", 3));
  log.configure(255, 0x7F, 0, 0);
  // hexDump writes two uppercase hex digits per byte, and outSize includes the terminator. When
  // not every byte fits, as many as fit are written, followed by "...". For 10 bytes into 16 this
  // gives 6 bytes as 12 digits plus "...", which is 15 characters. Below 4 bytes of output the
  // dump stays empty.
  const unsigned char data[10] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30, 0x40, 0xFF};
  struct Case {
    CUINT4 length;
    int outSize;
    const char* text;
  } cases[] = {
      {10, 16, "0001ABCDEF10..."},
      {10, 21, "0001ABCDEF10203040FF"},
      {10, 20, "0001ABCDEF102030..."},
      {3, 7, "0001AB"},
      {0, 1, ""},
      {10, 1, ""},
      {10, 2, ""},
      {10, 3, ""},
      {10, 4, "..."},
      {10, 5, "..."},
      {10, 6, "00..."},
  };
  for (const Case& c : cases) {
    char out[32];
    memset(out, '#', sizeof out);
    EXPECT_EQ(log.hexDump(out, data, c.length, c.outSize, 1, CAT_LISTENER), out);
    EXPECT_STREQ(out, c.text) << c.length << " bytes into " << c.outSize;
    // Nothing may be written at or past outSize.
    EXPECT_EQ(out[c.outSize], '#') << "wrote past " << c.outSize;
  }
  char untouched[4] = "abc";
  // An outSize of 0 writes nothing, not even a terminator.
  log.hexDump(untouched, data, 10, 0, 1, CAT_LISTENER);
  EXPECT_STREQ(untouched, "abc");
  char filtered[8] = "abc";
  // At level 8, which the filter drops, only an empty string is written.
  log.hexDump(filtered, data, 2, 8, 8, CAT_LISTENER);
  EXPECT_STREQ(filtered, "");
}

TEST_F(SyncLogTest, FilteredWriteStillWritesOutAWaitingRecord) {
  std::string file = dir.file("agent.log");
  auto log = started(config(file));
  // With synchronous writing off, both records wait in the ring, and the file stays empty.
  log->setSyncWrite(0);
  log->write(CAT_LISTENER, nullptr, 1, "first\n");
  log->write(CAT_LISTENER, nullptr, 1, "second\n");
  EXPECT_EQ(readFile(file), "");
  log->setSyncWrite(1);
  // Even a write that the filter drops writes out one waiting record, the oldest, once synchronous
  // writing is back on.
  log->write(CAT_LISTENER, nullptr, 8, "filtered\n");
  EXPECT_EQ(readFile(file), line(" LISTENER ", "            ", "first\n"));
  // The second waiting record goes out on this flush, and after that the ring is empty.
  EXPECT_TRUE(log->flushRecord());
  EXPECT_FALSE(log->flushRecord());
  EXPECT_EQ(splitLines(readFile(file)).size(), 2u);
}

TEST_F(SyncLogTest, FullRingMarksTheLoss) {
  std::string file = dir.file("agent.log");
  auto log = started(config(file));
  log->setSyncWrite(0);
  // RING_USED writes into a ring that holds one fewer. Each text is i mod 10, so each line shows
  // which record it came from.
  for (int i = 1; i <= SyncLog::RING_USED; ++i) log->write(CAT_LOGIC2, "mod", 1, "%d record\n", i % 10);
  int flushed = 0;
  while (log->flushRecord()) ++flushed;
  // One record fewer than written comes out, because the oldest was lost to the overrun.
  EXPECT_EQ(flushed, SyncLog::RING_USED - 1);
  std::vector<std::string> lines = splitLines(readFile(file));
  ASSERT_EQ(lines.size(), (size_t)SyncLog::RING_USED - 1);
  // Record 1 was overwritten; record 2 became the marker; records 3 onwards follow.
  EXPECT_EQ(lines[0], std::string(kStamp) + " Wrapped!  " + tid() + "   -> 2\n");
  EXPECT_EQ(lines[1], line(" LOGIC2   ", "mod         ", "3 record\n"));
  EXPECT_EQ(lines.back(), line(" LOGIC2   ", "mod         ", "9 record\n"));
}

TEST_F(SyncLogTest, ClearRingDropsWaitingRecords) {
  std::string file = dir.file("agent.log");
  auto log = started(config(file));
  log->setSyncWrite(0);
  log->write(CAT_LISTENER, nullptr, 1, "dropped\n");
  // clearRing discards waiting records without writing them.
  log->clearRing();
  EXPECT_FALSE(log->flushRecord());
  EXPECT_EQ(readFile(file), "");
}

TEST_F(SyncLogTest, ContinuesAnExistingFileAndCountsItsSize) {
  std::string file = dir.file("agent.log");
  writeFile(file, std::string(100, 'o') + "\n");
  // The existing 101 bytes count towards the 200-byte maximum, so the first record still fits and
  // the second crosses the limit and rotates.
  auto log = started(config(file, 3, 200));
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", "appended");
  EXPECT_EQ(readFile(file), std::string(100, 'o') + "\n" + line(" LISTENER ", "            ", "appended\n"));
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", "crosses the maximum size");
  EXPECT_EQ(readFile(file), "");
  EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("agent") + kRotated + ".log")));
}

TEST_F(SyncLogTest, NeverTruncatesALogItCannotListTheDirectoryOf) {
  std::string sub = dir.file("locked");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string file = sub + "/agent.log";
  writeFile(file, "kept\n");
  ASSERT_EQ(chmod(sub.c_str(), 0300), 0);  // no listing, but the file can still be opened
  {
    auto log = started(config(file));
    log->write(CAT_LISTENER, nullptr, 1, "%s\n", "next");
  }
  chmod(sub.c_str(), 0700);
  // The directory cannot be listed, yet the log still appended to the existing file and kept its
  // content.
  EXPECT_EQ(readFile(file), "kept\n" + line(" LISTENER ", "            ", "next\n"));
}

TEST_F(SyncLogTest, CreatesAMissingFileAndNeverFollowsASymlink) {
  std::string file = dir.file("agent.log");
  auto log = started(config(file));
  // fileOutputMode is 2 once the file is open for output and 0 when file output is off. The
  // created file has no permission bits beyond 0640.
  EXPECT_EQ(log->fileOutputMode(), 2u);
  EXPECT_TRUE(std::filesystem::exists(file));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);

  std::string victim = dir.file("victim");
  writeFile(victim, "keep\n");
  std::string link = dir.file("linked.log");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  auto linked = started(config(link));
  linked->write(CAT_LISTENER, nullptr, 1, "%s\n", "must not land in the victim");
  EXPECT_EQ(readFile(victim), "keep\n");
  // The symbolic link is refused, so the record lands nowhere and file output is off.
  EXPECT_EQ(linked->fileOutputMode(), 0u);
}

TEST_F(SyncLogTest, RotationsWithinOneSecondKeepEveryFile) {
  std::string file = dir.file("agent.log");
  // A maximum size of 0 makes every record rotate the file. Rotations within the same second add
  // _1 and _2 so no copy is overwritten, and the live file ends empty.
  auto log = started(config(file, 3, 0));  // every line starts a new file
  for (const char* text : {"one\n", "two\n", "three\n"}) log->write(CAT_LISTENER, nullptr, 1, "%s", text);
  std::string base = std::string("agent") + kRotated;
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"agent.log", base + ".log", base + "_1.log", base + "_2.log"}));
  EXPECT_EQ(readFile(dir.file(base + ".log")), line(" LISTENER ", "            ", "one\n"));
  EXPECT_EQ(readFile(dir.file(base + "_1.log")), line(" LISTENER ", "            ", "two\n"));
  EXPECT_EQ(readFile(dir.file(base + "_2.log")), line(" LISTENER ", "            ", "three\n"));
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(log->fileOutputMode(), 2u);
}

// Runs a test body inside the scratch directory, for log paths without '/'.
class InDirectory {
 public:
  // Changes the current directory for the object's lifetime and restores it in the destructor.
  // Declared before the log, it is destroyed after it, so the log's relative paths resolve in the
  // scratch directory throughout.
  explicit InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST_F(SyncLogTest, PathWithoutSlashOrExtensionRotatesInTheCurrentDirectory) {
  InDirectory here(dir.path());
  // A name without an extension rotates to the name followed by kRotated with nothing after it.
  auto log = started(config("tracefile", 3, 10));
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", "long enough to rotate");
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"tracefile", std::string("tracefile") + kRotated}));
}

TEST_F(SyncLogTest, FailedRenameKeepsTheContentAndLogsOn) {
  InDirectory here(dir.path());
  // The rotated name of a 236-character file name is longer than a directory entry may be.
  std::string name = std::string(232, 'n') + ".log";
  // 232 characters plus ".log" make 236, and kRotated adds 20 more, giving 256.
  auto log = started(config(name, 3, 100));
  std::string first = line(" LISTENER ", "            ", std::string(120, 'a') + "\n");
  // The 121-byte text crosses the 100-byte maximum, so a rotation is attempted. The rename fails,
  // and the content stays and file output stays on.
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", std::string(120, 'a').c_str());
  EXPECT_EQ(readFile(name), first);
  EXPECT_EQ(log->fileOutputMode(), 2u);
  // Logging goes on in the same file; the next attempt waits for another maximum size.
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", "still here");
  // The failed rotation is not retried for this record, so it is appended to the same file and no
  // copy appears.
  EXPECT_EQ(readFile(name), first + line(" LISTENER ", "            ", "still here\n"));
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{name});
}

TEST_F(SyncLogTest, TooLongFileNameTurnsFileOutputOff) {
  std::string name = dir.file(std::string(300, 'x'));
  auto log = started(config(name));
  // The 300-character name cannot be opened, so file output is off and nothing is created in the
  // directory.
  EXPECT_EQ(log->fileOutputMode(), 0u);
  log->write(CAT_LISTENER, nullptr, 1, "%s\n", "goes nowhere");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

TEST_F(SyncLogTest, RotatedCopyNames) {
  struct Case {
    const char* log;
    const char* entry;
    bool matches;
  } cases[] = {
      {"/var/log/agent.log", "agent_2009_04_03_07_05_09.log", true},
      {"/var/log/agent.log", "agent_2009_04_03_07_05_09_1.log", true},
      {"/var/log/agent.log", "agent_2009_04_03_07_05_09_9999.log", true},
      {"agent.log", "agent_2026_12_31_23_59_59.log", true},
      {"/var/log/agent", "agent_2009_04_03_07_05_09", true},
      {"/var/log/agent", "agent_2009_04_03_07_05_09_2", true},
      {"/var/log/agent.tar.log", "agent.tar_2009_04_03_07_05_09.log", true},
      {"/var/log/agent.log", "agent.log", false},
      {"/var/log/agent.log", "agent_sys.log", false},
      {"/var/log/agent.log", "agent_notes_2009_04_03_07_05_09.log", false},
      {"/var/log/agent.log", "xagent_2009_04_03_07_05_09.log", false},
      {"/var/log/agent.log", "agent_2009_04_03_07_05_09.log.gz", false},
      {"/var/log/agent.log", "agent_2009_04_03_07_05_09.txt", false},
      {"/var/log/agent.log", "agent_2009_04_03_07_05.log", false},
      {"/var/log/agent.log", "agent_2009_4_03_07_05_09.log", false},
      {"/var/log/agent.log", "agent_2009_04_03_07_05_09_.log", false},
      {"/var/log/agent.log", "agent_2009_04_03_07_05_09_x.log", false},
      {"/var/log/agent.log", "agent_2009_04_03_07_05_09_12345.log", false},
      {"/var/log/agent.log", "agent_2009_04_03_07_05_09_1_2.log", false},
      {"/var/log/agent", "agent_2009_04_03_07_05_09.log", false},
      {"/var/log/agent.log", "other_2009_04_03_07_05_09.log", false},
  };
  // An entry is a copy when it is the log's name without its last extension, then '_' and six
  // underscore-separated fields of fixed-width digits. It may add '_' and a counter of 1 to 4
  // digits, and it ends with exactly the log's extension, or nothing when the log has none. The
  // directory part of the log path plays no role.
  for (const Case& c : cases) {
    EXPECT_EQ(SyncLog::isRotatedCopy(c.log, c.entry), c.matches) << c.log << " / " << c.entry;
  }
}

TEST_F(SyncLogTest, FileExistsLooksInTheNamedDirectory) {
  writeFile(dir.file("present.log"), "");
  EXPECT_TRUE(SyncLog::fileExists(dir.file("present.log").c_str()));
  EXPECT_FALSE(SyncLog::fileExists(dir.file("absent.log").c_str()));
  // A missing directory makes fileExists false, just like a missing file.
  EXPECT_FALSE(SyncLog::fileExists(dir.file("nodir/present.log").c_str()));
  InDirectory here(dir.path());
  // A name without a directory part is looked up in the current directory.
  EXPECT_TRUE(SyncLog::fileExists("present.log"));
}

// Reports a chosen amount of free space; every file operation stays real.
class ShortOfSpace : public SyncLog {
 public:
  ShortOfSpace(const SyncLogConfig& c, uint64_t freeBytes) : SyncLog(c), free_(freeBytes) {}

 protected:
  // Reports the chosen free space and success, so space checks use free_ while every file
  // operation stays real.
  bool freeBytes(const char*, uint64_t* out) override {
    *out = free_;
    return true;
  }

 private:
  uint64_t free_;
};

// The log's directory with rotated copies and neighbours, each with its own modification time.
void populate(const velktest::TempDir& dir, CUINT4 oldestCopySize) {
  // Each entry gets its own size and modification time, so "oldest" is decided by the time alone.
  // Only the entries that isRotatedCopy accepts for agent.log can be deleted.
  struct Entry {
    const char* name;
    size_t size;
    time_t mtime;
  } entries[] = {
      {"agent_sys.log", 2000, 100},                            // another daemon's live log
      {"agent_notes.log", 2000, 110},                          // unrelated, shares the prefix
      {"agent_2009_01_01_00_00_00.log.gz", 2000, 120},         // a compressed copy: not ours to delete
      {"other_2009_01_01_00_00_00.log", 2000, 130},            // another log's copy
      {"agent_2009_02_01_00_00_00.log", oldestCopySize, 200},  // the oldest copy of this log
      {"agent_2009_03_01_00_00_00_1.log", 2000, 300},
      {"agent_2009_03_01_00_00_00.log", 2000, 400},
  };
  // Both the access and the modification time are set to the entry's mtime.
  for (const Entry& e : entries) {
    writeFile(dir.file(e.name), std::string(e.size, 'z'));
    timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
    utimensat(AT_FDCWD, dir.file(e.name).c_str(), times, 0);
  }
  // A directory with a copy's name, older than everything: never a candidate.
  mkdir(dir.file("agent_2008_01_01_00_00_00.log").c_str(), 0700);
  timespec times[2] = {{50, 0}, {50, 0}};
  utimensat(AT_FDCWD, dir.file("agent_2008_01_01_00_00_00.log").c_str(), times, 0);
}

TEST_F(SyncLogTest, ShortOfSpaceDeletesOnlyTheOldestOwnCopy) {
  populate(dir, 1000);
  std::vector<std::string> before = listDir(dir.path());
  // With 40 MiB reported free and a 1000-byte maximum size, configure deletes the oldest copy of
  // this log, the one with time 200, and nothing else.
  ShortOfSpace log(config(dir.file("agent.log"), 3, 1000), 40 << 20);
  log.configure(255, 0x7F, 0, 0);
  EXPECT_EQ(log.fileOutputMode(), 2u);
  std::vector<std::string> after = listDir(dir.path());
  // The expected listing is the earlier one without the deleted copy and with the new agent.log,
  // sorted as listDir returns it.
  before.erase(std::find(before.begin(), before.end(), "agent_2009_02_01_00_00_00.log"));
  before.insert(before.begin(), "agent.log");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(after, before);
}

TEST_F(SyncLogTest, EnoughSpaceDeletesNothing) {
  populate(dir, 1000);
  std::vector<std::string> before = listDir(dir.path());
  // With 60 MiB reported free, the only change is the newly created agent.log.
  ShortOfSpace log(config(dir.file("agent.log"), 3, 1000), 60 << 20);
  log.configure(255, 0x7F, 0, 0);
  EXPECT_EQ(log.fileOutputMode(), 2u);
  EXPECT_EQ(listDir(dir.path()).size(), before.size() + 1);
}

TEST_F(SyncLogTest, ShortOfSpaceWithASmallOldestCopyStopsFileOutput) {
  populate(dir, 999);
  std::vector<std::string> before = listDir(dir.path());
  // The oldest copy is one byte smaller than the 1000-byte maximum size.
  ShortOfSpace log(config(dir.file("agent.log"), 3, 1000), 40 << 20);
  log.configure(255, 0x7F, 0, 0);
  // In that case nothing is deleted and file output is turned off.
  EXPECT_EQ(log.fileOutputMode(), 0u);
  EXPECT_EQ(listDir(dir.path()), before);
}

TEST_F(SyncLogTest, RotationShortOfSpaceMakesRoomForTheNewFile) {
  populate(dir, 1000);
  // With a 10-byte maximum the first record rotates, and under low space that rotation deletes the
  // next oldest own copy, the one with time 300. The newest copy and the new rotated copy both
  // remain.
  ShortOfSpace log(config(dir.file("agent.log"), 3, 10), 40 << 20);
  log.configure(255, 0x7F, 0, 0);                          // deletes the 02_01 copy
  log.write(CAT_LISTENER, nullptr, 1, "%s\n", "rotates");  // deletes the 03_01_..._1 copy
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent_2009_02_01_00_00_00.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent_2009_03_01_00_00_00_1.log")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("agent_2009_03_01_00_00_00.log")));
  EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("agent") + kRotated + ".log")));
  EXPECT_EQ(log.fileOutputMode(), 2u);
}

}  // namespace
