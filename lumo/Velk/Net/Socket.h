// The abstract stream socket: every connection of the system is used through it.
//
// Two families implement it: the TLS sockets (SSLSocket, SSLSocketOpenSSL), which the daemons use
// for every connection, and the plain TCP sockets. All time-outs and intervals are in
// milliseconds. Every operation reports failure by throwing Velk::Exception; a time-out is code
// 0x30001 with system error 0x30001 (Exception::isTimeout), which is what callers test for.
//
// A socket belongs to one thread at a time. The caller that created a socket, or received it from
// accept, owns it and deletes it; deleting through Socket* destroys the whole concrete object.
#pragma once

#include <netinet/in.h>

#include "Velk/ByteBuffer.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace Net {

class Socket {
 public:
  Socket();

  // Establishes the connection (for TLS: including the handshake) within timeoutMs and sets host,
  // port, timeoutMs and the peer address; any failure throws.
  virtual void connect(Velk::cwstring& host, CUINT4 port, CUINT4 timeoutMs) = 0;
  // Ends the connection and releases its descriptor; afterwards the object is only deleted.
  virtual void close() = 0;
  // Adopts a native descriptor (the TLS socket ignores it).
  virtual void setSocket(int descriptor) = 0;
  // The native descriptor of the connection or of the listening endpoint.
  virtual int getSocket() = 0;
  // One receive of at most max bytes.
  virtual int read(Velk::ByteBuffer& buffer, int max, CUINT4 timeoutMs) = 0;
  // Replaces the buffer's contents with the bytes received, at most len, and returns their number.
  // May return fewer than len (time ran out or the peer closed after some bytes), so callers
  // compare the result with len; nothing received within the time is a time-out (0x30001).
  virtual int readBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) = 0;
  // One send.
  virtual int write(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) = 0;
  // Sends the first len bytes of the buffer and returns len; anything else throws.
  virtual int writeBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) = 0;
  // Listens on the port on all local IPv4 addresses.
  virtual void bind(CUINT4 port) = 0;
  // Listens on the port on the local address host; an empty host means all addresses.
  virtual void bind(Velk::cwstring& host, CUINT4 port) = 0;
  // Blocks until a connection arrives and returns a new socket for it, owned by the caller. Waits
  // at most intervalMs at a time; after every wait it throws "Terminated on request!" (code 0)
  // when *terminate is 1.
  virtual Socket* accept(CBOOL* terminate, CUINT4 intervalMs) = 0;
  virtual ~Socket();

  void setPort(CUINT4 value) { port = value; }
  CUINT4 getPort() const { return port; }
  // The remote end of a connected socket (family, port and address in network byte order).
  void setPeerAddress(const sockaddr_in& address) { peerAddress = address; }
  const sockaddr_in& getPeerSockAddr() const { return peerAddress; }

  // The official host name the resolver gives for the peer's IPv4 address. Safe to call from
  // several threads at once. Failure: code lastError(), system error 1, "gethostbyaddr failed".
  Velk::cwstring getPeerFQDN();
  // "a.b.c.d:port": the address bytes in network order, the port in host byte order.
  Velk::cwstring getPeerAddressPort();
  // "a.b.c.d".
  Velk::cwstring getPeerAddress();
  // The descriptor (getSocket) as decimal text.
  Velk::cwstring getSocketString();
  // errno when it is positive, else 0.
  static int lastError();

 protected:
  Velk::cwstring host;      // what connect was given; empty until then
  CUINT4 port;              // what connect or bind was given
  CUINT4 timeoutMs;         // what connect was given
  sockaddr_in peerAddress;  // filled by connect and by accept (for the socket it returns)
};

}  // namespace Net
}  // namespace Velk
