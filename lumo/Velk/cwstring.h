// Text as a counted array of 16-bit code units.
//
// Narrowing (c_str) keeps the low byte of each unit; widening from 8-bit text sign-extends
// (0x80..0xFF become 0xFF80..0xFFFF), so narrow text survives a round trip byte for byte.
// Failures throw Velk::Exception: 0x10001 no storage, 0x10002 index or range outside the text.
#pragma once

#include <vector>

#include "Velk/Types.h"

namespace Velk {

class ByteBuffer;

class cwstring {
 public:
  cwstring();
  cwstring(const char* text);
  cwstring(const char* text, CUINT4 n);
  cwstring(const UINT2* text);
  cwstring(const UINT2* text, CUINT4 n);
  cwstring(const cwstring& other);
  ~cwstring();

  void assign(const char* text);
  void assign(const char* text, CUINT4 n);
  void assign(const UINT2* text);
  void assign(const UINT2* text, CUINT4 n);
  void assign(const cwstring& other);
  cwstring operator=(const cwstring& other);
  cwstring operator=(ByteBuffer& bytes);

  void clear();
  void releaseNarrow();
  CUINT4 length() const { return length_; }
  CBOOL isEmpty() const { return length_ == 0; }
  UINT2* w_str() const { return data_; }
  // The 8-bit copy, owned and cached by the string until the next change.
  char* c_str();
  UINT2& operator[](CUINT4 index);

  CUINT4 utf8_size();
  char* utf8_str();
  void appendva(cwstring& format, ...);
  void appendva(UINT2* format, ...);

  void append(const cwstring& other);
  void append(const UINT2* text, CUINT4 n);
  void append(const UINT2* text);
  void append(const char* text, CUINT4 n);
  void append(const char* text);
  // Appends text made by the library's own small formatter (%d %i %u %x %X %c %s %ws %%).
  void format(const char* format, ...);
  void toLower();
  void toUpper();
  void replace(const cwstring& from, const cwstring& to);
  void replace(const char* from, const cwstring& to);

  cwstring substr(CUINT4 pos, CUINT4 len) const;
  cwstring trimLeft(const cwstring& set) const;
  cwstring trimRight(const cwstring& set) const;
  cwstring trim(const cwstring& set) const;
  cwstring trim(const char* set) const;
  cwstring padRight(CUINT4 width, UINT2 unit) const;
  cwstring padRight(CUINT4 width) const;
  std::vector<cwstring> tokenize(const char* delimiters);

  bool operator==(const cwstring& other) const;
  bool operator!=(const cwstring& other) const;
  bool operator<(const cwstring& other) const;
  bool operator>(const cwstring& other) const;
  // 0 when the text matches the pattern, 1 when not (never an ordering).
  CUINT4 compare(const cwstring& pattern, CBOOL ignoreCase, CBOOL wildcard) const;
  CBOOL startsWith(const cwstring& prefix) const;
  CBOOL startsWith(const char* prefix) const;
  int32_t find(UINT2 unit) const;
  int32_t rfind(UINT2 unit) const;
  int32_t find(const cwstring& sub, CUINT4 start) const;
  int32_t find(const char* sub) const;
  CBOOL isNumeric() const;
  CBOOL isAlphaNumeric() const;
  CUINT4 toCUINT4() const;
  static int compareNoCase(const char* a, const char* b);

 private:
  UINT2* data_;
  CUINT4 length_;
  char* narrow_;
  CBOOL narrowStale_;
};

}  // namespace Velk
