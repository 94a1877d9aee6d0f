/*
 * Implements the plain IPv4 TCP socket on non-blocking descriptors. Every operation first waits on
 * the descriptor through waitForDescriptor with a TTLTimer, then makes one system call; a result
 * of 0 from the wait means the time ran out and below 0 means the wait failed. readBytes and
 * writeBytes repeat read and sendOnce in passes of at most PASS_SIZE bytes under one shared timer,
 * and readBytes clears clearOnRead so that read appends to the buffer instead of emptying it.
 * Failures other than a time-out close the descriptor before throwing.
 */
#include "Velk/Net/SocketNative.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "Velk/Exception.h"
#include "Velk/Net/DescriptorWait.h"
#include "Velk/Time/TTLTimer.h"

namespace Velk {
namespace Net {

namespace {

// Both codes are tested because they may have distinct values on some systems.
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

// A descriptor of -1 means no connection; close() relies on it to do nothing twice.
SocketNative::SocketNative() : descriptor(-1), clearOnRead(1) {
  port = 0;
  timeoutMs = 0;
}

SocketNative::~SocketNative() {}

void SocketNative::connect(Velk::cwstring& toHost, CUINT4 toPort, CUINT4 budgetMs) {
  // The timer starts before the name lookup, so time spent resolving is taken from the wait for
  // the connection.
  Velk::Time::TTLTimer timer(budgetMs);
  host = toHost;
  port = toPort;
  timeoutMs = budgetMs;
  // Releases a descriptor left from an earlier connect or bind, so reconnecting does not leak it.
  close();

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) VELK_THROW(0, "Socket creation error %d!", lastError());
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    int e = lastError();
    ::close(fd);
    VELK_THROW(0, "setsockopt() error %d!", e);
  }

  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)toPort);
  const char* name = host.c_str();
  if (inet_aton(name, &address.sin_addr) == 0) {
    // getaddrinfo is re-entrant, unlike gethostbyname: several threads may connect at once.
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      ::close(fd);
      // With EAI_SYSTEM the real cause is in errno; any other result is the getaddrinfo code
      // itself.
      VELK_THROW(0, "gethostbyname() error %d!", rc == EAI_SYSTEM ? lastError() : rc);
    }
    // The AF_INET hint means the first result holds a sockaddr_in.
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }

  // A non-blocking connect normally reports EINPROGRESS; only other errors fail here at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    int e = lastError();
    ::close(fd);
    VELK_THROW(0, "connect() (select) failed with error: %d", e);
  }
  int r = waitForDescriptor(fd, POLLOUT, timer, nullptr);
  if (r == 0) {
    ::close(fd);
    VELK_THROW(0, "%s", "connect() (select) timed out");
  }
  // A refused connection makes the descriptor writable too: only SO_ERROR tells it from a made one.
  int e = r < 0 ? lastError() : 0;
  // When the wait failed, e already holds errno from poll; when it succeeded, SO_ERROR gives the
  // outcome of the connection attempt.
  if (r > 0) {
    socklen_t len = sizeof e;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = lastError();
  }
  if (e != 0) {
    ::close(fd);
    VELK_THROW(0, "connect() (select) failed with error: %d", e);
  }
  // The descriptor is stored only after success, so a failed connect leaves getSocket() at -1.
  descriptor = fd;
  peerAddress = address;
}

void SocketNative::close() {
  if (descriptor < 0) return;
  ::close(descriptor);
  descriptor = -1;
}

void SocketNative::setSocket(int fd) { descriptor = fd; }

int SocketNative::getSocket() { return descriptor; }

int SocketNative::read(Velk::ByteBuffer& buffer, int max, CUINT4 budgetMs) {
  if (clearOnRead) buffer.clear();
  // Reset at once, so only the single call that readBytes just prepared appends to the buffer.
  clearOnRead = 1;
  if (max <= 0) VELK_THROW(ERR_RANGE, "read() of %d bytes asked", max);
  Velk::Time::TTLTimer timer(budgetMs);
  int r = waitForDescriptor(descriptor, POLLIN, timer, nullptr);
  // A plain time-out keeps the connection open, unlike the failures below.
  if (r == 0) return 0;
  if (r < 0) {
    int e = lastError();
    close();
    VELK_THROW(0, "read() (select) failed with error: %d", e);
  }
  // The nothrow allocation turns a failed allocation into a Velk exception.
  std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[max]);
  if (!scratch) VELK_THROW(0, "%s", "read() buffer allocation failed");
  ssize_t n;
  do {
    n = ::recv(descriptor, scratch.get(), (size_t)max, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    buffer.append(scratch.get(), (CUINT4)n);
    return (int)n;
  }
  // recv returns 0 only when the peer shut the connection down in order.
  if (n == 0) {
    close();
    VELK_THROW(0, "%s", "recv() connection has been closed");
  }
  if (wouldBlock(errno)) return 0;  // readiness that vanished before the receive
  int e = lastError();
  close();
  VELK_THROW(0, "recv() failed with error: %d", e);
}

int SocketNative::readBytes(Velk::ByteBuffer& buffer, int len, CUINT4 budgetMs) {
  buffer.clear();
  if (len == 0) return 0;
  if (len < 0) VELK_THROW(ERR_RANGE, "readBytes() of %d bytes asked", len);
  Velk::Time::TTLTimer timer(budgetMs);
  do {
    // For len 150000: the first pass asks for 65536, the second for 65536, the third for the
    // missing 18928.
    CUINT4 missing = (CUINT4)len - buffer.size();
    int n = missing > (CUINT4)PASS_SIZE ? PASS_SIZE : (int)missing;
    clearOnRead = 0;
    // The qualified call skips virtual dispatch, so a derived read override is never reached from
    // here.
    SocketNative::read(buffer, n, timer.remaining());
  } while (buffer.size() < (CUINT4)len && !timer.isExpired());
  if (buffer.size() == (CUINT4)len) return len;
  // The bytes received so far stay in the buffer when this throws.
  VELK_THROW_SYS(ERR_SOCKET_TIMEOUT, ERR_SOCKET_TIMEOUT, "%s", "readBytes() timeout");
}

int SocketNative::sendOnce(const unsigned char* data, int n, CUINT4 budgetMs) {
  Velk::Time::TTLTimer timer(budgetMs);
  int r = waitForDescriptor(descriptor, POLLOUT, timer, nullptr);
  if (r == 0) return 0;
  if (r < 0) {
    int e = lastError();
    close();
    VELK_THROW(0, "write() (select) failed with error: %d", e);
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL: a peer that reset the connection gives EPIPE here instead of ending the process.
    sent = ::send(descriptor, data, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  // A partial send is returned as it is; writeBytes adds it to its count and sends the rest.
  if (sent >= 0) return (int)sent;
  if (wouldBlock(errno)) return 0;
  int e = lastError();
  close();
  VELK_THROW(0, "send() failed with error: %d", e);
}

int SocketNative::write(Velk::ByteBuffer& buffer, int len, CUINT4 budgetMs) {
  // Checked first, so the send never reads past the end of the buffer.
  if (len < 0 || (CUINT4)len > buffer.size())
    VELK_THROW(ERR_RANGE, "write() of %d bytes asked, the buffer holds %u", len, buffer.size());
  return sendOnce(buffer.data(), len, budgetMs);
}

int SocketNative::writeBytes(Velk::ByteBuffer& buffer, int len, CUINT4 budgetMs) {
  if (len < 0 || (CUINT4)len > buffer.size())
    VELK_THROW(ERR_RANGE, "writeBytes() of %d bytes asked, the buffer holds %u", len, buffer.size());
  if (len == 0) return 0;
  Velk::Time::TTLTimer timer(budgetMs);
  int sent = 0;
  do {
    int n = len - sent > PASS_SIZE ? PASS_SIZE : len - sent;
    // sendOnce returns 0 on a time-out, which leaves sent unchanged until the timer expires.
    sent += sendOnce(buffer.data() + sent, n, timer.remaining());
  } while (sent < len && !timer.isExpired());
  if (sent == len) return len;
  VELK_THROW_SYS(ERR_SOCKET_TIMEOUT, ERR_SOCKET_TIMEOUT, "%s", "writeBytes() timeout");
}

void SocketNative::bind(CUINT4 onPort) {
  port = onPort;
  close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) VELK_THROW(0, "Listener socket creation error %d!", lastError());
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons((uint16_t)onPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int e = lastError();
    ::close(fd);
    VELK_THROW(0, "Binding problem (Port = %d, Error Code = %d)", (int)onPort, e);
  }
  if (::listen(fd, LISTEN_BACKLOG) != 0) {
    int e = lastError();
    ::close(fd);
    VELK_THROW(0, "Listen problem (Port = %d, Error Code = %d)", (int)onPort, e);
  }
  socklen_t len = sizeof address;
  // Reads back the port the kernel assigned when onPort was 0; if getsockname fails, port keeps
  // the requested value.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0) port = ntohs(address.sin_port);
  descriptor = fd;
}

// Both arguments are ignored.
void SocketNative::bind(Velk::cwstring&, CUINT4) { VELK_THROW(0, "%s", "Not implemented!"); }

Socket* SocketNative::accept(CBOOL* terminate, CUINT4 intervalMs) {
  for (;;) {
    // A fresh timer each round makes intervalMs a bound on one wait, not on the whole accept.
    Velk::Time::TTLTimer interval(intervalMs);
    int r = waitForDescriptor(descriptor, POLLIN, interval, nullptr);
    // errno is saved before the flag check and close() can change it.
    int waitError = lastError();
    // The flag is written by the thread that stops the listener.
    if (terminate != nullptr && __atomic_load_n(terminate, __ATOMIC_ACQUIRE) == 1) {
      close();
      VELK_THROW(0, "%s", "Terminated on request!");
    }
    if (r < 0) VELK_THROW(0, "Error in select, rc: %d!", waitError);
    // An empty interval only returns to the flag check.
    if (r == 0) continue;
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t len = sizeof peer;
    // accept4 gives the new descriptor close-on-exec and non-blocking in the same call.
    int fd = ::accept4(descriptor, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A connection that was reset while it waited in the backlog is gone, not a failure.
      if (wouldBlock(errno) || errno == ECONNABORTED || errno == EINTR) continue;
      VELK_THROW(0, "Error in accept, rc: %d!", lastError());
    }
    SocketNative* accepted = new (std::nothrow) SocketNative();
    if (accepted == nullptr) {
      ::close(fd);
      VELK_THROW(0, "%s", "Error creating Velk::Net::SocketNative() !");
    }
    accepted->setSocket(fd);
    accepted->setPeerAddress(peer);
    // The accepted socket's port is the peer's port, converted to host byte order.
    accepted->setPort(ntohs(peer.sin_port));
    return accepted;
  }
}

}  // namespace Net
}  // namespace Velk
