#include "globals/TimeText.h"

#include <cstdio>
#include <cstring>

int formatSystemTime(const SYSTEMTIME* t, CBOOL withDate, char* out, size_t outSize) {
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
  return (size_t)n < outSize ? n : (int)(outSize - 1);
}

void timeToSystemTime(time_t t, SYSTEMTIME* out) {
  tm local;
  memset(out, 0, sizeof *out);
  if (localtime_r(&t, &local) == nullptr) return;
  out->wYear = (UINT2)(local.tm_year + 1900);
  out->wMonth = (UINT2)(local.tm_mon + 1);
  out->wDayOfWeek = (UINT2)local.tm_wday;
  out->wDay = (UINT2)local.tm_mday;
  out->wHour = (UINT2)local.tm_hour;
  out->wMinute = (UINT2)local.tm_min;
  out->wSecond = (UINT2)local.tm_sec;
}
