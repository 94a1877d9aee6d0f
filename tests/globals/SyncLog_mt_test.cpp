/*
 * Stress tests SyncLog from eight threads at once. The first test writes synchronously and checks
 * that every message passing the filter appears as one whole trace line, in its thread's order,
 * and that filtered ones never appear. The second test turns synchronous writing off, so records
 * collect in the ring while a separate flusher empties it and the writers overrun it. wholeLines
 * checks each line's shape, and GlobalClock is set up and torn down around every test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kThreads = 8;

SyncLogConfig config(const std::string& file) {
  SyncLogConfig c;
  memset(&c, 0, sizeof c);
  snprintf(c.logFileName, sizeof c.logFileName, "%s", file.c_str());
  c.logLevel = 3;
  c.logToFile = 1;
  // A 1 GiB maximum size keeps rotation out of these tests.
  c.maxLogFileSize = 1u << 30;
  return c;
}

// Splits the file into lines, checking that each is a whole trace line (a time stamp, the " -> "
// before the text, a line feed).
std::vector<std::string> wholeLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string l = content.substr(start, end - start);
    // Positions 2 and 5 are the dots in the time stamp, and a length above 24 requires text beyond
    // the stamp.
    EXPECT_TRUE(l.size() > 24 && l[2] == '.' && l[5] == '.') << l;
    EXPECT_NE(l.find(" -> "), std::string::npos) << l;
    lines.push_back(l);
  }
  // start must reach the end of the content, so a last line without a line feed fails.
  EXPECT_EQ(start, content.size()) << "the file ends inside a line";
  return lines;
}

class SyncLogThreads : public testing::Test {
 protected:
  void SetUp() override { GlobalClock::init(); }
  void TearDown() override { GlobalClock::destroy(); }
  velktest::TempDir dir;
};

TEST_F(SyncLogThreads, EveryMessageOfEveryThreadArrivesWholeAndInOrder) {
  constexpr int kMessages = 1500;
  std::string file = dir.file("agent.log");
  {
    SyncLog log(config(file));
    log.configure(255, 0x7F, 0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // The categories cycle through 2, 4, 8 and 16, all inside the 0x7F mask.
        CUINT4 category = 2u << (t % 4);
        for (int i = 0; i < kMessages; ++i) {
          // Every thread also writes messages the filter drops: each still writes out a record.
          log.write(category, "Worker", i % 3 == 0 ? 8 : 1, "thread %d message %d%s", t, i, "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::map<int, int> next;
  int lines = 0;
  for (const std::string& l : wholeLines(velktest::readFile(file))) {
    int t, i;
    ASSERT_EQ(sscanf(l.c_str() + l.find(" -> ") + 4, "thread %d message %d", &t, &i), 2) << l;
    while (next[t] % 3 == 0) ++next[t];
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++lines;
  }
  // Each thread's 1500 messages lose 500 to the filter, so 8 threads give 8000 lines.
  EXPECT_EQ(lines, kThreads * (kMessages - kMessages / 3));
}

TEST_F(SyncLogThreads, RingWrapsUnderConcurrentWritersAndAFlusher) {
  constexpr int kMessages = 3000;
  std::string file = dir.file("agent.log");
  std::atomic<bool> done{false};
  {
    SyncLog log(config(file));
    log.configure(255, 0x7F, 0, 0);
    // With synchronous writing off, write only queues records, and lines reach the file through
    // flushRecord.
    log.setSyncWrite(0);
    std::thread flusher([&] {
      while (!done.load()) {
        // flushRecord returns false when the ring is empty; the flusher also refreshes the clock
        // so stamps move on.
        if (!log.flushRecord()) std::this_thread::yield();
        GlobalClock::refresh();
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kMessages; ++i) log.write(CAT_LISTENER, nullptr, 1, "t%d m%d\n", t, i);
      });
    }
    for (auto& th : threads) th.join();
    done = true;
    flusher.join();
    // Writes out whatever the flusher left before it stopped.
    while (log.flushRecord()) {
    }
  }
  std::vector<std::string> lines = wholeLines(velktest::readFile(file));
  EXPECT_LE(lines.size(), (size_t)kThreads * kMessages);
  // At least RING_USED - 1 lines must arrive, which is what a full ring holds. Lost records may
  // bring the count below the number sent.
  EXPECT_GE(lines.size(), (size_t)SyncLog::RING_USED - 1);
}

}  // namespace
