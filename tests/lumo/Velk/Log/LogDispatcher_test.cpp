/*
 * Tests the log dispatcher's record path end to end. Each logf overload and logException builds a
 * LogRecord, the message text is reduced to one capped line, and the record is dispatched to every
 * registered target. RecordingLog stores each record together with the level its target had while
 * writing it, which shows when a dispatch forced the level to 255 and whether it was restored
 * afterwards. TransactionDispatcher switches on the protected transaction mode, so contexts
 * created with createTransactionContext hold their records back until an exception record releases
 * them in order.
 */
#include "Velk/Log/LogDispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Velk::Log::LogDispatcher;
using Velk::Log::LogRecord;

// c_str is called on a local copy rather than on the const argument, and the result becomes a
// std::string so gtest compares text rather than pointers.
std::string narrow(const Velk::cwstring& text) {
  Velk::cwstring copy(text);
  return copy.c_str();
}

// Keeps a copy of every record and the level the target had while writing it.
class RecordingLog : public Velk::Log::Log {
 public:
  // The defaults give level 3 and mask 0. When deleted is given, the destructor sets it, which
  // lets a test see that the dispatcher deleted a target it owned.
  RecordingLog(CUINT4 level = 3, CUINT4 mask = 0, bool* deleted = nullptr)
      : Log(level, mask), deleted_(deleted) {}
  ~RecordingLog() override {
    if (deleted_) *deleted_ = true;
  }
  // level() is read at write time, not at dispatch time, so a forced dispatch shows up as 255 and
  // an ordinary one as the target's own level.
  void write(const LogRecord& record) override {
    records.push_back(record);
    levels.push_back(level());
  }
  std::vector<LogRecord> records;
  std::vector<CUINT4> levels;

 private:
  bool* deleted_;
};

// Transaction mode is off in every dispatcher the library makes; this one turns it on.
class TransactionDispatcher : public LogDispatcher {
 public:
  // Setting the protected flag in the constructor is the only way these tests reach the path where
  // records are held back.
  TransactionDispatcher() { transactionMode_ = 1; }
};

// The four overloads add an optional code and an optional context pointer. A record made without
// them carries code 0 and a null context, as the table below expects.
TEST(LogDispatcher, EveryLogfFormBuildsItsRecord) {
  LogDispatcher dispatcher;
  RecordingLog target;
  dispatcher.addLog(&target);
  CUINT4 context = 7;

  dispatcher.logf("a.cpp", 10, "f1", 1, "plain %d", 1);
  dispatcher.logf("b.cpp", 20, "f2", 4, 0x55u, "coded %s", "x");
  dispatcher.logf(&context, "c.cpp", 30, "f3", 2, "context %u", 3u);
  // A level such as 0x14, with bits above the level part, is stored in the record unchanged.
  dispatcher.logf(&context, "d.cpp", 40, "f4", 0x14, 0x66u, "both");

  struct Expected {
    const char* file;
    CUINT4 line;
    const char* function;
    CUINT4 level, code;
    CUINT4* context;
    const char* text;
  } expected[] = {
      {"a.cpp", 10, "f1", 1, 0, nullptr, "plain 1"},
      {"b.cpp", 20, "f2", 4, 0x55, nullptr, "coded x"},
      {"c.cpp", 30, "f3", 2, 0, &context, "context 3"},
      {"d.cpp", 40, "f4", 0x14, 0x66, &context, "both"},
  };
  // ASSERT rather than EXPECT, so the loop never indexes past the recorded records.
  ASSERT_EQ(target.records.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const LogRecord& r = target.records[i];
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(narrow(r.file), expected[i].file);
    EXPECT_EQ(r.line, expected[i].line);
    EXPECT_EQ(narrow(r.function), expected[i].function);
    EXPECT_EQ(r.level, expected[i].level);
    EXPECT_EQ(r.code, expected[i].code);
    // Only exception records carry a system error; every logf form leaves it 0.
    EXPECT_EQ(r.systemError, 0u);
    EXPECT_EQ(r.context, expected[i].context);
    EXPECT_EQ(narrow(r.text), expected[i].text);
    // The process and thread ids come from the thread that called logf.
    EXPECT_EQ(r.processId, (CUINT4)getpid());
    EXPECT_EQ(r.threadId, (CUINT4)pthread_self());
    // The time stamp is only checked for being filled in, since its value changes from run to run.
    EXPECT_GE(r.time.wYear, 2020);
  }
}

TEST(LogDispatcher, MessageIsOneLineOfAtMost4095Characters) {
  LogDispatcher dispatcher;
  RecordingLog target;
  dispatcher.addLog(&target);
  // Control characters are shown in caret notation: CR as ^M, LF as ^J, tab as ^I, ESC as ^[ and
  // DEL as ^?. Line ends inside the text are kept visible this way instead of breaking the line.
  dispatcher.logf("f.cpp", 1, "f", 1, "first\r\nsecond\nthird\r\t\x1b\x7f");
  dispatcher.logf("f.cpp", 1, "f", 1, "%s", std::string(5000, 'x').c_str());
  // Grown past the limit by stand-ins: cut, never inside a stand-in.
  dispatcher.logf("f.cpp", 1, "f", 1, "%s\n\t", std::string(4092, 'y').c_str());
  // The message's own line end is the record's end, not a stand-in; a second one is shown.
  dispatcher.logf("f.cpp", 1, "f", 1, "own line end%s", "\n");
  dispatcher.logf("f.cpp", 1, "f", 1, "two line ends\n\n");
  ASSERT_EQ(target.records.size(), 5u);
  EXPECT_EQ(narrow(target.records[0].text), "first^M^Jsecond^Jthird^M^I^[^?");
  // 5000 characters are cut to exactly 4095.
  EXPECT_EQ(narrow(target.records[1].text), std::string(4095, 'x'));
  // Traced: 4092 'y' plus "^J" makes 4094 characters. The "^I" for the tab would bring it to 4096,
  // over 4095, so it is dropped whole rather than split into "^".
  EXPECT_EQ(narrow(target.records[2].text), std::string(4092, 'y') + "^J");
  EXPECT_EQ(narrow(target.records[3].text), "own line end");
  // Only the last line end is taken as the record's end; the one before it is shown as ^J.
  EXPECT_EQ(narrow(target.records[4].text), "two line ends^J");
}

// In an exception record, file, line and function name the catch site, while process, thread and
// time are copied from the exception. The exception itself keeps its own throw position.
TEST(LogDispatcher, ExceptionRecordCarriesTheExceptionAndTheCatchSite) {
  LogDispatcher dispatcher;
  RecordingLog target;
  dispatcher.addLog(&target);
  try {
    VELK_THROW_SYS(0x30001, 0x30001, "read timed out after %d ms", 500);
  } catch (const Velk::Exception& e) {
    dispatcher.logException("catch.cpp", 77, "Catcher::run", e);
    ASSERT_EQ(target.records.size(), 1u);
    const LogRecord& r = target.records[0];
    // Exception records always get level 2, whatever level the thrower had in mind.
    EXPECT_EQ(r.level, 2u);
    EXPECT_EQ(r.code, 0x30001u);
    EXPECT_EQ(r.systemError, 0x30001u);
    EXPECT_EQ(narrow(r.text), "read timed out after 500 ms");
    EXPECT_EQ(narrow(r.file), "catch.cpp");
    EXPECT_EQ(r.line, 77u);
    EXPECT_EQ(narrow(r.function), "Catcher::run");
    EXPECT_EQ(r.exception.line(), e.line());
    EXPECT_EQ(narrow(r.exception.function()), narrow(e.function()));
    EXPECT_EQ(r.processId, e.processId());
    EXPECT_EQ(r.threadId, e.threadId());
    // The time is compared to the millisecond with the exception's own time stamp, so it is not
    // the time of the logException call.
    EXPECT_EQ(r.time.wMilliseconds, e.time().wMilliseconds);
    EXPECT_EQ(r.time.wSecond, e.time().wSecond);
    EXPECT_TRUE(r.isExceptionForm());
  }
}

// The dispatcher's mask is the OR of its targets' masks (0x10 | 0x300 = 0x310), and its level is
// the highest target level (max of 1 and 9).
TEST(LogDispatcher, DispatchCallsTargetsInOrderAndForceRestoresLevels) {
  LogDispatcher dispatcher;
  RecordingLog low(1, 0x10), high(9, 0x300);
  dispatcher.addLog(&low);
  dispatcher.addLog(&high);
  EXPECT_EQ(dispatcher.getMask(), 0x310u);
  EXPECT_EQ(dispatcher.getLevel(), 9u);

  LogRecord record("x.cpp", 1, "x", 4, 0, "text", nullptr);
  // The second argument forces delivery: while writing, each target's level is 255, and afterwards
  // its own level comes back. Without it, as on the next line, the level stays as configured.
  dispatcher.dispatch(record, 1);
  dispatcher.dispatch(record);
  // A record of level 4 still reaches the target of level 1. RecordingLog::write does no filtering
  // of its own, so dispatch passes every record through.
  EXPECT_EQ(low.levels, (std::vector<CUINT4>{255, 1}));
  EXPECT_EQ(high.levels, (std::vector<CUINT4>{255, 9}));
  EXPECT_EQ(low.level(), 1u);
  EXPECT_EQ(high.level(), 9u);

  // removeLog only unregisters the target; low is a stack object and stays usable.
  dispatcher.removeLog(&low);
  dispatcher.logf("x.cpp", 2, "x", 1, "after removal");
  EXPECT_EQ(low.records.size(), 2u);
  // high holds two dispatched records and the logf that followed; low still holds its two.
  EXPECT_EQ(high.records.size(), 3u);
}

// removeAll deletes each target, so only heap-allocated targets may be left registered when it
// runs. The level drops back to 0.
TEST(LogDispatcher, RemoveAllDeletesTheTargets) {
  bool deleted = false;
  LogDispatcher dispatcher;
  dispatcher.addLog(new RecordingLog(3, 0, &deleted));
  dispatcher.removeAll();
  EXPECT_TRUE(deleted);
  EXPECT_EQ(dispatcher.getLevel(), 0u);
  // Logging with no target left must not fail.
  dispatcher.logf("x.cpp", 1, "x", 1, "no target left");
}

// Ids start at 1 and each new context takes the smallest id not in use.
TEST(LogDispatcher, TransactionContextsTakeTheSmallestFreeId) {
  LogDispatcher dispatcher;
  CUINT4* first = dispatcher.createTransactionContext();
  CUINT4* second = dispatcher.createTransactionContext();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*second, 2u);
  EXPECT_NE(dispatcher.getTransactionContext(1), nullptr);
  // After release, the id is unknown: getTransactionContext gives null for it.
  dispatcher.releaseTransactionContext(first);
  EXPECT_EQ(dispatcher.getTransactionContext(1), nullptr);
  CUINT4* again = dispatcher.createTransactionContext();
  EXPECT_EQ(*again, 1u);
  CUINT4* third = dispatcher.createTransactionContext();
  // Ids 1 and 2 are in use again, so the next free one is 3.
  EXPECT_EQ(*third, 3u);
  // A null context is accepted by release and ignored.
  dispatcher.releaseTransactionContext(nullptr);
  dispatcher.releaseTransactionContext(again);
  dispatcher.releaseTransactionContext(second);
  dispatcher.releaseTransactionContext(third);
}

// With transaction mode off, a record with a context is written at once and not forced: the level
// stays the target's own 3.
TEST(LogDispatcher, WithoutTransactionModeContextRecordsGoOutAtOnce) {
  LogDispatcher dispatcher;
  RecordingLog target(3);
  dispatcher.addLog(&target);
  CUINT4* id = dispatcher.createTransactionContext();
  dispatcher.logf(id, "t.cpp", 1, "t", 4, "detail");
  ASSERT_EQ(target.records.size(), 1u);
  EXPECT_EQ(target.levels[0], 3u);
  dispatcher.releaseTransactionContext(id);
}

// Records of a context are kept while their level is ordinary. The exception record then sends
// them out in the order they were logged, all forced, followed by itself. The context is dropped,
// but the id's storage stays readable until releaseTransactionContext.
TEST(LogDispatcher, TransactionKeepsRecordsUntilAnImportantOneArrives) {
  TransactionDispatcher dispatcher;
  RecordingLog target(1);
  dispatcher.addLog(&target);
  CUINT4* id = dispatcher.createTransactionContext();

  dispatcher.logf(id, "t.cpp", 1, "t", 4, "detail one");
  dispatcher.logf(id, "t.cpp", 2, "t", 8, "detail two");
  EXPECT_TRUE(target.records.empty());

  try {
    VELK_THROW(0, "failed");
  } catch (const Velk::Exception& e) {
    dispatcher.logException(id, "t.cpp", 3, "t", e);
  }
  ASSERT_EQ(target.records.size(), 3u);
  EXPECT_EQ(narrow(target.records[0].text), "detail one");
  EXPECT_EQ(narrow(target.records[1].text), "detail two");
  EXPECT_EQ(narrow(target.records[2].text), "failed");
  // All three were forced to 255, and the target's level was then restored to 1.
  EXPECT_EQ(target.levels, (std::vector<CUINT4>{255, 255, 255}));
  EXPECT_EQ(target.level(), 1u);
  EXPECT_EQ(dispatcher.getTransactionContext(*id), nullptr);

  // The context is gone: a further record of the id goes out at once, forced.
  dispatcher.logf(id, "t.cpp", 4, "t", 9, "late");
  // The late record found no context for its id, so it went out at once.
  ASSERT_EQ(target.records.size(), 4u);
  EXPECT_EQ(target.levels[3], 255u);
  dispatcher.releaseTransactionContext(id);
}

}  // namespace
