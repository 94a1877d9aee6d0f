/*
 * ByteBuffer is a growable byte block with range checks and conversions to and from base64,
 * hexadecimal text and files. An empty buffer points at one shared sentinel byte instead of
 * allocating. keepRange may advance data_ inside its block, recording the advance in offset_ so
 * that release frees the block's real start. Calls that rebuild the contents build a second buffer
 * and move it in, and calls that copy from a source that may lie in this buffer copy before
 * freeing.
 */
#include "Velk/ByteBuffer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Velk/Exception.h"
#include "Velk/cwstring.h"

namespace Velk {

namespace {

// Shared by every empty buffer; never written and never freed.
const unsigned char sentinel[1] = {0};

unsigned char* sentinelData() { return const_cast<unsigned char*>(sentinel); }

unsigned char* allocBytes(CUINT4 n) {
  // Asks for one byte when n is 0, since malloc(0) may return null, which would read as an
  // allocation failure.
  unsigned char* p = (unsigned char*)malloc(n == 0 ? 1 : n);
  if (p == nullptr) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  return p;
}

const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 character, 0 for '=', -1 for a character that does not count.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

}  // namespace

ByteBuffer::ByteBuffer() : data_(sentinelData()), size_(0), capacity_(0), offset_(0) {}

ByteBuffer::ByteBuffer(const unsigned char* bytes, CUINT4 n) : ByteBuffer() { assign(bytes, n); }

ByteBuffer::ByteBuffer(const ByteBuffer& other) : ByteBuffer() { assign(other.data_, other.size_); }

// The source is left as an empty sentinel buffer, so its destructor frees nothing.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), offset_(other.offset_) {
  other.data_ = sentinelData();
  other.size_ = 0;
  other.capacity_ = 0;
  other.offset_ = 0;
}

ByteBuffer::~ByteBuffer() { clear(); }

// Because the copy is made before clear, assigning a buffer from itself or from part of itself
// keeps the right bytes.
void ByteBuffer::assign(const unsigned char* bytes, CUINT4 n) {
  if (n == 0) {
    clear();
    return;
  }
  unsigned char* p = allocBytes(n);
  memcpy(p, bytes, n);  // bytes may lie in the old block: copy before freeing
  clear();
  data_ = p;
  size_ = n;
  capacity_ = n;
}

void ByteBuffer::assign(const ByteBuffer& other) { assign(other.data_, other.size_); }

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  assign(other);
  return *this;
}

// clear frees this buffer's block first, and the swaps then hand the source this buffer's now
// empty sentinel state.
ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(offset_, other.offset_);
  }
  return *this;
}

void ByteBuffer::release() {
  // Subtracting offset_ undoes any advance made by keepRange, so free receives the pointer malloc
  // returned.
  if (data_ != sentinel) free(data_ - offset_);
}

void ByteBuffer::clear() {
  release();
  data_ = sentinelData();
  size_ = 0;
  capacity_ = 0;
  offset_ = 0;
}

unsigned char& ByteBuffer::operator[](CUINT4 index) {
  if (index >= size_) VELK_THROW(ERR_RANGE, "%s", "");
  return data_[index];
}

unsigned char ByteBuffer::operator[](CUINT4 index) const {
  if (index >= size_) VELK_THROW(ERR_RANGE, "%s", "");
  return data_[index];
}

// Sizes are compared first, so memcmp never reads past the shorter block; two empty buffers
// compare equal.
bool ByteBuffer::operator==(const ByteBuffer& other) const {
  return size_ == other.size_ && memcmp(data_, other.data_, size_) == 0;
}

bool ByteBuffer::operator!=(const ByteBuffer& other) const { return !(*this == other); }

// The new block starts fresh, so offset_ returns to 0 and any room skipped by keepRange is not
// carried over.
void ByteBuffer::grow(CUINT4 capacity) {
  unsigned char* p = allocBytes(capacity);
  memcpy(p, data_, size_);
  release();
  data_ = p;
  capacity_ = capacity;
  offset_ = 0;
}

void ByteBuffer::reserve(CUINT4 capacity) {
  if (capacity > capacity_) grow(capacity);
}

// Throws when the new size would pass 32 bits. Otherwise capacity grows to at least the needed
// total, capped at 32 bits; a full buffer of capacity 10 gaining 1 byte grows to 15.
unsigned char* ByteBuffer::extendBeyondCapacity(CUINT4 n) {
  if ((uint64_t)size_ + n > 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  const CUINT4 total = size_ + n;
  // Half as much again as before keeps piecewise growth amortised O(1).
  uint64_t next = (uint64_t)capacity_ + capacity_ / 2;
  if (next < total) next = total;
  if (next > 0xFFFFFFFFu) next = 0xFFFFFFFFu;
  grow((CUINT4)next);
  return extendUnset(n);
}

void ByteBuffer::append(const unsigned char* bytes, CUINT4 n) {
  if (n == 0) return;
  // The check is needed only for a source inside the live bytes.
  if (bytes >= data_ && bytes < data_ + size_) {
    // The source is this buffer's own block, which extend may move.
    CUINT4 offset = (CUINT4)(bytes - data_);
    unsigned char* p = extendUnset(n);
    memmove(p, data_ + offset, n);
  } else {
    memcpy(extendUnset(n), bytes, n);
  }
}

void ByteBuffer::append(const ByteBuffer& other) { append(other.data_, other.size_); }

// Keeps the bytes in place by moving data_ forward. On a buffer of size 10 and capacity 16,
// keepRange(3, 4) leaves data_ advanced by 3, offset_ 3, capacity_ 13 and size_ 4. A length of 0
// frees the block instead.
void ByteBuffer::keepRange(CUINT4 pos, CUINT4 len) {
  if (pos > size_ || len > size_ - pos) VELK_THROW(ERR_RANGE, "%s", "");
  if (len == 0) {
    clear();
    return;
  }
  data_ += pos;
  offset_ += pos;
  capacity_ -= pos;
  size_ = len;
}

ByteBuffer ByteBuffer::substr(CUINT4 pos, CUINT4 len) const {
  // The sum is taken in 64 bits, so a pos and len that would wrap 32 bits still fail the check.
  if ((uint64_t)pos + len > size_) VELK_THROW(ERR_RANGE, "%s", "");
  return ByteBuffer(data_ + pos, len);
}

ByteBuffer ByteBuffer::substr(CUINT4 pos) const {
  if (pos > size_) VELK_THROW(ERR_RANGE, "%s", "");
  return ByteBuffer(data_ + pos, size_ - pos);
}

int32_t ByteBuffer::find(unsigned char byte) const {
  const void* p = size_ != 0 ? memchr(data_, byte, size_) : nullptr;
  return p != nullptr ? (int32_t)((const unsigned char*)p - data_) : -1;
}

// An empty sub matches at start whenever start lies within the buffer; an empty buffer never
// matches anything.
int32_t ByteBuffer::find(const ByteBuffer& sub, CUINT4 start) const {
  if (size_ < sub.size_ || size_ == 0 || start > size_ - 1) return -1;
  for (CUINT4 p = start; p <= size_ - sub.size_; ++p) {
    if (memcmp(data_ + p, sub.data_, sub.size_) == 0) return (int32_t)p;
  }
  return -1;
}

// Replaces non-overlapping matches from left to right in two passes. The first counts matches to
// size the result exactly, and the second builds it. In "aaa", replacing "aa" by "b" matches only
// at 0 and gives "ba" with a count of 1.
CUINT4 ByteBuffer::replace(ByteBuffer& fromArg, ByteBuffer& toArg) {
  if (fromArg.size_ == 0 || fromArg == toArg) return 0;
  // Copies: either argument may be this buffer, which is about to change.
  const ByteBuffer from(fromArg);
  const ByteBuffer to(toArg);
  const CUINT4 f = from.size_;
  auto matchAt = [&](CUINT4 p) { return size_ - p >= f && memcmp(data_ + p, from.data_, f) == 0; };
  uint64_t count = 0;
  for (CUINT4 p = 0; p < size_;) {
    if (matchAt(p)) {
      ++count;
      p += f;
    } else {
      ++p;
    }
  }
  if (count == 0) return 0;
  uint64_t total = (uint64_t)size_ - count * f + count * to.size_;
  if (total > 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  ByteBuffer out;
  out.reserve((CUINT4)total);
  for (CUINT4 p = 0; p < size_;) {
    if (matchAt(p)) {
      out.append(to);
      p += f;
    } else {
      // Unmatched bytes up to the next match or the end are appended as one run instead of byte by
      // byte.
      CUINT4 b = p++;
      while (p < size_ && !matchAt(p)) ++p;
      out.append(data_ + b, p - b);
    }
  }
  *this = std::move(out);
  return (CUINT4)count;
}

CUINT4 ByteBuffer::replace(cwstring& from, cwstring& to) {
  if (from == to) return 0;
  ByteBuffer f((const unsigned char*)from.c_str(), from.length());
  ByteBuffer t((const unsigned char*)to.c_str(), to.length());
  return replace(f, t);
}

void ByteBuffer::reverse() {
  // i + 1 < j stops when the two indices meet, so the middle byte of an odd length stays in place.
  for (CUINT4 i = 0, j = size_; i + 1 < j; ++i, --j) std::swap(data_[i], data_[j - 1]);
}

cwstring ByteBuffer::toBase64() const {
  // Every started group of three bytes gives four characters, so one byte gives 4 characters
  // ending in "==" and four bytes give 8.
  uint64_t n = ((uint64_t)size_ + 2) / 3 * 4;
  if (n >= 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  char* text = (char*)malloc(n + 1);
  if (text == nullptr) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  size_t o = 0;
  for (CUINT4 i = 0; i < size_; i += 3) {
    CUINT4 rest = size_ - i;
    CUINT4 v = (CUINT4)data_[i] << 16;
    if (rest > 1) v |= (CUINT4)data_[i + 1] << 8;
    if (rest > 2) v |= data_[i + 2];
    text[o++] = base64Alphabet[(v >> 18) & 63];
    text[o++] = base64Alphabet[(v >> 12) & 63];
    text[o++] = rest > 1 ? base64Alphabet[(v >> 6) & 63] : '=';
    text[o++] = rest > 2 ? base64Alphabet[v & 63] : '=';
  }
  text[o] = 0;
  cwstring result;
  try {
    result.assign(text, (CUINT4)o);
  } catch (...) {
    free(text);
    throw;
  }
  free(text);
  return result;
}

// A count of significant characters that is not a multiple of four leaves the buffer unchanged.
// Characters that are not base64 and not '=' are skipped wherever they appear.
void ByteBuffer::fromBase64(cwstring& text) {
  const char* narrow = text.c_str();
  const CUINT4 len = text.length();
  CUINT4 count = 0;
  for (CUINT4 i = 0; i < len; ++i) {
    if (base64Value((unsigned char)narrow[i]) >= 0) ++count;
  }
  if (count % 4 != 0) return;
  if (count == 0) {
    clear();
    return;
  }
  ByteBuffer out;
  out.reserve(count / 4 * 3);
  CUINT4 group[4];
  char last[4] = {0, 0, 0, 0};
  CUINT4 g = 0;
  for (CUINT4 i = 0; i < len; ++i) {
    unsigned char c = (unsigned char)narrow[i];
    int v = base64Value(c);
    if (v < 0) continue;
    last[g] = (char)c;
    group[g++] = (CUINT4)v;
    if (g == 4) {
      CUINT4 bits = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
      unsigned char* p = out.extend(3);
      p[0] = (unsigned char)(bits >> 16);
      p[1] = (unsigned char)(bits >> 8);
      p[2] = (unsigned char)bits;
      g = 0;
    }
  }
  // '=' is decoded as 0, so padding leaves zero bytes that are cut here. "QQ==" decodes to 0x41
  // 0x00 0x00 and drops 2, leaving 0x41.
  CUINT4 drop = last[2] == '=' ? 2 : (last[3] == '=' ? 1 : 0);
  out.size_ -= drop;
  *this = std::move(out);
}

cwstring ByteBuffer::toHexString(CBOOL lowerCase, const char* separator, CBOOL withLength) const {
  const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  if (separator == nullptr) separator = "";
  cwstring result;
  if (withLength) result.format("%u: ", size_);
  const size_t sepLen = strlen(separator);
  // Two digits per byte plus a separator between neighbours; three bytes with ":" need 6 + 2 = 8
  // characters, as in "AB:CD:EF". The "%u: " length prefix is formatted into result before the
  // digits are appended.
  uint64_t n = (uint64_t)size_ * 2 + (size_ != 0 ? (uint64_t)(size_ - 1) * sepLen : 0);
  if (n >= 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  char* text = (char*)malloc(n + 1);
  if (text == nullptr) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  size_t o = 0;
  for (CUINT4 i = 0; i < size_; ++i) {
    if (i != 0) {
      memcpy(text + o, separator, sepLen);
      o += sepLen;
    }
    text[o++] = digits[data_[i] >> 4];
    text[o++] = digits[data_[i] & 15];
  }
  text[o] = 0;
  try {
    result.append(text, (CUINT4)o);
  } catch (...) {
    free(text);
    throw;
  }
  free(text);
  return result;
}

void ByteBuffer::toFile(cwstring& path) const {
  const char* name = path.c_str();
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; an existing
  // file is truncated.
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) VELK_THROW(errno, "File open error for file '%s'", name);
  CUINT4 done = 0;
  while (done < size_) {
    // Writes that were interrupted are retried, a short write continues from where it stopped, and
    // a write of zero bytes counts as an EIO error.
    ssize_t w = write(fd, data_ + done, size_ - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : EIO;
      close(fd);
      VELK_THROW(e, "File write error for file '%s'", name);
    }
    done += (CUINT4)w;
  }
  // An error reported by close is thrown too, since it can mean written data did not reach the
  // file.
  if (close(fd) != 0) VELK_THROW(errno, "File write error for file '%s'", name);
}

ByteBuffer ByteBuffer::fromFile(cwstring& path) {
  const char* name = path.c_str();
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) VELK_THROW(errno, "File open error for file '%s'", name);
  // The size is taken once from the end offset, and the file is read back from its start into a
  // block reserved for exactly that size.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
    int e = errno;
    close(fd);
    VELK_THROW(e, "File size error for file '%s'", name);
  }
  if ((uint64_t)end > 0xFFFFFFFFu) {
    close(fd);
    VELK_THROW(ERR_NO_STORAGE, "%s", "");
  }
  ByteBuffer result;
  try {
    result.reserve((CUINT4)end);
  } catch (...) {
    close(fd);
    throw;
  }
  // The bytes actually read: a file that shrank meanwhile gives fewer.
  while (result.size_ < (CUINT4)end) {
    ssize_t r = read(fd, result.data_ + result.size_, (CUINT4)end - result.size_);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      close(fd);
      VELK_THROW(e, "File read error for file '%s'", name);
    }
    if (r == 0) break;
    result.size_ += (CUINT4)r;
  }
  close(fd);
  return result;
}

void ByteBuffer::hexDump(CUINT4 length, const unsigned char* bytes) {
  if (bytes == nullptr) length = 0;
  CUINT4 sum = 0;
  // This value is the sum of each byte shifted left by five bits, wrapping at 32 bits.
  for (CUINT4 i = 0; i < length; ++i) sum += (CUINT4)bytes[i] << 5;
  printf("hexDump (%d/0x%X), crc32: %08X:\n", (int)length, length, sum);
  static const char hex[] = "0123456789abcdef";
  // offset (up to 8 digits) + 2 blanks + 16 * 3 + 1 blank + 16 characters + newline + zero
  char line[8 + 2 + 48 + 1 + 16 + 2];
  for (CUINT4 off = 0; off < length; off += 16) {
    CUINT4 n = length - off < 16 ? length - off : 16;
    // At least four hex digits for the offset, followed by two blanks; a ':' instead of a blank
    // after the eighth byte splits each row into two halves.
    int o = snprintf(line, sizeof line, "%4.4X  ", off);
    for (CUINT4 i = 0; i < 16; ++i) {
      if (i < n) {
        line[o++] = hex[bytes[off + i] >> 4];
        line[o++] = hex[bytes[off + i] & 15];
        line[o++] = i == 7 ? ':' : ' ';
      } else {
        line[o++] = ' ';
        line[o++] = ' ';
        line[o++] = ' ';
      }
    }
    line[o++] = ' ';
    for (CUINT4 i = 0; i < n; ++i) {
      unsigned char c = bytes[off + i];
      line[o++] = (c >= 32 && c <= 126) ? (char)c : '.';
    }
    line[o++] = '\n';
    line[o] = 0;
    fputs(line, stdout);
  }
}

}  // namespace Velk
