// The one rule by which log texts stay one line and free of control bytes, for the trace log (text
// and module column), the syslog channel and the dispatcher's messages.
//
// A control byte (below 0x20, and 0x7F) is written in caret notation, as `cat -v` shows it: 0x00 to
// 0x1F become "^@" to "^_" (a line feed "^J", a carriage return "^M", ESC "^["), 0x7F becomes "^?".
// Every other byte, 0x80 and above included, stays as it is: the logs are plain 8-bit text.
#pragma once

#include <cstddef>

namespace Velk {
namespace Log {

inline bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Copies length bytes of text to out, each control byte as its two-character stand-in, writing at
// most limit characters and never half a stand-in; writes no terminator. Returns the count of
// characters written; *taken, when given, receives the count of bytes of text copied (less than
// length when the limit cut the copy).
size_t copyVisible(const char* text, size_t length, char* out, size_t limit, size_t* taken = nullptr);

}  // namespace Log
}  // namespace Velk
