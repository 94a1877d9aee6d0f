// The time texts of the trace log and the user database.
#pragma once

#include <cstddef>
#include <ctime>

#include "Velk/Types.h"

// Buffer sizes, terminator included, for four-digit years: "03.04.2009  07:05:09:004" and
// "07:05:09:004".
enum : CUINT4 { DATE_TIME_TEXT_SIZE = 25, TIME_TEXT_SIZE = 13 };

// Writes "%02d.%02d.%d  %02d:%02d:%02d:%03d" (day, month, year, hour, minute, second, millisecond)
// with withDate, else "%02d:%02d:%02d:%03d", each field as a signed 16-bit value, into out of
// outSize bytes. A longer text is cut and always terminated. Returns the characters written.
int formatSystemTime(const SYSTEMTIME* t, CBOOL withDate, char* out, size_t outSize);

// t as local time; millisecond 0.
void timeToSystemTime(time_t t, SYSTEMTIME* out);
