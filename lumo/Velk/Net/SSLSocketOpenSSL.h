// The TLS socket on OpenSSL: the one socket class the daemons use for every connection.
//
// A client socket connects through a connect BIO, a listening socket accepts through an accept BIO
// and hands out accepted sockets whose server handshake (postAccept) runs in the thread that serves
// them. Every descriptor is non-blocking and close-on-exec; every wait is a poll on the one
// descriptor within the operation's budget, so a silent peer costs no CPU. Sockets are IPv4 only.
//
// Ownership: while `ssl` exists it owns `bio`; the socket owns `ctx` only when setVerifyContext
// made it (accepted sockets share their listener's context, which OpenSSL reference-counts).
// close() and the destructor release whatever is still held, each thing exactly once.
#pragma once

#include <openssl/ssl.h>

#include <vector>

#include "Velk/Net/SSLSocket.h"

namespace Velk {
namespace Net {

class SSLSocketOpenSSL : public SSLSocket {
 public:
  explicit SSLSocketOpenSSL(CUINT4 modeFlags);
  ~SSLSocketOpenSSL() override;

  void connect(Velk::cwstring& host, CUINT4 port, CUINT4 timeoutMs) override;
  // Frees the connection (and the context when this socket made it) without a close-notify alert.
  void close() override;
  void setSocket(int descriptor) override;
  int getSocket() override;
  int read(Velk::ByteBuffer& buffer, int max, CUINT4 timeoutMs) override;
  int readBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  int write(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  // Refused ("Write error socket closed by peer, rc2: %d") when the peer has closed the connection
  // or when bytes it sent are still unread: the protocol is strictly one request, one answer.
  int writeBytes(Velk::ByteBuffer& buffer, int len, CUINT4 timeoutMs) override;
  // Listens on all IPv4 addresses (SO_REUSEADDR). Port 0 takes a free port; getPort() tells which.
  void bind(CUINT4 port) override;
  void bind(Velk::cwstring& host, CUINT4 port) override;
  // Returns an SSLSocketOpenSSL whose handshake has not started. When *terminate is 1 after a wait
  // it frees the listening endpoint and its context and throws "Terminated on request!".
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

  // Lowest TLS version of the context that setVerifyContext makes: "1.0", "1.1", "1.2" or "1.3";
  // empty means "1.2". "1.0" and "1.1" also set security level 0 on that context only, so that
  // legacy peers (SHA-1 signatures, small keys) can connect. Anything else throws.
  void setTlsMinVersion(const char* version);

  // The extended-key-usage purposes of cert in its order: the TLS server and client purposes as
  // oidServerAuth and oidClientAuth, other purposes OpenSSL knows by name by that name, the rest as
  // dotted identifiers. Empty when cert has no (decodable) extended-key-usage extension.
  void getExtendedKeyUsage(X509* cert, std::vector<Velk::cwstring>& out);

  // The oldest entry of the calling thread's OpenSSL error queue as text (empty when none).
  static Velk::cwstring lastErrorText();

  // The checks of verifyPeerCertificate on the certificate texts, usable without a connection.
  // Subject rule: subject begins with "CN = ", the common name runs to the first ",", is not empty
  // and equals fqdn ignoring case.
  static void checkSubjectName(const Velk::cwstring& subject, const Velk::cwstring& fqdn);
  // Every required purpose must be one of the items of extKeyUsage (split at ", ").
  static void checkRequiredOIDs(const Velk::cwstring& extKeyUsage,
                                const std::vector<Velk::cwstring>& required);

 private:
  void certificateTexts(X509* cert, Velk::cwstring& issuer, Velk::cwstring& subject,
                        Velk::cwstring& validFrom, Velk::cwstring& validUntil, Velk::cwstring& extKeyUsage);
  // Frees ssl (with the BIO it owns) or a lone BIO.
  void releaseConnection();
  void releaseContext();

  BIO* bio;
  SSL* ssl;
  SSL_CTX* ctx;
  CBOOL ownsContext;
  Velk::cwstring certFile;
  Velk::cwstring keyFile;
  Velk::cwstring caFile;
  Velk::cwstring caPath;
  std::vector<Velk::cwstring> requiredOIDs;
  Velk::cwstring peerIssuer;
  Velk::cwstring peerSubject;
  Velk::cwstring peerValidFrom;
  Velk::cwstring peerValidUntil;
  Velk::cwstring peerExtKeyUsage;
  int minVersion;     // OpenSSL protocol version number
  CBOOL legacyLevel;  // security level 0 for TLS 1.0 and 1.1 peers
};

}  // namespace Net
}  // namespace Velk
