// A socket over memory for code that reads and writes through Velk::Net::Socket.
//
// The peer's bytes are queued with feed(); readBytes hands them out, up to `stallAfter` bytes in
// all (a peer that stops sending): a read that gets some bytes returns fewer than asked, one that
// gets none throws the socket time-out (0x30001/0x30001), as the TLS socket does. Writes are
// collected in `written`; `writeLimit` makes writeBytes move fewer bytes, `writeTimesOut` makes it
// throw the time-out. Every length asked for is recorded, and so is every time-out given;
// `msPerCall` moves the monotonic clock on by that much in every read and write (a slow peer).
#pragma once

#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/Net/Socket.h"

namespace VelkTest {

class MemorySocket : public Velk::Net::Socket {
 public:
  MemorySocket();

  void feed(const Velk::ByteBuffer& bytes) { input.append(bytes); }
  CUINT4 unread() const { return input.size() - readPos; }

  Velk::ByteBuffer input;
  CUINT4 readPos = 0;
  CUINT4 stallAfter = 0xFFFFFFFF;
  std::vector<int> readRequests;

  Velk::ByteBuffer written;
  int writeLimit = -1;  // -1: no limit
  bool writeTimesOut = false;
  std::vector<int> writeRequests;

  std::vector<CUINT4> timeouts;  // of every readBytes and writeBytes, in call order
  CUINT4 msPerCall = 0;

  void connect(Velk::cwstring& host, CUINT4 port, CUINT4 timeoutMs) override;
  void close() override {}
  void setSocket(int descriptor) override { descriptor_ = descriptor; }
  int getSocket() override { return descriptor_; }
  int read(Velk::ByteBuffer& buffer, int max, CUINT4 timeoutMs) override;
  int readBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  int write(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  int writeBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  void bind(CUINT4 port) override;
  void bind(Velk::cwstring& host, CUINT4 port) override;
  Velk::Net::Socket* accept(CBOOL* terminate, CUINT4 intervalMs) override;

 private:
  void passTime(CUINT4 timeoutMs);

  int descriptor_ = -1;
};

}  // namespace VelkTest
