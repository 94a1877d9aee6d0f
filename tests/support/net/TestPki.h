// Test PKI and loopback TLS helpers shared by the transport, listener, agent and proxy tests.
//
// The PKI is made by tools/make-test-pki at test time, once per build tree (in its test-pki
// directory), and reused by every test program of that tree. Files: ca.pem, agent.pem,
// proxy.pem, client.pem, noeku.pem, ekufirst.pem, expired.pem, foreign-ca.pem, foreign.pem,
// subca.pem (an intermediate CA under ca), subagent.pem (issued by subca) (each with its .key),
// ca-chain.pem (ca and subca) and other.key; see the script for what each certificate carries.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

#include "Velk/Net/SSLSocketOpenSSL.h"
#include "Velk/Types.h"

namespace velktest {

// The PKI directory, made on first use. Fails the calling test (and returns "") when the
// script does not succeed.
std::string pkiDir();
// pkiDir() + "/" + name.
std::string pkiFile(const std::string& name);

// A socket with mode bits 0x404 whose context holds identity.pem/identity.key and trusts
// caName.pem; minVersion as for setTlsMinVersion.
std::unique_ptr<Velk::Net::SSLSocketOpenSSL> tlsSocket(const std::string& identity,
                                                       const std::string& caName = "ca",
                                                       const char* minVersion = "");

// A TLS listening socket on 127.0.0.1 with a port the system chose.
class TlsServer {
 public:
  explicit TlsServer(const std::string& identity, const std::string& caName = "ca",
                     const char* minVersion = "");
  CUINT4 port() const { return port_; }
  // The next connection, before its handshake; null when none came within ms.
  std::unique_ptr<Velk::Net::SSLSocketOpenSSL> acceptOne(CUINT4 ms);
  Velk::Net::SSLSocketOpenSSL& socket() { return *listener_; }

 private:
  std::unique_ptr<Velk::Net::SSLSocketOpenSSL> listener_;
  CUINT4 port_;
};

// A plain TCP listener on 127.0.0.1 that never says a word. accept() takes the next connection
// (the caller closes it); unaccepted ones wait in the backlog, which completes their TCP
// handshake all the same. Without answersTcp the backlog is full from the start (one connection
// of its own fills it), so the system drops every further connection request unanswered: a
// connect waits as for a host that does not answer at all.
class SilentTcpServer {
 public:
  explicit SilentTcpServer(bool answersTcp = true);
  ~SilentTcpServer();
  CUINT4 port() const { return port_; }
  int accept(CUINT4 ms);

 private:
  int fd_;
  int filler_;  // the connection that fills the backlog, -1 when none
  CUINT4 port_;
};

// A plain TCP connection to 127.0.0.1:port from the given local address (e.g. "127.0.0.7");
// returns the descriptor or -1.
int tcpConnect(CUINT4 port, const char* fromAddress = nullptr);

// A port on 127.0.0.1 where nothing listens (bound once, then released).
CUINT4 closedPort();

// Number of descriptors this process holds open.
int openDescriptorCount();

// CPU time (user + system) this process has used, in milliseconds.
double processCpuMs();

}  // namespace velktest
