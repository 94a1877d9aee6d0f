// The one rule by which log texts stay one line and free of control bytes, for the trace log (text
// and module column), the syslog channel and the dispatcher's messages.
//
// A control byte (below 0x20, and 0x7F) is written in caret notation, as `cat -v` shows it: 0x00 to
// 0x1F become "^@" to "^_" (a line feed "^J", a carriage return "^M", ESC "^["), 0x7F becomes "^?".
// Every other byte, 0x80 and above included, stays as it is: the logs are plain 8-bit text.
//
// Many messages end in a line feed of their own (their last "%s" takes "\n"). That one line feed is
// the end of the record, which each channel writes in its own way, so it is dropped before the rule
// applies; any other line feed shows as "^J".
#pragma once

#include <cstddef>

namespace Velk {
namespace Log {

inline bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The length of a message without its own line end: length - 1 when its last byte is a line feed.
inline size_t withoutLineEnd(const char* text, size_t length) {
  return length > 0 && text[length - 1] == '\n' ? length - 1 : length;
}

// The length of what vsnprintf, returning n, wrote into a buffer of size bytes, without the message's
// own line end. A text cut at the buffer's end has lost its line end already: a line feed left at the
// cut comes from inside the text and stays.
size_t formattedLength(const char* text, int n, size_t size);

// Copies length bytes of text to out, each control byte as its two-character stand-in, writing at
// most limit characters and never half a stand-in; writes no terminator. Returns the count of
// characters written; *taken, when given, receives the count of bytes of text copied (less than
// length when the limit cut the copy).
size_t copyVisible(const char* text, size_t length, char* out, size_t limit, size_t* taken = nullptr);

}  // namespace Log
}  // namespace Velk
