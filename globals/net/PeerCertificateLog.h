// What the serving threads of the agent and the proxy write about a peer's certificate.
#pragma once

#include <string>

#include "Velk/Types.h"

class SyncLog;
namespace Velk {
namespace Net {
class SSLSocket;
}
}  // namespace Velk

// With the trace log's logCertInfo switch on: the peer certificate's issuer, subject, extended key
// usage and validity, and the peer's reverse name, at level 4 with the socket's descriptor as module
// text. A peer whose address has no name is shown as "unknown": a logging switch must not decide
// who is served. Does nothing while the switch is off.
void logPeerCertificate(SyncLog* log, CUINT4 category, Velk::Net::SSLSocket* tls);

// The subject of the peer's certificate as one line of text ("" when the handshake gave none).
std::string peerCertificateSubject(Velk::Net::SSLSocket* tls);
