/*
 * Implements the memory socket's readBytes and writeBytes, which record each call and pass time
 * before acting on the buffers; connect, bind, accept and the plain read and write throw.
 */
#include "tests/support/net/MemorySocket.h"

#include "Velk/Exception.h"
#include "Velk/Time/Clock.h"

namespace VelkTest {

MemorySocket::MemorySocket() {}

void MemorySocket::passTime(CUINT4 timeoutMs) {
  timeouts.push_back(timeoutMs);
  if (msPerCall > 0) Velk::Time::advanceMonotonicMs(msPerCall);
}

void MemorySocket::connect(Velk::cwstring&, CUINT4, CUINT4) { VELK_THROW(0, "Not implemented!"); }

int MemorySocket::read(Velk::ByteBuffer&, int, CUINT4) { VELK_THROW(0, "Not implemented!"); }

int MemorySocket::readBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) {
  // Logged before the length is checked, so a rejected call still shows in readRequests and
  // timeouts.
  readRequests.push_back(len);
  passTime(timeoutMs);
  if (len < 0) VELK_THROW(0, "readBytes: negative length %d", len);
  // Example: 10 bytes fed, stallAfter 6, readPos 4 and len 5 give end 6 and available 2, so the
  // call returns 2. The next call finds 0 available and throws the time-out, while len 0 returns 0
  // without throwing.
  CUINT4 end = input.size() < stallAfter ? input.size() : stallAfter;
  CUINT4 available = end > readPos ? end - readPos : 0;
  CUINT4 n = static_cast<CUINT4>(len) < available ? static_cast<CUINT4>(len) : available;
  if (n == 0 && len > 0) VELK_THROW_SYS(Velk::ERR_SOCKET_TIMEOUT, Velk::ERR_SOCKET_TIMEOUT, "Read timeout");
  buffer.assign(input.data() + readPos, n);
  readPos += n;
  return static_cast<int>(n);
}

int MemorySocket::write(Velk::ByteBuffer&, int, CUINT4) { VELK_THROW(0, "Not implemented!"); }

int MemorySocket::writeBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) {
  writeRequests.push_back(len);
  passTime(timeoutMs);
  if (writeTimesOut) VELK_THROW_SYS(Velk::ERR_SOCKET_TIMEOUT, Velk::ERR_SOCKET_TIMEOUT, "Write timeout");
  if (len < 0 || static_cast<CUINT4>(len) > buffer.size()) VELK_THROW(0, "writeBytes: bad length %d", len);
  // With writeLimit 3 and len 10, the first 3 bytes are appended and 3 is returned.
  int n = (writeLimit >= 0 && writeLimit < len) ? writeLimit : len;
  written.append(buffer.data(), static_cast<CUINT4>(n));
  return n;
}

void MemorySocket::bind(CUINT4) { VELK_THROW(0, "Not implemented!"); }

void MemorySocket::bind(Velk::cwstring&, CUINT4) { VELK_THROW(0, "Not implemented!"); }

Velk::Net::Socket* MemorySocket::accept(CBOOL*, CUINT4) { VELK_THROW(0, "Not implemented!"); }

}  // namespace VelkTest
