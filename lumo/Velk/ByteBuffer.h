// An owned run of bytes with its size. Failures throw Velk::Exception: 0x10001 no storage,
// 0x10002 index or range outside the buffer (sizes are checked against 32-bit overflow).
#pragma once

#include "Velk/Types.h"

namespace Velk {

class cwstring;

class ByteBuffer {
 public:
  ByteBuffer();
  ByteBuffer(const unsigned char* bytes, CUINT4 n);
  ByteBuffer(const ByteBuffer& other);
  ~ByteBuffer();

  void assign(const unsigned char* bytes, CUINT4 n);
  void assign(const ByteBuffer& other);
  ByteBuffer& operator=(const ByteBuffer& other);
  void clear();

  CUINT4 size() const { return size_; }
  CBOOL isEmpty() const { return size_ == 0; }
  unsigned char* data() const { return data_; }
  unsigned char& operator[](CUINT4 index);
  bool operator==(const ByteBuffer& other) const;
  bool operator!=(const ByteBuffer& other) const;

  void append(const unsigned char* bytes, CUINT4 n);
  void append(const ByteBuffer& other);
  // Spare capacity for appenders that grow a buffer piece by piece; observable contents unchanged.
  void reserve(CUINT4 capacity);
  ByteBuffer substr(CUINT4 pos, CUINT4 len) const;
  ByteBuffer substr(CUINT4 pos) const;
  int32_t find(unsigned char byte) const;
  int32_t find(const ByteBuffer& sub, CUINT4 start) const;
  CUINT4 replace(ByteBuffer& from, ByteBuffer& to);
  CUINT4 replace(cwstring& from, cwstring& to);
  void reverse();

  cwstring toBase64() const;
  void fromBase64(cwstring& text);
  cwstring toHexString(CBOOL lowerCase, const char* separator, CBOOL withLength) const;
  void toFile(cwstring& path) const;
  static ByteBuffer fromFile(cwstring& path);
  // Debug listing on standard output.
  static void hexDump(CUINT4 length, const unsigned char* bytes);

 private:
  unsigned char* data_;
  CUINT4 size_;
  CUINT4 capacity_;
};

}  // namespace Velk
