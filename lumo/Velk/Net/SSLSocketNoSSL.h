// The TLS socket interface over a plain TCP connection: the bytes travel in the clear through an
// embedded SocketNative, and every TLS operation does nothing.
//
// It authenticates nothing: verifyPeerCertificate accepts every peer and the certificate texts stay
// as the caller left them. It must never stand where a peer has to be authenticated; no daemon
// creates it. Deleting it does not close the descriptor (see SocketNative).
#pragma once

#include <vector>

#include "Velk/Net/SSLSocket.h"
#include "Velk/Net/SocketNative.h"

namespace Velk {
namespace Net {

class SSLSocketNoSSL : public SSLSocket {
 public:
  SSLSocketNoSSL();
  ~SSLSocketNoSSL() override;

  // The embedded socket's connect; host, port, time-out and peer address are then this socket's too.
  void connect(Velk::cwstring& host, CUINT4 port, CUINT4 timeoutMs) override;
  void close() override;
  void setSocket(int descriptor) override;
  int getSocket() override;
  int read(Velk::ByteBuffer& buffer, int max, CUINT4 timeoutMs) override;
  int readBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  int write(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  int writeBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  void bind(CUINT4 port) override;
  // Throws "Not implemented!".
  void bind(Velk::cwstring& host, CUINT4 port) override;
  // A new SSLSocketNoSSL on the accepted descriptor, with the peer's address and port.
  Socket* accept(CBOOL* terminate, CUINT4 intervalMs) override;

  void setVerifyContext(Velk::cwstring& certFile, Velk::cwstring& keyFile, Velk::cwstring& caFile,
                        Velk::cwstring& caPath) override;
  void setRequiredOIDs(std::vector<Velk::cwstring>& oids) override;
  void verifyPeerCertificate(CUINT4 flags) override;
  void getCertificateInfo(Velk::cwstring& issuer, Velk::cwstring& subject, Velk::cwstring& validFrom,
                          Velk::cwstring& validUntil, Velk::cwstring& extKeyUsage) override;
  void getPeerCertificateInfo(Velk::cwstring& issuer, Velk::cwstring& subject, Velk::cwstring& validFrom,
                              Velk::cwstring& validUntil, Velk::cwstring& extKeyUsage) override;
  void dumpPeerCertificate() override;
  void postAccept(CUINT4 timeoutMs) override;

 private:
  SocketNative native;
};

}  // namespace Net
}  // namespace Velk
