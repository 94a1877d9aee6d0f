// A plain TCP stream socket over IPv4: the socket interface without encryption.
//
// No daemon uses it; every connection of the system goes through the TLS socket. Every wait is one
// poll on the socket's descriptor, and the passes of one readBytes or writeBytes share one time
// budget. Descriptors are close-on-exec and non-blocking; sends never raise SIGPIPE.
//
// Deleting the object does not close its descriptor: the owner calls close() first (a listening
// socket gives its descriptor up when accept sees the terminate flag). A failure of connect, read or
// write other than a plain time-out closes the descriptor; getSocket() then returns -1.
#pragma once

#include "Velk/Net/Socket.h"

namespace Velk {
namespace Net {

class SocketNative : public Socket {
 public:
  // Reads and writes go in passes of at most this many bytes.
  static constexpr int PASS_SIZE = 65536;
  // Pending connections a listening socket keeps.
  static constexpr int LISTEN_BACKLOG = 3;

  SocketNative();
  ~SocketNative() override;

  // A dotted IPv4 address is used as it stands, anything else is looked up (first IPv4 address).
  // Nagle's algorithm is off on the new connection. A refused or unreachable peer throws
  // "connect() (select) failed with error: %d"; no connection within timeoutMs throws
  // "connect() (select) timed out" (code 0).
  void connect(Velk::cwstring& host, CUINT4 port, CUINT4 timeoutMs) override;
  void close() override;
  void setSocket(int descriptor) override;
  int getSocket() override;
  // One wait of at most timeoutMs and at most one receive of up to max bytes, which are appended
  // to the buffer; the buffer is emptied first unless readBytes is collecting into it. Returns the
  // number received, 0 when nothing came in time. A peer that closed throws "recv() connection has
  // been closed". A max of 0 or less throws 0x10002.
  int read(Velk::ByteBuffer& buffer, int max, CUINT4 timeoutMs) override;
  // Exactly len bytes into the (emptied) buffer within timeoutMs, else "readBytes() timeout" with
  // code and system error 0x30001; len 0 returns 0 at once.
  int readBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  // One wait and at most one send of the first len bytes; returns the number sent, 0 when the
  // socket did not become writable in time. len beyond the buffer throws 0x10002.
  int write(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  // Exactly the first len bytes within timeoutMs, else "writeBytes() timeout" (0x30001, 0x30001).
  int writeBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  // Listens on all local IPv4 addresses with a backlog of 3. The address is not marked reusable. Port
  // 0 takes a free port; getPort() then tells which.
  void bind(CUINT4 port) override;
  // Throws "Not implemented!".
  void bind(Velk::cwstring& host, CUINT4 port) override;
  // A new SocketNative for the next connection, with the peer's address and port; its host stays
  // empty. When *terminate is 1 after a wait, closes the listening descriptor and throws
  // "Terminated on request!".
  Socket* accept(CBOOL* terminate, CUINT4 intervalMs) override;

 private:
  // One wait for writability and at most one send of n bytes at data.
  int sendOnce(const unsigned char* data, int n, CUINT4 timeoutMs);

  int descriptor;
  CBOOL clearOnRead;  // false only while readBytes collects passes into one buffer
};

}  // namespace Net
}  // namespace Velk
