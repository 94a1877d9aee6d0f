// An owned run of bytes with its size, copied by value.
//
// Failures throw Velk::Exception: 0x10001 storage cannot be obtained (a size beyond 32 bits
// included), 0x10002 index or range outside the buffer. Appending keeps spare capacity, so a buffer
// grown piece by piece costs amortised O(1) per byte; every observable result is the same as with
// an exactly sized block. A value must not be used by two threads at once.
#pragma once

#include <cstring>

#include "Velk/Types.h"

namespace Velk {

class cwstring;

class ByteBuffer {
 public:
  // Empty: no storage of its own.
  ByteBuffer();
  // A copy of n bytes.
  ByteBuffer(const unsigned char* bytes, CUINT4 n);
  ByteBuffer(const ByteBuffer& other);
  // Takes over the other's storage and leaves it empty.
  ByteBuffer(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  // Replace the contents by a copy (the buffer's own bytes included).
  void assign(const unsigned char* bytes, CUINT4 n);
  void assign(const ByteBuffer& other);
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  // Frees the storage; back to empty.
  void clear();

  CUINT4 size() const { return size_; }
  CBOOL isEmpty() const { return size_ == 0; }
  // The bytes; for an empty buffer a shared sentinel that must not be written.
  unsigned char* data() const { return data_; }
  // The byte at index; index >= size throws 0x10002.
  unsigned char& operator[](CUINT4 index);
  unsigned char operator[](CUINT4 index) const;
  // Same size and the same bytes.
  bool operator==(const ByteBuffer& other) const;
  bool operator!=(const ByteBuffer& other) const;

  // Append n bytes (the buffer's own bytes included); a size beyond 32 bits throws 0x10001.
  void append(const unsigned char* bytes, CUINT4 n);
  void append(const ByteBuffer& other);
  // Makes room for capacity bytes in all without changing the contents; 0x10001 when it cannot.
  void reserve(CUINT4 capacity);
  // Grows the buffer by n zero bytes and returns where they start (valid until the next change).
  unsigned char* extend(CUINT4 n) {
    unsigned char* p = extendUnset(n);
    memset(p, 0, n);
    return p;
  }
  // As extend, but the new bytes are left unset, for a writer that fills every one of them at
  // once: a large value is then written once, not zeroed first.
  unsigned char* extendUnset(CUINT4 n) {
    if (n > capacity_ - size_) return extendBeyondCapacity(n);
    unsigned char* p = data_ + size_;
    size_ += n;
    return p;
  }
  // Keeps only the len bytes from pos, without copying them; pos + len beyond the size (computed
  // without wrap-around) throws 0x10002 and changes nothing. The bytes around the range stay
  // allocated until the buffer is freed or regrows; len 0 frees the storage at once.
  void keepRange(CUINT4 pos, CUINT4 len);
  // len bytes from pos; pos + len beyond the size (computed without wrap-around) throws 0x10002.
  ByteBuffer substr(CUINT4 pos, CUINT4 len) const;
  // The bytes from pos to the end; pos > size throws 0x10002.
  ByteBuffer substr(CUINT4 pos) const;
  // First index of the byte, or -1.
  int32_t find(unsigned char byte) const;
  // First index >= start where sub occurs, or -1; an empty sub is found at start (start < size).
  int32_t find(const ByteBuffer& sub, CUINT4 start) const;
  // Replaces every occurrence of from in the bytes as they stand and returns the number replaced;
  // an empty from, or from equal to to, changes nothing.
  CUINT4 replace(ByteBuffer& from, ByteBuffer& to);
  // As above with the narrow copies of both texts; equal texts return 0 at once.
  CUINT4 replace(cwstring& from, cwstring& to);
  // Reverses the byte order in place.
  void reverse();

  // Standard base64 with '=' padding and no line breaks.
  cwstring toBase64() const;
  // Decodes base64, skipping characters outside the alphabet; a count of base64 characters that is
  // not a multiple of 4 leaves the buffer unchanged.
  void fromBase64(cwstring& text);
  // Each byte as two hex digits with separator between bytes (null: none), after "%u: " when
  // withLength is set.
  cwstring toHexString(CBOOL lowerCase, const char* separator, CBOOL withLength) const;
  // Writes all bytes to a file created or truncated without following a symbolic link; an open,
  // write or close failure throws code errno with the path in the message.
  void toFile(cwstring& path) const;
  // Reads a whole file; an open, size or read failure throws code errno with the path in the message.
  static ByteBuffer fromFile(cwstring& path);
  // Debug listing on standard output: a head line, then 16 bytes per line in hex and as characters.
  static void hexDump(CUINT4 length, const unsigned char* bytes);

 private:
  // Moves the contents into a block of at least capacity bytes.
  void grow(CUINT4 capacity);
  unsigned char* extendBeyondCapacity(CUINT4 n);

  // Frees an owned block.
  void release();

  unsigned char* data_;
  CUINT4 size_;
  CUINT4 capacity_;  // bytes of the owned block from data_ on; 0 for the sentinel
  CUINT4 offset_;    // bytes of the owned block before data_ (after keepRange)
};

}  // namespace Velk
