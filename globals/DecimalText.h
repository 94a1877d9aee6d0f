// Decimal numbers in configuration values and small state files.
#pragma once

#include <cstdint>

// Reads a number the way atoi does: leading white space, one optional sign, then digits up to the
// first other character; text without digits gives 0 ("0x10" gives 0). A value beyond the 32-bit
// range is clamped to INT32_MIN or INT32_MAX instead of being undefined, and *clamped (when given)
// tells whether that happened.
int32_t decimalToInt32(const char* text, bool* clamped = nullptr);
