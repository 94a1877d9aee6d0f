/*
 * Turns a SYSTEMTIME into the trace log's date-time text, and a time_t into a local-time
 * SYSTEMTIME.
 */
#include "globals/TimeText.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Velk/Exception.h"
#include "Velk/Time/TTLTimer.h"

int formatSystemTime(const SYSTEMTIME* t, CBOOL withDate, char* out, size_t outSize) {
  // With no room even for a terminator, nothing is written.
  if (outSize == 0) return 0;
  int n;
  if (withDate)
    n = snprintf(out, outSize, "%02d.%02d.%d  %02d:%02d:%02d:%03d", (int16_t)t->wDay, (int16_t)t->wMonth,
                 (int16_t)t->wYear, (int16_t)t->wHour, (int16_t)t->wMinute, (int16_t)t->wSecond,
                 (int16_t)t->wMilliseconds);
  else
    n = snprintf(out, outSize, "%02d:%02d:%02d:%03d", (int16_t)t->wHour, (int16_t)t->wMinute,
                 (int16_t)t->wSecond, (int16_t)t->wMilliseconds);
  if (n < 0) {
    out[0] = 0;
    return 0;
  }
  // snprintf returns the length it would have written, so a cut text reports outSize - 1: a dated
  // text into 13 bytes returns 12.
  return (size_t)n < outSize ? n : (int)(outSize - 1);
}

void timeToSystemTime(time_t t, SYSTEMTIME* out) {
  memset(out, 0, sizeof *out);
  // Beyond this range the product in milliseconds would overflow int64_t, so such a time leaves
  // the record zeroed.
  if (t > INT64_MAX / 1000 || t < INT64_MIN / 1000) return;
  try {
    Velk::Time::Time::fromEpochMs((int64_t)t * 1000, *out);
  } catch (const Velk::Exception&) {
    // A time localtime_r cannot express: the record stays zero.
  }
}
