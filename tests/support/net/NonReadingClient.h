// A client of the agent proxy that sends a request and never reads the answer, the way a stalled
// or hostile client holds a proxy worker: real TLS with a certificate of the test PKI, a receive
// buffer made small before it connects, and a request whose answer is larger than the kernel
// buffers on both sides hold, so the proxy's write of the answer cannot complete.
//
//   NonReadingClient client(proxyHost, port, largeAnswerRequest(request, 8 << 20));
//   ASSERT_TRUE(client.sent()) << client.why();
//   ...                                   // the proxy now writes into a connection nobody reads
//   client.close();                       // or the destructor
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "Velk/DynToken/DynToken.h"
#include "Velk/Types.h"
#include "globals/net/SyncUserClient.h"

namespace velktest {

// The request as a SYNCUSER token that asks for its user data back (RETURNLOGONDATA) with a time
// budget of 0xFFFFFFFF ms, its user data carrying a clientCertificate element of userDataBytes
// bytes: the proxy's answer on success carries them all.
Velk::DynToken::DynToken largeAnswerRequest(SyncUserRequest request, size_t userDataBytes);

class NonReadingClient {
 public:
  // Connects to host:port as identity (its .pem and .key of the test PKI), with a receive buffer of
  // a few KiB, completes the handshake and writes the request. Every step gives up after
  // stepTimeoutMs; sent() tells whether the whole request went out and why() what failed. The
  // request is serialised before connecting; SIGPIPE is ignored in the caller from then on.
  NonReadingClient(const std::string& host, CUINT4 port, const Velk::DynToken::DynToken& request,
                   const char* identity = "client", int stepTimeoutMs = 10000);
  ~NonReadingClient();
  NonReadingClient(const NonReadingClient&) = delete;
  NonReadingClient& operator=(const NonReadingClient&) = delete;

  bool sent() const { return sent_; }
  const std::string& why() const { return why_; }
  // Drops the connection without a word; the proxy's write then fails at once.
  void close();

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool sent_ = false;
  std::string why_;
};

}  // namespace velktest
