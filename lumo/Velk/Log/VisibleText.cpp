/*
 * Measures formatted log messages without their own line end, and copies text with each control
 * byte in caret notation.
 */
#include "Velk/Log/VisibleText.h"

namespace Velk {
namespace Log {

size_t formattedLength(const char* text, int n, size_t size) {
  if (n < 0 || size == 0) return 0;
  // This branch means vsnprintf cut the text. With size 8 and n 12, 7 bytes were written, and a
  // line feed among them is kept.
  if ((size_t)n >= size) return size - 1;
  return withoutLineEnd(text, (size_t)n);
}

size_t copyVisible(const char* text, size_t length, char* out, size_t limit, size_t* taken) {
  size_t in = 0;
  size_t written = 0;
  for (; in < length; ++in) {
    const unsigned char c = (unsigned char)text[in];
    if (!isControlByte(c)) {
      if (written == limit) break;
      out[written++] = (char)c;
    } else {
      // written never passes limit, so limit - written cannot wrap below zero.
      if (limit - written < 2) break;
      out[written++] = '^';
      out[written++] = c == 0x7F ? '?' : (char)(c + 0x40);
    }
  }
  if (taken != nullptr) *taken = in;
  return written;
}

}  // namespace Log
}  // namespace Velk
