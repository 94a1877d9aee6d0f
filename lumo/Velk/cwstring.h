// Text as a counted array of 16-bit code units.
//
// Narrowing (c_str) keeps the low byte of each unit; widening from 8-bit text sign-extends
// (0x80..0xFF become 0xFF80..0xFFFF), so narrow text survives a round trip byte for byte.
// Failures throw Velk::Exception: 0x10001 no storage, 0x10002 index or range outside the text.
// A value must not be used by two threads at once (c_str writes the cached narrow copy).
#pragma once

#include <cstdarg>
#include <vector>

#include "Velk/Types.h"

namespace Velk {

class ByteBuffer;

// The library's own small formatter, shared by every formatting helper of the library: after '%'
// exactly one character selects d i u x X c s %, or "ws" a zero-terminated UINT2 text (narrowed,
// at most wideMax units); any other character vanishes with its '%' and takes no argument, and a '%'
// (or "%w") at the end stops. Writes at most capacity - 1 characters and a terminating zero into out
// (capacity > 0), cutting what does not fit, and returns the number of characters written.
CUINT4 formatText(char* out, CUINT4 capacity, CUINT4 wideMax, const char* format, va_list args);

class cwstring {
 public:
  // The empty string: no storage of its own.
  cwstring();
  // Widens text up to its zero byte; null or "" give the empty string.
  cwstring(const char* text);
  // Widens n bytes; null, n == 0 or a first byte 0 give the empty string.
  cwstring(const char* text, CUINT4 n);
  // Copies units up to the zero unit; null or a leading zero unit give the empty string.
  cwstring(const UINT2* text);
  // Copies n units, zero units inside included; null, n == 0 or a leading zero unit give the empty string.
  cwstring(const UINT2* text, CUINT4 n);
  // Copies the units; the narrow copy is not copied.
  cwstring(const cwstring& other);
  // Takes over the other's storage and leaves it empty.
  cwstring(cwstring&& other) noexcept;
  ~cwstring();

  // The assign forms follow the constructor of the same arguments, on an existing string.
  void assign(const char* text);
  void assign(const char* text, CUINT4 n);
  void assign(const UINT2* text);
  void assign(const UINT2* text, CUINT4 n);
  void assign(const cwstring& other);
  // Replaces the text with n units for the caller to fill, and returns where they go (valid until the
  // next change; the terminating zero unit is set). For decoders that would otherwise build the units
  // in a scratch block and copy them again. n == 0 gives the empty string and returns its text, which
  // must not be written. The caller keeps the constructors' rule that a text does not begin with a
  // zero unit.
  UINT2* assignUnset(CUINT4 n);
  // Assigns the other string and returns a copy of the result.
  cwstring operator=(const cwstring& other);
  // Assigns the buffer's bytes widened (as assign(const char*, size)) and returns a copy of the result.
  cwstring operator=(ByteBuffer& bytes);

  // Back to the empty state, freeing the units and the narrow copy.
  void clear();
  // Frees the narrow copy.
  void releaseNarrow();
  CUINT4 length() const { return length_; }
  CBOOL isEmpty() const { return length_ == 0; }
  // The units followed by a zero unit (the shared empty text for an empty string; never write to it).
  UINT2* w_str() const { return data_; }
  // The 8-bit copy (low byte of each unit), owned and cached by the string; valid until the string is
  // changed and c_str is called again, or until clear, releaseNarrow or destruction.
  char* c_str();
  // Reference to a unit; index >= length throws 0x10002. A write through it shows in the next c_str.
  UINT2& operator[](CUINT4 index);
  // The unit at index; index >= length throws 0x10002.
  UINT2 operator[](CUINT4 index) const;

  // Not implemented: each throws code 0, "Not implemented!".
  CUINT4 utf8_size();
  char* utf8_str();
  void appendva(cwstring& format, ...);
  void appendva(UINT2* format, ...);

  // Appends the other string's units (the string itself included).
  void append(const cwstring& other);
  // Appends a string made by the constructor of the same arguments; null appends nothing.
  void append(const UINT2* text, CUINT4 n);
  void append(const UINT2* text);
  void append(const char* text, CUINT4 n);
  void append(const char* text);
  // Appends text from the library's own formatter (see formatText; %ws takes at most 1039 units); the
  // text is cut at 16383 characters and widened as append(const char*) does. Not printf: its %ws is
  // unknown to the compiler's format check, so the check is not applied.
  void format(const char* format, ...);
  // Change only the ASCII letters, in place.
  void toLower();
  void toUpper();
  // Replaces every occurrence of from in the text as it stands; inserted text is never matched again.
  // An empty from, or from equal to to, changes nothing.
  void replace(const cwstring& from, const cwstring& to);
  void replace(const char* from, const cwstring& to);

  // len units from pos (len 0xFFFFFFFF: to the end); a range outside the text throws 0x10002.
  cwstring substr(CUINT4 pos, CUINT4 len) const;
  // Copies without the leading, trailing or both runs of units that occur in set.
  cwstring trimLeft(const cwstring& set) const;
  cwstring trimRight(const cwstring& set) const;
  cwstring trim(const cwstring& set) const;
  cwstring trim(const char* set) const;
  // A copy padded with unit (blank in the second form) up to width; a zero unit pads nothing.
  cwstring padRight(CUINT4 width, UINT2 unit) const;
  cwstring padRight(CUINT4 width) const;
  // The non-empty runs of the narrow copy between delimiter bytes (and zero bytes), widened.
  std::vector<cwstring> tokenize(const char* delimiters);

  // Same length and the same units; no case folding.
  bool operator==(const cwstring& other) const;
  bool operator!=(const cwstring& other) const;
  // The shorter string is less; equal lengths compare unit by unit.
  bool operator<(const cwstring& other) const;
  bool operator>(const cwstring& other) const;
  // 0 when the text matches the pattern, 1 when not (never an ordering). With wildcard, a pattern
  // ending in '*' matches every text that starts with the rest of the pattern.
  CUINT4 compare(const cwstring& pattern, CBOOL ignoreCase, CBOOL wildcard) const;
  // False for an empty prefix or one longer than the text.
  CBOOL startsWith(const cwstring& prefix) const;
  CBOOL startsWith(const char* prefix) const;
  // First (last) index of the unit, or -1.
  int32_t find(UINT2 unit) const;
  int32_t rfind(UINT2 unit) const;
  // First index >= start where sub occurs, or -1; an empty sub is found at start (start < length).
  int32_t find(const cwstring& sub, CUINT4 start) const;
  int32_t find(const char* sub) const;
  // Non-empty and only '0' to '9'.
  CBOOL isNumeric() const;
  // Non-empty and only ASCII letters and digits.
  CBOOL isAlphaNumeric() const;
  // The decimal value, wrapping modulo 2^32; not numeric throws code 0, "isNumeric == FALSE".
  CUINT4 toCUINT4() const;
  // Case-insensitive comparison of two narrow texts (strcasecmp); null counts as "".
  static int compareNoCase(const char* a, const char* b);

 private:
  // Replaces the units with a fresh block holding n units from text (units) or widened bytes.
  void setUnits(const UINT2* units, CUINT4 n);
  void setWidened(const char* text, CUINT4 n);
  void appendUnits(const UINT2* units, CUINT4 n);
  void freeData();

  UINT2* data_;
  CUINT4 length_;
  char* narrow_;
  CBOOL narrowStale_;
  CUINT4 narrowLength_;  // length of the cached narrow copy
};

}  // namespace Velk
