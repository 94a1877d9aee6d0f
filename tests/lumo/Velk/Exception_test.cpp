/*
 * Tests for Velk::Exception: the constructors that set a code, a code and system error, or
 * neither; the file, line, function, process, thread and time a throw records; the cap on message
 * length; field-by-field copying; the zeroed default; and isTimeout's test of both code and system
 * error.
 */
#include "Velk/Exception.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/VelkExpect.h"

using Velk::Exception;
using velktest::messageOf;

namespace {

std::string narrow(const Velk::cwstring& s) {
  Velk::cwstring c(s);
  return std::string(c.c_str(), c.length());
}

// A named function throws through VELK_THROW so the test can check the file, line and function it
// records.
void throwingMember(int n) { VELK_THROW(0x20004, "element %d", n); }

}  // namespace

TEST(Exception, ConstructorsSetCodeAndSystemError) {
  struct Case {
    const char* name;
    Exception e;
    CUINT4 code, systemError;
  } cases[] = {
      {"code", Exception("f.cpp", 1, "fn", 0x10002, "%s", ""), 0x10002, 0},
      {"code and system error", Exception("f.cpp", 1, "fn", 0x30001, 0x30001, "%s", ""), 0x30001, 0x30001},
      {"system error 0 is the platform's", Exception("f.cpp", 1, "fn", 5, 0, "%s", ""), 5, 0},
      {"no code", Exception("f.cpp", 1, "fn", "text %d", 3), 0, 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.e.code(), c.code) << c.name;
    EXPECT_EQ(c.e.systemError(), c.systemError) << c.name;
  }
  EXPECT_EQ(messageOf(cases[3].e), "text 3");
  // The case with system error 0 expects 0 because the platform's last error is 0 here, which this
  // line checks.
  EXPECT_EQ(Velk::getLastSystemError(), 0u);
}

TEST(Exception, ThrowCarriesItsPlaceAndTime) {
  const int before = __LINE__;
  try {
    throwingMember(7);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), 0x20004u);
    EXPECT_EQ(messageOf(e), "element 7");
    EXPECT_EQ(narrow(e.file()), "tests/lumo/Velk/Exception_test.cpp") << "relative to the source tree";
    // throwingMember is defined above this test, so its throw line lies below before.
    EXPECT_LT(e.line(), (CUINT4)before);
    EXPECT_NE(narrow(e.function()).find("throwingMember(int)"), std::string::npos) << narrow(e.function());
    EXPECT_EQ(e.processId(), (CUINT4)getpid());
    EXPECT_EQ(e.threadId(), (CUINT4)(uintptr_t)pthread_self());
    SYSTEMTIME now;
    Velk::Time::Time::now(now);
    EXPECT_EQ(e.time().wYear, now.wYear);
    EXPECT_GE(e.time().wMonth, 1);
    EXPECT_LE(e.time().wMonth, 12);
    // created measures time since construction; the catch runs within a second of the throw.
    EXPECT_LE(e.created().elapsed(), 1000u);
  }
}

TEST(Exception, MessageIsCutAt4095Characters) {
  std::string big(5000, 'm');
  Exception e("f.cpp", 1, "fn", 0, "%s", big.c_str());
  // Of the 5000 characters only 4095 are kept.
  EXPECT_EQ(e.message().length(), 4095u);

  Exception wide("f.cpp", 1, "fn", 0, "%s", "\xE9");
  // The byte 0xE9 as a signed char widens to the 16-bit unit 0xFFE9.
  EXPECT_EQ(wide.message().w_str()[0], 0xFFE9) << "texts are widened like every narrow text";
}

TEST(Exception, CopyKeepsEveryField) {
  Exception original("f.cpp", 42, "void f()", 0x30001, 0x30001, "late %s", "peer");
  // The pause means a copy that took a fresh timestamp would differ from the original's created
  // mark and time.
  usleep(2000);
  Exception copy(original);
  Exception assigned;
  assigned = original;
  for (const Exception* e : {&copy, &assigned}) {
    EXPECT_EQ(e->created().mark(), original.created().mark());
    EXPECT_EQ(0, memcmp(&e->time(), &original.time(), sizeof(SYSTEMTIME)));
    EXPECT_EQ(e->processId(), original.processId());
    EXPECT_EQ(e->threadId(), original.threadId());
    EXPECT_EQ(e->code(), original.code());
    EXPECT_EQ(e->systemError(), original.systemError());
    EXPECT_EQ(e->line(), 42u);
    EXPECT_EQ(narrow(e->file()), "f.cpp");
    EXPECT_EQ(narrow(e->function()), "void f()");
    EXPECT_EQ(messageOf(*e), "late peer");
  }
}

TEST(Exception, EmptyExceptionHoldsZeros) {
  Exception e;
  EXPECT_EQ(e.code(), 0u);
  EXPECT_EQ(e.systemError(), 0u);
  EXPECT_EQ(e.line(), 0u);
  EXPECT_EQ(e.processId(), 0u);
  EXPECT_EQ(e.threadId(), 0u);
  EXPECT_EQ(e.time().wYear, 0);
  EXPECT_TRUE(e.file().isEmpty());
  EXPECT_TRUE(e.function().isEmpty());
  EXPECT_TRUE(e.message().isEmpty());
}

TEST(Exception, TimeoutIsTheCodeAndSystemErrorPair) {
  struct Case {
    CUINT4 code, systemError;
    bool timeout;
  } cases[] = {{0x30001, 0x30001, true}, {0x30001, 0, false}, {0x10001, 0x30001, false}, {0, 0, false}};
  // Only the pair 0x30001/0x30001 counts as a time-out; either value alone does not.
  for (auto& c : cases) {
    Exception e("f.cpp", 1, "fn", c.code, c.systemError, "%s", "");
    EXPECT_EQ(e.isTimeout(), c.timeout) << std::hex << c.code << "/" << c.systemError;
  }
}
