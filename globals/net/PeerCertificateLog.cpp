/*
 * Writes a TLS peer's certificate details to the trace log and returns its subject text. Both read
 * the certificate through getPeerCertificateInfo, and the log lines are written only while the
 * logCertInfo switch is on.
 */
#include "globals/net/PeerCertificateLog.h"

#include "Velk/Exception.h"
#include "Velk/Net/SSLSocket.h"
#include "Velk/cwstring.h"
#include "globals/SyncLog.h"

using Velk::cwstring;

namespace {
// Appended through %s rather than written into each format, so every record ends with its own line
// feed.
const char* const NL = "\n";
}

void logPeerCertificate(SyncLog* log, CUINT4 category, Velk::Net::SSLSocket* tls) {
  if (!log->logCertInfo()) return;
  cwstring socketText = tls->getSocketString();
  std::string module(socketText.c_str());
  cwstring issuer, subject, from, until, usage;
  tls->getPeerCertificateInfo(issuer, subject, from, until, usage);
  log->write(category, module.c_str(), 4, "Peer certificate: %s", NL);
  log->write(category, module.c_str(), 4, "Issuer:             %s%s", issuer.c_str(), NL);
  log->write(category, module.c_str(), 4, "Subject:            %s%s", subject.c_str(), NL);
  log->write(category, module.c_str(), 4, "Extended key usage: %s%s", usage.c_str(), NL);
  log->write(category, module.c_str(), 4, "Valid from / until: %s / %s%s", from.c_str(), until.c_str(), NL);
  cwstring fqdn;
  // A failed reverse lookup is logged as "unknown" instead of ending the call with an exception.
  try {
    fqdn = tls->getPeerFQDN();
  } catch (const Velk::Exception&) {
    fqdn = cwstring("unknown");
  }
  log->write(category, module.c_str(), 4, "Peer FQDN:          %s%s", fqdn.c_str(), NL);
}

std::string peerCertificateSubject(Velk::Net::SSLSocket* tls) {
  cwstring issuer, subject, from, until, usage;
  tls->getPeerCertificateInfo(issuer, subject, from, until, usage);
  return std::string(subject.c_str());
}
