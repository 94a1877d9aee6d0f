/*
 * Implements the TLS socket interface by handing every stream call to the embedded SocketNative,
 * while the certificate and handshake calls have empty bodies. connect and bind copy what native
 * used or reports into the host, port, time-out and peer address fields that Socket declares.
 * accept wraps each descriptor that native accepts into a fresh SSLSocketNoSSL and gives it the
 * peer's address and port.
 */
#include "Velk/Net/SSLSocketNoSSL.h"

#include <memory>
#include <new>

#include "Velk/Exception.h"

namespace Velk {
namespace Net {

// Port and time-out stay zero until connect or bind sets them.
SSLSocketNoSSL::SSLSocketNoSSL() : native() {
  port = 0;
  timeoutMs = 0;
}

SSLSocketNoSSL::~SSLSocketNoSSL() {}

// native connects first, so if it throws, the host, port, time-out and peer address keep their
// earlier values.
void SSLSocketNoSSL::connect(Velk::cwstring& toHost, CUINT4 toPort, CUINT4 budgetMs) {
  native.connect(toHost, toPort, budgetMs);
  host = toHost;
  port = toPort;
  timeoutMs = budgetMs;
  peerAddress = native.getPeerSockAddr();
}

void SSLSocketNoSSL::close() { native.close(); }

void SSLSocketNoSSL::setSocket(int descriptor) { native.setSocket(descriptor); }

int SSLSocketNoSSL::getSocket() { return native.getSocket(); }

int SSLSocketNoSSL::read(Velk::ByteBuffer& buffer, int max, CUINT4 budgetMs) {
  return native.read(buffer, max, budgetMs);
}

int SSLSocketNoSSL::readBytes(Velk::ByteBuffer& buffer, int len, CUINT4 budgetMs) {
  return native.readBytes(buffer, len, budgetMs);
}

int SSLSocketNoSSL::write(Velk::ByteBuffer& buffer, int len, CUINT4 budgetMs) {
  return native.write(buffer, len, budgetMs);
}

int SSLSocketNoSSL::writeBytes(Velk::ByteBuffer& buffer, int len, CUINT4 budgetMs) {
  return native.writeBytes(buffer, len, budgetMs);
}

void SSLSocketNoSSL::bind(CUINT4 onPort) {
  // port holds the requested value while native binds, then takes the port native reports.
  port = onPort;
  native.bind(onPort);
  port = native.getPort();
}

void SSLSocketNoSSL::bind(Velk::cwstring&, CUINT4) { VELK_THROW(0, "%s", "Not implemented!"); }

Socket* SSLSocketNoSSL::accept(CBOOL* terminate, CUINT4 intervalMs) {
  // The temporary's destructor leaves the descriptor open: it lives on in the new socket.
  std::unique_ptr<Socket> accepted(native.accept(terminate, intervalMs));
  // If allocation fails, the accepted descriptor is closed before throwing, because the
  // temporary's destructor does not close it.
  SSLSocketNoSSL* s = new (std::nothrow) SSLSocketNoSSL();
  if (s == nullptr) {
    accepted->close();
    VELK_THROW(0, "%s", "Error creating Velk::Net::SSLSocketNoSSL() !");
  }
  // The address and port go into both this socket's fields and native's, so reading them from
  // either one gives the same values.
  s->setSocket(accepted->getSocket());
  s->peerAddress = accepted->getPeerSockAddr();
  s->native.setPeerAddress(accepted->getPeerSockAddr());
  s->port = accepted->getPort();
  s->native.setPort(accepted->getPort());
  return s;
}

void SSLSocketNoSSL::setVerifyContext(Velk::cwstring&, Velk::cwstring&, Velk::cwstring&, Velk::cwstring&) {}

void SSLSocketNoSSL::setRequiredOIDs(std::vector<Velk::cwstring>&) {}

void SSLSocketNoSSL::verifyPeerCertificate(CUINT4) {}

void SSLSocketNoSSL::getCertificateInfo(Velk::cwstring&, Velk::cwstring&, Velk::cwstring&, Velk::cwstring&,
                                        Velk::cwstring&) {}

void SSLSocketNoSSL::getPeerCertificateInfo(Velk::cwstring&, Velk::cwstring&, Velk::cwstring&,
                                            Velk::cwstring&, Velk::cwstring&) {}

void SSLSocketNoSSL::dumpPeerCertificate() {}

void SSLSocketNoSSL::postAccept(CUINT4) {}

}  // namespace Net
}  // namespace Velk
