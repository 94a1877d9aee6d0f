// The one checked way through bytes: endian peek/poke helpers, a bounds-checked reader and a
// writer onto a ByteBuffer. Every wire, file and shared-memory layout is read and written through
// these, byte by byte with an explicit byte order; nothing overlays a struct or shifts bytes by hand.
//
// ByteReader reports every read that would pass the end of its bytes by throwing Velk::Exception
// 0x10002 and leaves its position unchanged then; there are no silent short reads. ByteWriter writes
// at its position, overwriting bytes that are there and growing the buffer past its end.
#pragma once

#include <bit>
#include <cstring>
#include <string_view>

#include "Velk/ByteBuffer.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {

// Unchecked peeks and pokes for callers that already hold the bytes (the reader and writer check).
inline UINT2 peekU16BE(const unsigned char* p) { return (UINT2)((UINT2)p[0] << 8 | p[1]); }
inline UINT2 peekU16LE(const unsigned char* p) { return (UINT2)((UINT2)p[1] << 8 | p[0]); }
inline CUINT4 peekU32BE(const unsigned char* p) {
  return (CUINT4)p[0] << 24 | (CUINT4)p[1] << 16 | (CUINT4)p[2] << 8 | (CUINT4)p[3];
}
inline CUINT4 peekU32LE(const unsigned char* p) {
  return (CUINT4)p[3] << 24 | (CUINT4)p[2] << 16 | (CUINT4)p[1] << 8 | (CUINT4)p[0];
}
inline void pokeU16BE(unsigned char* p, UINT2 v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
inline void pokeU16LE(unsigned char* p, UINT2 v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
inline void pokeU32BE(unsigned char* p, CUINT4 v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
inline void pokeU32LE(unsigned char* p, CUINT4 v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

// count 16-bit units from or to little-endian bytes. On a little-endian host the bytes already are
// the units, so both are one copy; the long texts of the token (group lists) depend on that speed.
inline void peekUnitsLE(const unsigned char* p, CUINT4 count, UINT2* out) {
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) memcpy(out, p, (size_t)count * 2);
  } else {
    for (CUINT4 i = 0; i < count; ++i) out[i] = peekU16LE(p + 2 * i);
  }
}
inline void pokeUnitsLE(unsigned char* p, const UINT2* units, CUINT4 count) {
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) memcpy(p, units, (size_t)count * 2);
  } else {
    for (CUINT4 i = 0; i < count; ++i) pokeU16LE(p + 2 * i, units[i]);
  }
}

class ByteReader {
 public:
  // Reads size bytes at data, which must stay valid and unchanged while the reader is used.
  ByteReader(const unsigned char* data, CUINT4 size);
  // Reads the buffer's bytes; the buffer must outlive the reader and stay unchanged meanwhile.
  explicit ByteReader(const ByteBuffer& buffer);
  ByteReader(ByteBuffer&&) = delete;  // a temporary buffer would be gone before the first read

  // Bytes read so far, bytes left, and all bytes.
  CUINT4 position() const { return pos_; }
  CUINT4 remaining() const { return size_ - pos_; }
  CUINT4 size() const { return size_; }
  bool atEnd() const { return pos_ == size_; }
  // Moves to pos (at most size); beyond throws 0x10002.
  void seek(CUINT4 pos);
  // Passes over n bytes; beyond the end throws 0x10002.
  void skip(CUINT4 n);

  // Each reads one value of its width and byte order; too few bytes left throws 0x10002.
  uint8_t u8() { return *take(1); }
  UINT2 u16be() { return peekU16BE(take(2)); }
  UINT2 u16le() { return peekU16LE(take(2)); }
  CUINT4 u32be() { return peekU32BE(take(4)); }
  CUINT4 u32le() { return peekU32LE(take(4)); }

  // Copies the next n bytes to out; too few left throws 0x10002.
  void bytes(unsigned char* out, CUINT4 n);
  // The next n bytes as a new buffer; too few left throws 0x10002.
  ByteBuffer bytes(CUINT4 n);
  // Where the next n bytes lie (valid as long as the underlying bytes); too few left throws 0x10002.
  const unsigned char* view(CUINT4 n) { return take(n); }
  // The text up to the next zero byte, which must lie within the remaining bytes (else 0x10002);
  // the position moves past the zero. The view lives as long as the underlying bytes.
  std::string_view textZ();
  // A text field of width bytes: its text ends at the first zero byte or fills the field; the
  // position moves past the whole field. Too few bytes left throws 0x10002.
  std::string_view fixedText(CUINT4 width);
  // count 16-bit little-endian units as a string (zero units inside kept; a first zero unit gives
  // the empty string); too few bytes left throws 0x10002.
  cwstring unitsLE(CUINT4 count);
  // A field of widthUnits 16-bit little-endian units: its text ends at the first zero unit or
  // fills the field; the position moves past the whole field. Too few bytes left throws 0x10002.
  cwstring fixedUnitsLE(CUINT4 widthUnits);

 private:
  // The next n bytes after a bounds check; the position moves past them. Inline: record and item
  // walks over long token values read a few bytes at a time.
  const unsigned char* take(CUINT4 n) {
    if (n > size_ - pos_) throwRange();
    const unsigned char* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  [[noreturn]] static void throwRange();

  const unsigned char* data_;
  CUINT4 size_;
  CUINT4 pos_;
};

class ByteWriter {
 public:
  // Writes into out, starting at its end; out must outlive the writer.
  explicit ByteWriter(ByteBuffer& out);

  // Where the next write goes.
  CUINT4 position() const { return pos_; }
  // Moves to pos (at most the buffer's size; beyond throws 0x10002) to fill or patch bytes there.
  void seek(CUINT4 pos);
  // Moves to the end of the buffer, so later writes append.
  void seekEnd();

  // Each writes one value of its width and byte order; the buffer grows as needed (a size
  // beyond 32 bits throws 0x10001).
  ByteWriter& u8(uint8_t v);
  ByteWriter& u16be(UINT2 v);
  ByteWriter& u16le(UINT2 v);
  ByteWriter& u32be(CUINT4 v);
  ByteWriter& u32le(CUINT4 v);
  ByteWriter& bytes(const unsigned char* p, CUINT4 n);
  ByteWriter& bytes(const ByteBuffer& b);
  ByteWriter& zeros(CUINT4 n);
  // The text's bytes followed by one zero byte.
  ByteWriter& textZ(std::string_view text);
  // A text field of width bytes: the text, then zero bytes to the end of the field. A text that
  // leaves no room for its zero byte throws 0x10002 and writes nothing: no text is cut silently.
  ByteWriter& fixedText(std::string_view text, CUINT4 width);
  // The string's units, each as 16-bit little-endian; no terminator.
  ByteWriter& unitsLE(const cwstring& text);
  // A field of widthUnits 16-bit little-endian units: the text, then zero units to the end of the
  // field. A text that leaves no room for its zero unit throws 0x10002 and writes nothing.
  ByteWriter& fixedUnitsLE(const cwstring& text, CUINT4 widthUnits);

 private:
  // Room for n bytes at the position (growing the buffer past its end); the position moves past them.
  unsigned char* place(CUINT4 n) {
    if (pos_ == out_.size()) {
      unsigned char* p = out_.extendUnset(n);  // every caller writes all n bytes
      pos_ += n;
      return p;
    }
    return placeInside(n);
  }
  unsigned char* placeInside(CUINT4 n);

  ByteBuffer& out_;
  CUINT4 pos_;
};

}  // namespace Velk
