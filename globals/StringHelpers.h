// Free functions on zero-terminated C texts: 8-bit narrow texts and 16-bit texts of UINT2 units.
//
// 16-bit text is UCS-2: one unit per character of the Basic Multilingual Plane; surrogate units
// are ordinary units, never joined into pairs. The case functions work byte by byte on the ASCII
// letters only. Nothing here keeps state between calls (StrTokR keeps it in the caller's pointer),
// so all functions are safe on separate buffers from several threads.
#pragma once

#include <cstddef>

#include "Velk/Types.h"

// Utf8ToWideEx flag: stop at the first invalid sequence instead of writing '?'.
constexpr CUINT4 UTF8_STRICT = 8;

// Encodes count units as UTF-8 (1 to 3 bytes each) into dst and returns the number of bytes; no
// terminator is added (a zero unit becomes a zero byte). dstSize 0 returns the bytes needed and
// writes nothing; -1 when the bytes of a unit do not fit (the bytes written so far stay).
int WideToUtf8(const UINT2* src, CUINT4 count, char* dst, CUINT4 dstSize);
// The number of bytes WideToUtf8 needs for count units.
int WideToUtf8Length(const UINT2* src, CUINT4 count);

// Decodes srcLen bytes of UTF-8 into dst and returns the number of units written; no terminator
// is added unless src holds one. An invalid lead byte, continuation or value (overlong, above
// 0xFFFF) becomes '?' or, with UTF8_STRICT, returns -2; an incomplete sequence at the end is
// dropped. -1 when dstSize units are written and bytes are left. dstSize 0 returns the count
// Utf8ToWideLength gives and writes nothing.
int Utf8ToWideEx(CUINT4 flags, const char* src, CUINT4 srcLen, UINT2* dst, CUINT4 dstSize);
// The number of units Utf8ToWideEx without UTF8_STRICT produces for these bytes.
int Utf8ToWideLength(const char* src, CUINT4 srcLen);
// Utf8ToWideEx(0, src, len, dst, len): dst must have room for len units.
int Utf8ToWide(UINT2* dst, const char* src, CUINT4 len);

void StrUpper(char* text);
void StrLower(char* text);
// Case-insensitive comparison of ASCII letters: 0 when equal, else negative or positive.
int StrICmp(const char* a, const char* b);
// 0 when text matches pattern, ignoring case; a '*' as the pattern's last byte matches any rest.
// An empty pattern matches nothing.
int StrMatchWild(const char* text, const char* pattern);
// True when text matches (StrMatchWild) one of the pieces of list, which is split at any of the
// delimiters; each piece is taken without its leading and trailing blanks, and empty pieces match
// nothing. list is read up to its zero byte or listSize bytes, whichever comes first.
bool ListMatchWild(const char* list, size_t listSize, const char* delimiters, const char* text);
// Re-entrant splitting as strtok_r.
char* StrTokR(char* text, const char* delimiters, char** state);
// Copies src into dst without its leading and trailing blanks (0x20 only). dst must hold src and
// must not overlap it; a null pointer does nothing.
void TrimSpaces(char* dst, const char* src);

// Byte i of dst becomes the low byte of unit i, for n units; returns n.
CUINT4 WideToNarrow(char* dst, const UINT2* src, CUINT4 n);
CUINT4 WideLen(const UINT2* s);
UINT2* WideCopy(UINT2* dst, const UINT2* src);
UINT2* WideCat(UINT2* dst, const UINT2* src);
// StrICmp of the low bytes of both texts.
int WideICmp(const UINT2* a, const UINT2* b);
// Copies until a zero unit has been copied or n units are copied. When the zero unit came within
// n, the rest of the n units are zeroed and the result points at the copied zero unit; otherwise
// dst gets no terminator and the result is dst + n.
UINT2* WideNCopy(UINT2* dst, const UINT2* src, CUINT4 n);
// The first unit equal to c, or null when the zero unit comes first; c = 0 finds the zero unit.
UINT2* WideChr(const UINT2* s, UINT2 c);

// The library's formatter (Velk::formatText: d i u x X c s ws %) into dst, which is emptied first.
// Nothing bounds the text: dst must hold it. A %ws argument gives at most 1039 units. Returns 0.
int FormatStringA(char* dst, const char* format, ...);
// Formats a 16-bit format (its low bytes, at most 1023 units) as FormatStringA does into at most
// 1039 characters (%ws: at most 1023 units), then decodes that text as UTF-8 into dst, which needs
// room for its length + 1 units. Bytes from 0x80 up that are not UTF-8 arrive as '?'. Returns 0.
int FormatStringW(UINT2* dst, const UINT2* format, ...);
