/*
 * Converts between UCS-2 units and UTF-8, and provides ASCII case helpers, wildcard matching and
 * C-string style operations on 16-bit text. Decoding goes through decodeOne, which reads one
 * sequence at a time. Both the length and the conversion functions use it, so a sizing call and
 * the real conversion agree on the count. The formatting functions narrow a 16-bit format, format
 * it with Velk::formatText, and decode the result back.
 */
#include "globals/StringHelpers.h"

#include <strings.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "Velk/cwstring.h"

namespace {

// Continuation bytes after a lead byte; 0 marks a byte that cannot lead a sequence.
int continuationCount(unsigned char lead) {
  if (lead < 0xC0) return 0;  // ASCII is handled before; 0x80..0xBF cannot lead
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  if (lead < 0xFE) return 5;
  return 0;
}

// Keeps the lead byte's value bits for n continuation bytes; with n = 1, 0x1F keeps the low 5
// bits.
const unsigned char kLeadMask[6] = {0, 0x1F, 0x0F, 0x07, 0x03, 0x01};
// These are the smallest values that truly need n continuation bytes, so anything lower is
// overlong: C0 80 decodes to 0, which is below 0x80, and is rejected.
const CUINT4 kSmallest[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

enum class Step { Unit, Invalid, Truncated };

// Reads one character at src[*pos] (pos < srcLen) and advances pos past what it used up. A
// continuation byte that is missing leaves the byte that stood in its place unread.
Step decodeOne(const unsigned char* src, CUINT4 srcLen, CUINT4* pos, UINT2* unit) {
  unsigned char lead = src[*pos];
  ++*pos;
  if (lead < 0x80) {
    *unit = lead;
    return Step::Unit;
  }
  int n = continuationCount(lead);
  if (n == 0) return Step::Invalid;
  CUINT4 value = lead & kLeadMask[n];
  for (int k = 0; k < n; ++k) {
    // On truncation pos stays at srcLen, so callers stop with the partial sequence unconsumed.
    if (*pos >= srcLen) return Step::Truncated;
    unsigned char c = src[*pos];
    if ((c & 0xC0) != 0x80) return Step::Invalid;
    // For E2 82 AC: the lead leaves 0x02; 0x02 << 6 | 0x02 gives 0x82; 0x82 << 6 | 0x2C gives
    // 0x20AC.
    value = (value << 6) | (c & 0x3F);
    ++*pos;
  }
  // A 4-byte form such as F0 90 80 80 decodes to 0x10000, which is above 0xFFFF, so every 4- to
  // 6-byte sequence is invalid here.
  if (value < kSmallest[n] || value > 0xFFFF) return Step::Invalid;
  *unit = static_cast<UINT2>(value);
  return Step::Unit;
}

// Surrogate units take 3 bytes like any other unit from 0x800 up.
int utf8Bytes(UINT2 u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : 3; }

}  // namespace

int WideToUtf8Length(const UINT2* src, CUINT4 count) {
  int total = 0;
  for (CUINT4 i = 0; i < count; ++i) total += utf8Bytes(src[i]);
  return total;
}

int WideToUtf8(const UINT2* src, CUINT4 count, char* dst, CUINT4 dstSize) {
  if (dstSize == 0) return WideToUtf8Length(src, count);
  CUINT4 written = 0;
  for (CUINT4 i = 0; i < count; ++i) {
    UINT2 u = src[i];
    CUINT4 need = static_cast<CUINT4>(utf8Bytes(u));
    // Because written never exceeds dstSize, the subtraction cannot wrap. With dstSize 4 and the
    // units 'A', 0x20AC, 'B', the first two fill all 4 bytes and 'B' returns -1.
    if (need > dstSize - written) return -1;
    unsigned char* out = reinterpret_cast<unsigned char*>(dst) + written;
    if (need == 1) {
      out[0] = static_cast<unsigned char>(u);
    } else if (need == 2) {
      out[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
      out[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else {
      out[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
      out[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
    written += need;
  }
  return static_cast<int>(written);
}

int Utf8ToWideLength(const char* src, CUINT4 srcLen) {
  // Overlong and out-of-range values count as one '?' each, so the value test changes no count.
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  int units = 0;
  CUINT4 pos = 0;
  UINT2 unit;
  while (pos < srcLen) {
    // An invalid sequence counts as one unit, and only an incomplete sequence at the end stops the
    // count.
    if (decodeOne(s, srcLen, &pos, &unit) == Step::Truncated) break;
    ++units;
  }
  return units;
}

int Utf8ToWideEx(CUINT4 flags, const char* src, CUINT4 srcLen, UINT2* dst, CUINT4 dstSize) {
  if (dstSize == 0) return Utf8ToWideLength(src, srcLen);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  CUINT4 pos = 0;
  CUINT4 written = 0;
  while (pos < srcLen) {
    // The check comes before decoding, so -1 means at least one byte is still undecoded.
    if (written == dstSize) return -1;
    UINT2 unit = 0;
    Step step = decodeOne(s, srcLen, &pos, &unit);
    if (step == Step::Truncated) break;
    if (step == Step::Invalid) {
      // The units decoded before the bad sequence stay in dst.
      if (flags & UTF8_STRICT) return -2;
      unit = '?';
    }
    dst[written++] = unit;
  }
  return static_cast<int>(written);
}

// Each unit consumes at least one byte, so len units always suffice and -1 cannot come back.
int Utf8ToWide(UINT2* dst, const char* src, CUINT4 len) { return Utf8ToWideEx(0, src, len, dst, len); }

void StrUpper(char* text) {
  for (; *text; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}

void StrLower(char* text) {
  for (; *text; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
  }
}

int StrICmp(const char* a, const char* b) { return strcasecmp(a, b); }

int StrMatchWild(const char* text, const char* pattern) {
  size_t length = std::strlen(pattern);
  if (length == 0) return 1;
  // "abc*" compares only the first 3 bytes, so "ABCdef" matches; a '*' anywhere else is an
  // ordinary byte.
  if (pattern[length - 1] == '*') return strncasecmp(text, pattern, length - 1);
  return strcasecmp(text, pattern);
}

bool ListMatchWild(const char* list, size_t listSize, const char* delimiters, const char* text) {
  if (list == nullptr || text == nullptr) return false;
  // The list is copied because strtok_r writes zero bytes into it; strnlen keeps the read within
  // listSize.
  std::string copy(list, strnlen(list, listSize));
  char* state = nullptr;
  for (char* piece = StrTokR(copy.data(), delimiters, &state); piece != nullptr;
       piece = StrTokR(nullptr, delimiters, &state)) {
    // The buffer is as long as the piece plus a terminator, which is all TrimSpaces can write. The
    // list "foo*, bar" split at "," gives "foo*" and "bar".
    std::string trimmed(std::strlen(piece) + 1, '\0');
    TrimSpaces(trimmed.data(), piece);
    if (trimmed[0] != 0 && StrMatchWild(text, trimmed.c_str()) == 0) return true;
  }
  return false;
}

char* StrTokR(char* text, const char* delimiters, char** state) { return strtok_r(text, delimiters, state); }

void TrimSpaces(char* dst, const char* src) {
  if (dst == nullptr || src == nullptr) return;
  while (*src == ' ') ++src;
  size_t length = std::strlen(src);
  while (length > 0 && src[length - 1] == ' ') --length;
  std::memcpy(dst, src, length);
  dst[length] = 0;
}

CUINT4 WideToNarrow(char* dst, const UINT2* src, CUINT4 n) {
  // The high byte is dropped, so 0x20AC becomes 0xAC.
  for (CUINT4 i = 0; i < n; ++i) dst[i] = static_cast<char>(src[i] & 0xFF);
  return n;
}

CUINT4 WideLen(const UINT2* s) {
  CUINT4 n = 0;
  while (s[n] != 0) ++n;
  return n;
}

UINT2* WideCopy(UINT2* dst, const UINT2* src) {
  CUINT4 i = 0;
  do {
    dst[i] = src[i];
  } while (src[i++] != 0);
  return dst;
}

UINT2* WideCat(UINT2* dst, const UINT2* src) {
  WideCopy(dst + WideLen(dst), src);
  return dst;
}

int WideICmp(const UINT2* a, const UINT2* b) {
  // The low bytes are what the narrow copies would hold, so a unit with a zero low byte ends a text.
  for (;; ++a, ++b) {
    int ca = *a & 0xFF;
    int cb = *b & 0xFF;
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    // Comparing the lowered values means equal letters of different case go on, and two zero units
    // return 0.
    if (ca != cb || ca == 0) return ca - cb;
  }
}

UINT2* WideNCopy(UINT2* dst, const UINT2* src, CUINT4 n) {
  for (CUINT4 i = 0; i < n; ++i) {
    dst[i] = src[i];
    if (src[i] == 0) {
      for (CUINT4 k = i + 1; k < n; ++k) dst[k] = 0;
      return dst + i;
    }
  }
  return dst + n;
}

UINT2* WideChr(const UINT2* s, UINT2 c) {
  for (;; ++s) {
    if (*s == c) return const_cast<UINT2*>(s);
    if (*s == 0) return nullptr;
  }
}

int FormatStringA(char* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Velk::formatText(dst, 0xFFFFFFFF, 1039, format, args);
  va_end(args);
  return 0;
}

int FormatStringW(UINT2* dst, const UINT2* format, ...) {
  char narrowFormat[1024];
  CUINT4 n = 0;
  // Only the low byte of each unit is kept, and at most 1023 units of the format are taken.
  for (; format != nullptr && n < sizeof narrowFormat - 1 && format[n] != 0; ++n) {
    narrowFormat[n] = static_cast<char>(format[n] & 0xFF);
  }
  narrowFormat[n] = 0;
  char work[1040];
  va_list args;
  va_start(args, format);
  CUINT4 length = Velk::formatText(work, sizeof work, 1023, narrowFormat, args);
  va_end(args);
  // Decoding length + 1 bytes includes the byte after the formatted text; each byte gives at most
  // one unit, so dst needs at most length + 1 units.
  Utf8ToWide(dst, work, length + 1);
  return 0;
}
