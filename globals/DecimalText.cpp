#include "globals/DecimalText.h"

#include <cstdint>

int32_t decimalToInt32(const char* text, bool* clamped) {
  if (clamped) *clamped = false;
  if (!text) return 0;
  const char* p = text;
  // The white space set of isspace in the C locale, without its locale dependence.
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulated as a magnitude in 64 bits; stops growing once it is past any 32-bit value.
  const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX);
  uint64_t value = 0;
  bool over = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (!over) {
      value = value * 10 + uint64_t(*p - '0');
      if (value > limit) over = true;
    }
  }
  if (over) {
    if (clamped) *clamped = true;
    return negative ? INT32_MIN : INT32_MAX;
  }
  return negative ? int32_t(-int64_t(value)) : int32_t(value);
}
