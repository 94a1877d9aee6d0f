#include "Velk/Net/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Velk/Exception.h"

namespace Velk {
namespace Net {

Socket::Socket() : host(), port(0), timeoutMs(0) { std::memset(&peerAddress, 0, sizeof peerAddress); }

Socket::~Socket() {}

cwstring Socket::getPeerFQDN() {
  sockaddr_in address = peerAddress;
  address.sin_family = AF_INET;
  char name[NI_MAXHOST];
  // getnameinfo is re-entrant, unlike gethostbyaddr; with NI_NAMEREQD it fails instead of handing
  // back the dotted address, so a peer without a reverse entry never passes for a host name.
  errno = 0;
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    VELK_THROW_SYS(lastError(), 1, "gethostbyaddr failed");
  }
  return cwstring(name);
}

cwstring Socket::getPeerAddressPort() {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&peerAddress.sin_addr.s_addr);
  cwstring text;
  text.format("%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], (unsigned)ntohs(peerAddress.sin_port));
  return text;
}

cwstring Socket::getPeerAddress() {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&peerAddress.sin_addr.s_addr);
  cwstring text;
  text.format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

cwstring Socket::getSocketString() {
  cwstring text;
  text.format("%d", getSocket());
  return text;
}

int Socket::lastError() { return errno > 0 ? errno : 0; }

}  // namespace Net
}  // namespace Velk
