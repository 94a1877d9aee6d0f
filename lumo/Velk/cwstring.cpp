/*
 * Keeps text as 16-bit units in a malloc'd block that always ends in a zero unit; every empty
 * string shares one static block that is never freed. A narrow char copy for c_str is built on
 * demand and marked stale by each change. Changes build a new block, copy into it and only then
 * free the old one, so an argument that points into this string stays readable. formatText is a
 * small printf subset that cwstring::format uses.
 */
#include "Velk/cwstring.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Velk/ByteBuffer.h"
#include "Velk/Exception.h"

namespace Velk {

namespace {

// Shared by every empty string; never written and never freed.
const UINT2 emptyText[1] = {0};

UINT2* emptyData() { return const_cast<UINT2*>(emptyText); }

// A block for n units and the terminating zero unit.
UINT2* allocUnits(CUINT4 n) {
  // Rejects sizes whose byte count would overflow size_t and the length 0xFFFFFFFF; for n = 3 it
  // allocates 8 bytes and writes the zero at p[3].
  if ((size_t)n + 1 > SIZE_MAX / sizeof(UINT2) || n == 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  UINT2* p = (UINT2*)malloc(((size_t)n + 1) * sizeof(UINT2));
  if (p == nullptr) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  p[n] = 0;
  return p;
}

// Sign-extends, so the byte 0xE9 becomes 0xFFE9; c_str keeps the low byte, which gives 0xE9 back
// for every byte value.
inline UINT2 widen(char c) { return (UINT2)(int16_t)(signed char)c; }

// ASCII only; other units pass unchanged.
inline UINT2 lowerAscii(UINT2 u) { return (u >= 'A' && u <= 'Z') ? (UINT2)(u + ('a' - 'A')) : u; }

inline UINT2 upperAscii(UINT2 u) { return (u >= 'a' && u <= 'z') ? (UINT2)(u - ('a' - 'A')) : u; }

// The text must end in a zero unit; the count excludes it.
CUINT4 unitLength(const UINT2* text) {
  CUINT4 n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool inSet(const cwstring& set, UINT2 u) { return set.find(u) >= 0; }

// Appends what fits of a text to a bounded output; counts nothing beyond the bound.
struct BoundedOut {
  // out must have room for limit characters plus the zero that formatText writes at n.
  char* out;
  CUINT4 limit;
  CUINT4 n = 0;
  void put(char c) {
    // Characters past the limit are dropped, so n never exceeds limit.
    if (n < limit) out[n++] = c;
  }
  void put(const char* s) {
    while (*s != 0 && n < limit) out[n++] = *s++;
  }
};

}  // namespace

// Returns the characters written without the terminator; a null out or zero capacity writes
// nothing and returns 0. Example: "id=%d %ws" with 7 and the wide text "ab" gives "id=7 ab" and
// returns 7.
CUINT4 formatText(char* out, CUINT4 capacity, CUINT4 wideMax, const char* format, va_list args) {
  if (out == nullptr || capacity == 0) return 0;
  BoundedOut o{out, capacity - 1};
  if (format != nullptr) {
    va_list ap;
    // Works on a copy, so the caller's va_list is left for its owner to end.
    va_copy(ap, args);
    // Large enough for any 32-bit value in decimal or hex.
    char num[24];
    for (const char* p = format; *p != 0; ++p) {
      if (*p != '%') {
        o.put(*p);
        continue;
      }
      char c = *++p;
      // A lone '%' at the end of the format is dropped.
      if (c == 0) break;
      switch (c) {
        case 'd':
        case 'i':
          snprintf(num, sizeof num, "%d", va_arg(ap, int));
          o.put(num);
          break;
        case 'u':
          snprintf(num, sizeof num, "%u", va_arg(ap, unsigned int));
          o.put(num);
          break;
        case 'x':
          snprintf(num, sizeof num, "%x", va_arg(ap, unsigned int));
          o.put(num);
          break;
        case 'X':
          snprintf(num, sizeof num, "%X", va_arg(ap, unsigned int));
          o.put(num);
          break;
        case 'c':
          o.put((char)va_arg(ap, int));
          break;
        case 's': {
          const char* s = va_arg(ap, const char*);
          if (s != nullptr) o.put(s);
          break;
        }
        case '%':
          o.put('%');
          break;
        case 'w':
          if (p[1] == 0) {
            p = nullptr;  // "%w" at the end stops the formatting
          } else if (p[1] == 's') {
            ++p;
            const UINT2* w = va_arg(ap, const UINT2*);
            // The narrowed text ends at the first unit whose low byte is zero.
            for (CUINT4 i = 0; w != nullptr && i < wideMax && (w[i] & 0xFF) != 0; ++i)
              o.put((char)(w[i] & 0xFF));
          } else {
            ++p;  // '%', 'w' and the next character vanish
          }
          break;
        default:
          break;  // an unknown conversion vanishes with its '%' and takes no argument
      }
      if (p == nullptr) break;
    }
    va_end(ap);
  }
  out[o.n] = 0;
  return o.n;
}

// Starts as the shared empty block with a stale narrow copy, the state every other constructor
// builds on.
cwstring::cwstring() : data_(emptyData()), length_(0), narrow_(nullptr), narrowStale_(1), narrowLength_(0) {}

cwstring::cwstring(const char* text) : cwstring() { assign(text); }

cwstring::cwstring(const char* text, CUINT4 n) : cwstring() { assign(text, n); }

cwstring::cwstring(const UINT2* text) : cwstring() { assign(text); }

cwstring::cwstring(const UINT2* text, CUINT4 n) : cwstring() { assign(text, n); }

// A deep copy of the units; the narrow copy is not shared but built on the next c_str.
cwstring::cwstring(const cwstring& other) : cwstring() { setUnits(other.data_, other.length_); }

// Takes both blocks and leaves other as a valid empty string that frees nothing.
cwstring::cwstring(cwstring&& other) noexcept
    : data_(other.data_),
      length_(other.length_),
      narrow_(other.narrow_),
      narrowStale_(other.narrowStale_),
      narrowLength_(other.narrowLength_) {
  other.data_ = emptyData();
  other.length_ = 0;
  other.narrow_ = nullptr;
  other.narrowStale_ = 1;
  other.narrowLength_ = 0;
}

cwstring::~cwstring() {
  freeData();
  free(narrow_);
}

void cwstring::freeData() {
  // The shared empty block is recognised by address and never passed to free.
  if (data_ != emptyText) free(data_);
  data_ = emptyData();
  length_ = 0;
}

void cwstring::setUnits(const UINT2* units, CUINT4 n) {
  if (n == 0) {
    freeData();
  } else {
    UINT2* p = allocUnits(n);
    memcpy(p, units, (size_t)n * sizeof(UINT2));  // units may lie in the old block: copy before freeing
    freeData();
    data_ = p;
    length_ = n;
  }
  narrowStale_ = 1;
}

void cwstring::setWidened(const char* text, CUINT4 n) {
  if (n == 0) {
    freeData();
  } else {
    UINT2* p = allocUnits(n);
    for (CUINT4 i = 0; i < n; ++i) p[i] = widen(text[i]);
    freeData();
    data_ = p;
    length_ = n;
  }
  narrowStale_ = 1;
}

void cwstring::appendUnits(const UINT2* units, CUINT4 n) {
  if (n == 0) return;
  // The total must stay below 0xFFFFFFFF, the length allocUnits refuses; each append copies the
  // whole string into a fresh block.
  if ((uint64_t)length_ + n >= 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  CUINT4 total = length_ + n;
  UINT2* p = allocUnits(total);
  memcpy(p, data_, (size_t)length_ * sizeof(UINT2));
  memcpy(p + length_, units, (size_t)n * sizeof(UINT2));  // units may be this string's own
  if (data_ != emptyText) free(data_);
  data_ = p;
  length_ = total;
  narrowStale_ = 1;
}

void cwstring::assign(const char* text) {
  if (text == nullptr || text[0] == 0) {
    setWidened(nullptr, 0);
  } else {
    size_t n = strlen(text);
    if (n >= 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
    setWidened(text, (CUINT4)n);
  }
}

void cwstring::assign(const char* text, CUINT4 n) {
  // A zero first character gives an empty string whatever n says, while a zero further in is kept
  // as a unit.
  if (text == nullptr || n == 0 || text[0] == 0) n = 0;
  setWidened(text, n);
}

void cwstring::assign(const UINT2* text) {
  if (text == nullptr || text[0] == 0) {
    setUnits(nullptr, 0);
  } else {
    setUnits(text, unitLength(text));
  }
}

void cwstring::assign(const UINT2* text, CUINT4 n) {
  if (text == nullptr || n == 0 || text[0] == 0) n = 0;
  setUnits(text, n);
}

void cwstring::assign(const cwstring& other) { setUnits(other.data_, other.length_); }

// Hands out n unset units for the caller to fill; the block is allocated before the old one is
// freed, so a failed allocation leaves the string unchanged. For n = 0 the result is the shared
// empty block, which must not be written.
UINT2* cwstring::assignUnset(CUINT4 n) {
  UINT2* p = n == 0 ? nullptr : allocUnits(n);
  freeData();
  if (p != nullptr) {
    data_ = p;
    length_ = n;
  }
  narrowStale_ = 1;
  return data_;
}

// Returns a copy of the new value, not a reference.
cwstring cwstring::operator=(const cwstring& other) {
  assign(other);
  return *this;
}

cwstring cwstring::operator=(ByteBuffer& bytes) {
  // Each byte becomes one sign-extended unit, as with assign from char.
  assign((const char*)bytes.data(), bytes.size());
  return *this;
}

void cwstring::clear() {
  freeData();
  // Unlike other changes, also frees the narrow copy.
  releaseNarrow();
  narrowStale_ = 1;
}

void cwstring::releaseNarrow() {
  free(narrow_);
  narrow_ = nullptr;
  narrowLength_ = 0;
}

char* cwstring::c_str() {
  if (!narrowStale_ && narrow_ != nullptr) return narrow_;
  // A copy of the same length is rewritten in place, so the pointer handed out earlier stays valid.
  if (narrow_ == nullptr || narrowLength_ != length_) {
    char* p = (char*)malloc((size_t)length_ + 1);
    if (p == nullptr) VELK_THROW(ERR_NO_STORAGE, "%s", "");
    free(narrow_);
    narrow_ = p;
    narrowLength_ = length_;
  }
  // Keeps only the low byte of each unit, so 0x0141 narrows to 0x41, and a unit whose low byte is
  // zero ends the C string early.
  for (CUINT4 i = 0; i < length_; ++i) narrow_[i] = (char)(data_[i] & 0xFF);
  narrow_[length_] = 0;
  narrowStale_ = 0;
  return narrow_;
}

UINT2& cwstring::operator[](CUINT4 index) {
  // Also throws for every index on an empty string.
  if (index >= length_) VELK_THROW(ERR_RANGE, "%s", "");
  // The caller may write through the reference: the narrow copy is rebuilt on the next c_str.
  narrowStale_ = 1;
  return data_[index];
}

UINT2 cwstring::operator[](CUINT4 index) const {
  if (index >= length_) VELK_THROW(ERR_RANGE, "%s", "");
  return data_[index];
}

CUINT4 cwstring::utf8_size() { VELK_THROW(0, "Not implemented!"); }

char* cwstring::utf8_str() { VELK_THROW(0, "Not implemented!"); }

void cwstring::appendva(cwstring&, ...) { VELK_THROW(0, "Not implemented!"); }

void cwstring::appendva(UINT2*, ...) { VELK_THROW(0, "Not implemented!"); }

void cwstring::append(const cwstring& other) { appendUnits(other.data_, other.length_); }

void cwstring::append(const UINT2* text, CUINT4 n) {
  if (text == nullptr || n == 0 || text[0] == 0) return;
  appendUnits(text, n);
}

void cwstring::append(const UINT2* text) {
  if (text == nullptr || text[0] == 0) return;
  appendUnits(text, unitLength(text));
}

void cwstring::append(const char* text, CUINT4 n) {
  if (text == nullptr || n == 0 || text[0] == 0) return;
  if ((uint64_t)length_ + n >= 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  CUINT4 total = length_ + n;
  UINT2* p = allocUnits(total);
  memcpy(p, data_, (size_t)length_ * sizeof(UINT2));
  // Widens like setWidened, sign-extending each byte.
  for (CUINT4 i = 0; i < n; ++i) p[length_ + i] = widen(text[i]);
  if (data_ != emptyText) free(data_);
  data_ = p;
  length_ = total;
  narrowStale_ = 1;
}

void cwstring::append(const char* text) {
  if (text == nullptr) return;
  size_t n = strlen(text);
  if (n >= 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  append(text, (CUINT4)n);
}

void cwstring::format(const char* format, ...) {
  // 16 KiB is too much for a thread's stack.
  constexpr CUINT4 WORK = 16384;
  char* work = (char*)malloc(WORK);
  if (work == nullptr) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  va_list args;
  va_start(args, format);
  formatText(work, WORK, 1039, format, args);
  va_end(args);
  try {
    append(work);
  } catch (...) {
    free(work);
    throw;
  }
  free(work);
}

void cwstring::toLower() {
  for (CUINT4 i = 0; i < length_; ++i) data_[i] = lowerAscii(data_[i]);
  narrowStale_ = 1;
}

void cwstring::toUpper() {
  for (CUINT4 i = 0; i < length_; ++i) data_[i] = upperAscii(data_[i]);
  narrowStale_ = 1;
}

void cwstring::replace(const cwstring& fromArg, const cwstring& toArg) {
  // Empty from is a no-op; equal from and to change nothing.
  if (fromArg.length_ == 0 || fromArg == toArg) return;
  // Copies: either argument may be this string, which is about to change.
  const cwstring from(fromArg);
  const cwstring to(toArg);

  const CUINT4 f = from.length_;
  auto matchAt = [&](CUINT4 p) { return memcmp(data_ + p, from.data_, (size_t)f * sizeof(UINT2)) == 0; };
  uint64_t count = 0;
  // Counts matches left to right without overlap before building. "aaa" with "aa" to "b": one
  // match at 0, p jumps to 2, which is past the last start, so total is 3 - 2 + 1 = 2 and the
  // result is "ba".
  for (CUINT4 p = 0; length_ >= f && p <= length_ - f;) {
    if (matchAt(p)) {
      ++count;
      p += f;
    } else {
      ++p;
    }
  }
  if (count == 0) return;
  uint64_t total = (uint64_t)length_ - count * f + count * to.length_;
  if (total >= 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  // Every unit was replaced by an empty text, so the string becomes the shared empty block.
  if (total == 0) {
    setUnits(nullptr, 0);
    return;
  }
  UINT2* out = allocUnits((CUINT4)total);
  CUINT4 o = 0;
  for (CUINT4 p = 0; p < length_;) {
    if (length_ - p >= f && matchAt(p)) {
      memcpy(out + o, to.data_, (size_t)to.length_ * sizeof(UINT2));
      o += to.length_;
      p += f;
    } else {
      out[o++] = data_[p++];
    }
  }
  freeData();
  data_ = out;
  length_ = (CUINT4)total;
  narrowStale_ = 1;
}

void cwstring::replace(const char* from, const cwstring& to) { replace(cwstring(from), to); }

cwstring cwstring::substr(CUINT4 pos, CUINT4 len) const {
  cwstring r;
  // An empty source returns empty without checking pos.
  if (length_ == 0) return r;
  // 0xFFFFFFFF means up to the end: "abcdef".substr(2, 0xFFFFFFFF) is "cdef", and pos equal to the
  // length gives an empty string.
  if (len == 0xFFFFFFFFu) {
    if (pos > length_) VELK_THROW(ERR_RANGE, "%s", "");
    len = length_ - pos;
  }
  if (len == 0) return r;
  // Widened to 64 bits so pos + len cannot wrap past the check.
  if ((uint64_t)pos + len > length_) VELK_THROW(ERR_RANGE, "%s", "");
  r.setUnits(data_ + pos, len);
  return r;
}

cwstring cwstring::trimLeft(const cwstring& set) const {
  CUINT4 b = 0;
  while (b < length_ && inSet(set, data_[b])) ++b;
  cwstring r;
  r.setUnits(data_ + b, length_ - b);
  return r;
}

cwstring cwstring::trimRight(const cwstring& set) const {
  CUINT4 e = length_;
  while (e > 0 && inSet(set, data_[e - 1])) --e;
  cwstring r;
  r.setUnits(data_, e);
  return r;
}

// Left first, then right; a string made only of set units ends empty.
cwstring cwstring::trim(const cwstring& set) const { return trimLeft(set).trimRight(set); }

cwstring cwstring::trim(const char* set) const { return trim(cwstring(set)); }

cwstring cwstring::padRight(CUINT4 width, UINT2 unit) const {
  cwstring r(*this);
  // A zero unit or a width not above the length gives an unpadded copy; "ab" with width 5 gives
  // "ab" and three spaces.
  if (unit == 0 || length_ >= width) return r;
  UINT2* p = allocUnits(width);
  memcpy(p, data_, (size_t)length_ * sizeof(UINT2));
  for (CUINT4 i = length_; i < width; ++i) p[i] = unit;
  r.freeData();
  r.data_ = p;
  r.length_ = width;
  return r;
}

cwstring cwstring::padRight(CUINT4 width) const { return padRight(width, 0x20); }

std::vector<cwstring> cwstring::tokenize(const char* delimiters) {
  // Splits the narrow copy, so units are cut to their low byte, and a unit whose low byte is zero
  // also counts as a separator; this is why the method is not const.
  const char* text = c_str();
  size_t nd = delimiters != nullptr ? strlen(delimiters) : 0;
  auto isSeparator = [&](char c) { return c == 0 || (nd != 0 && memchr(delimiters, c, nd) != nullptr); };
  std::vector<cwstring> items;
  try {
    CUINT4 i = 0;
    // Runs of separators give no empty items: "a,,b" with "," yields "a" and "b".
    while (i < length_) {
      while (i < length_ && isSeparator(text[i])) ++i;
      CUINT4 b = i;
      while (i < length_ && !isSeparator(text[i])) ++i;
      if (i > b) items.emplace_back(text + b, i - b);
    }
  } catch (const std::bad_alloc&) {
    // A failed vector growth is reported with the library's own code.
    VELK_THROW(ERR_NO_STORAGE, "%s", "");
  }
  return items;
}

bool cwstring::operator==(const cwstring& other) const {
  return length_ == other.length_ && memcmp(data_, other.data_, (size_t)length_ * sizeof(UINT2)) == 0;
}

bool cwstring::operator!=(const cwstring& other) const { return !(*this == other); }

bool cwstring::operator<(const cwstring& other) const {
  // Orders by length first, then by unit values, so "b" is less than "aa".
  if (length_ != other.length_) return length_ < other.length_;
  for (CUINT4 i = 0; i < length_; ++i) {
    if (data_[i] != other.data_[i]) return data_[i] < other.data_[i];
  }
  return false;
}

bool cwstring::operator>(const cwstring& other) const { return other < *this; }

// Returns 0 on a match and 1 otherwise. Without flags it is plain equality; ignoreCase folds ASCII
// letters only.
CUINT4 cwstring::compare(const cwstring& pattern, CBOOL ignoreCase, CBOOL wildcard) const {
  if (!ignoreCase && !wildcard) return *this == pattern ? 0 : 1;
  if (pattern.length_ == 0) return length_ == 0 ? 0 : 1;
  auto fold = [&](UINT2 u) { return ignoreCase ? lowerAscii(u) : u; };
  auto samePrefix = [&](CUINT4 n) {
    for (CUINT4 i = 0; i < n; ++i) {
      if (fold(data_[i]) != fold(pattern.data_[i])) return false;
    }
    return true;
  };
  // Only a final '*' is a wildcard and means a prefix match: "abcd" matches "ab*", "*" alone
  // matches anything, and a '*' elsewhere is compared as a character.
  if (wildcard && pattern.data_[pattern.length_ - 1] == '*') {
    CUINT4 p = pattern.length_ - 1;
    if (length_ < p) return 1;
    return samePrefix(p) ? 0 : 1;
  }
  return (length_ == pattern.length_ && samePrefix(length_)) ? 0 : 1;
}

CBOOL cwstring::startsWith(const cwstring& prefix) const {
  // An empty prefix never matches.
  if (prefix.length_ == 0 || prefix.length_ > length_) return 0;
  return memcmp(data_, prefix.data_, (size_t)prefix.length_ * sizeof(UINT2)) == 0;
}

CBOOL cwstring::startsWith(const char* prefix) const { return startsWith(cwstring(prefix)); }

int32_t cwstring::find(UINT2 unit) const {
  for (CUINT4 i = 0; i < length_; ++i) {
    if (data_[i] == unit) return (int32_t)i;
  }
  return -1;
}

int32_t cwstring::rfind(UINT2 unit) const {
  for (CUINT4 i = length_; i > 0; --i) {
    if (data_[i - 1] == unit) return (int32_t)(i - 1);
  }
  return -1;
}

int32_t cwstring::find(const cwstring& sub, CUINT4 start) const {
  // Returns -1 on an empty string or a start past the last index; an empty sub is found at start.
  // "a,b".find(",", 1) gives 1.
  if (length_ < sub.length_ || length_ == 0 || start > length_ - 1) return -1;
  for (CUINT4 p = start; p <= length_ - sub.length_; ++p) {
    if (memcmp(data_ + p, sub.data_, (size_t)sub.length_ * sizeof(UINT2)) == 0) return (int32_t)p;
  }
  return -1;
}

int32_t cwstring::find(const char* sub) const { return find(cwstring(sub), 0); }

CBOOL cwstring::isNumeric() const {
  // Only ASCII digits count; an empty string or a sign is not numeric.
  if (length_ == 0) return 0;
  for (CUINT4 i = 0; i < length_; ++i) {
    if (data_[i] < '0' || data_[i] > '9') return 0;
  }
  return 1;
}

CBOOL cwstring::isAlphaNumeric() const {
  if (length_ == 0) return 0;
  for (CUINT4 i = 0; i < length_; ++i) {
    UINT2 u = data_[i];
    bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!ok) return 0;
  }
  return 1;
}

CUINT4 cwstring::toCUINT4() const {
  // Throws for anything but digits, an empty string included.
  if (!isNumeric()) VELK_THROW(0, "isNumeric == FALSE");
  CUINT4 v = 0;
  for (CUINT4 i = 0; i < length_; ++i) v = v * 10 + (CUINT4)(data_[i] - '0');
  return v;
}

int cwstring::compareNoCase(const char* a, const char* b) {
  // A null side compares as an empty string; the result follows strcasecmp: negative, zero or
  // positive.
  return strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

}  // namespace Velk
