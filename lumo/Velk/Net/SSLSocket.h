// The abstract TLS socket: the stream socket plus the certificate operations and the server
// handshake of an accepted connection.
//
// It also names the seven object identifiers that the system uses as certificate purposes. Who
// requires which (a peer with flag 2 must list every required one in its extended key usage):
//   agent logic thread, towards the proxy:   oidClientAuth, oidServerAuth, oidProxy
//   proxy client worker, towards clients:    oidClientAuth, oidClient
//   proxy domain thread, towards an agent:   oidServerAuth, oidAgent
// The listeners put oidClientAuth, oidServerAuth (proxy: oidClientAuth alone) on their listening
// socket; the serving threads replace that list before they verify.
#pragma once

#include <vector>

#include "Velk/Net/Socket.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace Net {

class SSLSocket : public Socket {
 public:
  // Mode bits: 0x100 or 0x200 verify no peer; otherwise 0x400 requires a peer certificate that
  // verifies against the CA certificates. Every socket of the system is made with MODE_DEFAULT.
  static constexpr CUINT4 MODE_VERIFY_NONE = 0x100;
  static constexpr CUINT4 MODE_VERIFY_NONE_ALT = 0x200;
  static constexpr CUINT4 MODE_VERIFY_PEER = 0x400;
  static constexpr CUINT4 MODE_DEFAULT = 0x404;
  // Flags of verifyPeerCertificate.
  static constexpr CUINT4 VERIFY_SUBJECT_NAME = 1;   // subject common name = peer host name, any case
  static constexpr CUINT4 VERIFY_REQUIRED_OIDS = 2;  // every required purpose is in the usage list

  SSLSocket();
  ~SSLSocket() override;

  // Creates the TLS context from PEM files; empty names are skipped.
  virtual void setVerifyContext(Velk::cwstring& certFile, Velk::cwstring& keyFile, Velk::cwstring& caFile,
                                Velk::cwstring& caPath);
  // The extended-key-usage purposes that verifyPeerCertificate(VERIFY_REQUIRED_OIDS) demands.
  virtual void setRequiredOIDs(std::vector<Velk::cwstring>& oids);
  // Returns when the chain verified and every check named in flags passed; else throws.
  virtual void verifyPeerCertificate(CUINT4 flags) = 0;
  // Issuer, subject, valid from, valid until and extended key usage of the own certificate.
  virtual void getCertificateInfo(Velk::cwstring& issuer, Velk::cwstring& subject, Velk::cwstring& validFrom,
                                  Velk::cwstring& validUntil, Velk::cwstring& extKeyUsage) = 0;
  // The same texts for the peer's certificate; computed once per connection.
  virtual void getPeerCertificateInfo(Velk::cwstring& issuer, Velk::cwstring& subject,
                                      Velk::cwstring& validFrom, Velk::cwstring& validUntil,
                                      Velk::cwstring& extKeyUsage) = 0;
  // Prints the peer certificate to standard output (a debugging aid).
  virtual void dumpPeerCertificate();
  // The server handshake of an accepted connection, within timeoutMs.
  virtual void postAccept(CUINT4 timeoutMs) = 0;

 protected:
  CUINT4 modeFlags;

 public:
  const Velk::cwstring oidAny;
  const Velk::cwstring oidServerAuth;
  const Velk::cwstring oidClientAuth;
  const Velk::cwstring oidAgent;
  const Velk::cwstring oidProxy;
  const Velk::cwstring oidClient;
  const Velk::cwstring oidReserved;
};

}  // namespace Net
}  // namespace Velk
