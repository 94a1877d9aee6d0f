/*
 * Checks formatSystemTime against fixed texts, with and without the date part and for buffers too
 * short, and checks that timeToSystemTime fills local-time fields with a zero millisecond under
 * two time zones.
 */
#include "globals/TimeText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct FormatCase {
  SYSTEMTIME t;
  bool withDate;
  size_t size;
  const char* text;
};

TEST(FormatSystemTime, GoldenTextsAndCuts) {
  // Field order is year, month, weekday, day, hour, minute, second, millisecond; the weekday 5
  // never shows in the text.
  const SYSTEMTIME april{2009, 4, 5, 3, 7, 5, 9, 4};
  const FormatCase cases[] = {
      {april, true, DATE_TIME_TEXT_SIZE, "03.04.2009  07:05:09:004"},
      {april, false, TIME_TEXT_SIZE, "07:05:09:004"},
      {{2011, 12, 0, 31, 23, 59, 58, 999}, true, DATE_TIME_TEXT_SIZE, "31.12.2011  23:59:58:999"},
      // Fields are signed 16-bit numbers: 65535 reads -1.
      {{2009, 4, 5, 3, 7, 5, 9, 65535}, false, 64, "07:05:09:-01"},
      // A text longer than the buffer is cut and terminated, never written past the end.
      {{12345, 4, 5, 3, 7, 5, 9, 4}, true, DATE_TIME_TEXT_SIZE, "03.04.12345  07:05:09:00"},
      {april, true, 11, "03.04.2009"},
      {april, false, 1, ""},
  };
  for (const auto& c : cases) {
    char buf[80];
    // The '#' fill lets the loop below catch any byte written at or past c.size.
    memset(buf, '#', sizeof buf);
    int n = formatSystemTime(&c.t, c.withDate, buf, c.size);
    EXPECT_STREQ(buf, c.text) << c.text;
    // The return value is the length actually kept: the 12345 case would need 25 characters but
    // returns 24.
    EXPECT_EQ(n, (int)strlen(c.text)) << c.text;
    for (size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << c.text << " wrote past " << c.size;
  }
  char untouched = '#';
  // A zero size must write nothing, not even a terminator, and return 0.
  EXPECT_EQ(formatSystemTime(&april, true, &untouched, 0), 0);
  EXPECT_EQ(untouched, '#');
}

TEST(TimeToSystemTime, LocalFieldsWithMillisecondZero) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    time_t t;
    SYSTEMTIME want;
  } cases[] = {
      {1238742309, {2009, 4, 5, 3, 7, 5, 9, 0}},     // Friday
      {1325462399, {2012, 1, 0, 1, 23, 59, 59, 0}},  // Sunday in January
      {2147483648, {2038, 1, 2, 19, 3, 14, 8, 0}},   // past 32-bit signed seconds
  };
  for (const auto& c : cases) {
    SYSTEMTIME got;
    // The 0x5A fill makes memcmp catch any field left unset, the millisecond included.
    memset(&got, 0x5A, sizeof got);
    timeToSystemTime(c.t, &got);
    EXPECT_EQ(memcmp(&got, &c.want, sizeof got), 0) << c.t;
  }
  // Under the POSIX zone CET-1, local time is one hour ahead of UTC, so the same instant reads
  // hour 8, not 7.
  setenv("TZ", "CET-1", 1);
  tzset();
  SYSTEMTIME cet;
  timeToSystemTime(1238742309, &cet);
  EXPECT_EQ(cet.wHour, 8);  // local time, not UTC
}

}  // namespace
