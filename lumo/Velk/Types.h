// Scalar types of the library and the protocol, and the local-time record.
#pragma once

#include <cstdint>

typedef uint32_t CUINT4;  // counts, lengths, sizes, codes, time-outs, ports
typedef uint16_t UINT2;   // one 16-bit code unit of Velk::cwstring
typedef uint8_t CBOOL;    // one byte; 0 is false

static_assert(sizeof(CUINT4) == 4, "CUINT4 is 32 bits");
static_assert(sizeof(UINT2) == 2, "UINT2 is 16 bits");
static_assert(sizeof(CBOOL) == 1, "CBOOL is one byte");

// Local time as eight unsigned 16-bit fields.
struct SYSTEMTIME {
  UINT2 wYear;
  UINT2 wMonth;      // 1 to 12
  UINT2 wDayOfWeek;  // 0 = Sunday
  UINT2 wDay;        // 1 to 31
  UINT2 wHour;
  UINT2 wMinute;
  UINT2 wSecond;
  UINT2 wMilliseconds;
};

// printf-style format checking for the library's variadic functions.
#define VELK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
