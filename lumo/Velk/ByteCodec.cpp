/*
 * Implements the out-of-line parts of ByteReader and ByteWriter. The reader walks a fixed byte
 * range through take, which checks a length against the bytes left before it moves the position,
 * and the text readers find their terminators inside that range before taking anything. The writer
 * writes at its own position into a ByteBuffer it does not own. At the end of the buffer it
 * appends through extendUnset; elsewhere it goes through placeInside, which patches existing bytes
 * and zero-extends any overhang. Size guards run before any byte is placed, so a write they reject
 * leaves the buffer as it was.
 */
#include "Velk/ByteCodec.h"

#include <cstring>

#include "Velk/Exception.h"

namespace Velk {

ByteReader::ByteReader(const unsigned char* data, CUINT4 size) : data_(data), size_(size), pos_(0) {
  // A null pointer counts as no bytes, so every read of nonzero length throws instead of reading
  // through it.
  if (data_ == nullptr) size_ = 0;
}

ByteReader::ByteReader(const ByteBuffer& buffer) : ByteReader(buffer.data(), buffer.size()) {}

void ByteReader::throwRange() { VELK_THROW(ERR_RANGE, "%s", ""); }

void ByteReader::seek(CUINT4 pos) {
  // pos equal to size is allowed and leaves the reader at its end.
  if (pos > size_) VELK_THROW(ERR_RANGE, "%s", "");
  pos_ = pos;
}

void ByteReader::skip(CUINT4 n) { take(n); }

void ByteReader::bytes(unsigned char* out, CUINT4 n) {
  const unsigned char* p = take(n);
  if (n != 0) memcpy(out, p, n);
}

ByteBuffer ByteReader::bytes(CUINT4 n) {
  const unsigned char* p = take(n);
  return ByteBuffer(p, n);
}

std::string_view ByteReader::textZ() {
  const CUINT4 left = size_ - pos_;
  // memchr is skipped when nothing is left, so an exhausted reader throws rather than scanning.
  const void* zero = left != 0 ? memchr(data_ + pos_, 0, left) : nullptr;
  if (zero == nullptr) VELK_THROW(ERR_RANGE, "%s", "");
  CUINT4 n = (CUINT4)((const unsigned char*)zero - (data_ + pos_));
  // Taking n + 1 bytes moves the position past the zero byte as well, while the returned view
  // leaves it out.
  const char* text = (const char*)take(n + 1);
  return std::string_view(text, n);
}

std::string_view ByteReader::fixedText(CUINT4 width) {
  const char* field = (const char*)take(width);
  const void* zero = width != 0 ? memchr(field, 0, width) : nullptr;
  return std::string_view(field, zero != nullptr ? (size_t)((const char*)zero - field) : width);
}

cwstring ByteReader::unitsLE(CUINT4 count) {
  // Checked before take so that count * 2 cannot wrap: count is at most half the bytes left.
  if (count > (size_ - pos_) / 2) VELK_THROW(ERR_RANGE, "%s", "");
  const unsigned char* p = take(count * 2);
  cwstring text;
  // A first zero unit yields an empty string, but the position has already moved past all count
  // units.
  if (count == 0 || peekU16LE(p) == 0) return text;
  peekUnitsLE(p, count, text.assignUnset(count));
  return text;
}

cwstring ByteReader::fixedUnitsLE(CUINT4 widthUnits) {
  if (widthUnits > (size_ - pos_) / 2) VELK_THROW(ERR_RANGE, "%s", "");
  // n becomes the number of units before the first zero unit; for example, widthUnits 8 with a
  // zero in unit 3 gives n 3.
  CUINT4 n = 0;
  while (n < widthUnits && peekU16LE(data_ + pos_ + 2 * n) != 0) ++n;
  CUINT4 start = pos_;
  cwstring text = unitsLE(n);
  // unitsLE moved only n units, so the position is reset past the whole field, which is start + 16
  // in that example.
  pos_ = start + widthUnits * 2;
  return text;
}

ByteWriter::ByteWriter(ByteBuffer& out) : out_(out), pos_(out.size()) {}

void ByteWriter::seek(CUINT4 pos) {
  if (pos > out_.size()) VELK_THROW(ERR_RANGE, "%s", "");
  pos_ = pos;
}

void ByteWriter::seekEnd() { pos_ = out_.size(); }

unsigned char* ByteWriter::placeInside(CUINT4 n) {
  // Checked in 64 bits so that pos_ + n cannot wrap before the comparison.
  if ((uint64_t)pos_ + n > 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  // The buffer may have changed size through other hands since the last write.
  if (pos_ > out_.size()) VELK_THROW(ERR_RANGE, "%s", "");
  CUINT4 end = pos_ + n;
  // Only the overhang past the end is added; extend zeroes it and the caller then overwrites it.
  // For example, size 10, pos 8 and n 4 extend by 2 and return data + 8.
  if (end > out_.size()) out_.extend(end - out_.size());
  unsigned char* p = out_.data() + pos_;
  pos_ = end;
  return p;
}

ByteWriter& ByteWriter::u8(uint8_t v) {
  *place(1) = v;
  return *this;
}

ByteWriter& ByteWriter::u16be(UINT2 v) {
  pokeU16BE(place(2), v);
  return *this;
}

ByteWriter& ByteWriter::u16le(UINT2 v) {
  pokeU16LE(place(2), v);
  return *this;
}

ByteWriter& ByteWriter::u32be(CUINT4 v) {
  pokeU32BE(place(4), v);
  return *this;
}

ByteWriter& ByteWriter::u32le(CUINT4 v) {
  pokeU32LE(place(4), v);
  return *this;
}

ByteWriter& ByteWriter::bytes(const unsigned char* p, CUINT4 n) {
  if (n == 0) return *this;
  // The source may be the buffer itself, which place may move.
  const unsigned char* base = out_.data();
  // The offset is taken before place because growing the buffer can move its storage. memmove is
  // used because, when writing inside the buffer, source and destination can overlap.
  if (p >= base && p < base + out_.size()) {
    CUINT4 offset = (CUINT4)(p - base);
    unsigned char* dst = place(n);
    memmove(dst, out_.data() + offset, n);
  } else {
    memcpy(place(n), p, n);
  }
  return *this;
}

ByteWriter& ByteWriter::bytes(const ByteBuffer& b) { return bytes(b.data(), b.size()); }

ByteWriter& ByteWriter::zeros(CUINT4 n) {
  if (n != 0) memset(place(n), 0, n);
  return *this;
}

ByteWriter& ByteWriter::textZ(std::string_view text) {
  // Rejects a size at which the + 1 for the zero byte would not fit in 32 bits.
  if (text.size() >= 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  unsigned char* p = place((CUINT4)text.size() + 1);
  memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return *this;
}

ByteWriter& ByteWriter::fixedText(std::string_view text, CUINT4 width) {
  // Strictly less than width, so at least one zero byte ends the field; the check comes before
  // place, so nothing is written when it fails.
  if (text.size() >= width) VELK_THROW(ERR_RANGE, "%s", "");
  unsigned char* p = place(width);
  memcpy(p, text.data(), text.size());
  memset(p + text.size(), 0, width - text.size());
  return *this;
}

ByteWriter& ByteWriter::unitsLE(const cwstring& text) {
  const CUINT4 n = text.length();
  // Keeps n * 2 within 32 bits.
  if (n > 0x7FFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  unsigned char* p = place(n * 2);
  pokeUnitsLE(p, text.w_str(), n);
  return *this;
}

ByteWriter& ByteWriter::fixedUnitsLE(const cwstring& text, CUINT4 widthUnits) {
  const CUINT4 n = text.length();
  // Leaves room for at least one zero unit and keeps widthUnits * 2 within 32 bits; the check
  // comes before place, so nothing is written when it fails.
  if (n >= widthUnits || widthUnits > 0x7FFFFFFFu) VELK_THROW(ERR_RANGE, "%s", "");
  unsigned char* p = place(widthUnits * 2);
  pokeUnitsLE(p, text.w_str(), n);
  memset(p + 2 * n, 0, (size_t)(widthUnits - n) * 2);
  return *this;
}

}  // namespace Velk
