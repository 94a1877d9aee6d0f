// The baseline of the round-trip benchmarks: mutually authenticated TLS over loopback with plain
// OpenSSL calls on blocking sockets, with the test PKI and the context settings the project uses
// (TLS 1.2 and up, no session cache, no tickets, peer certificate required). Each connection carries
// one request and one answer, each written as a token is: its header, then its body.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Velk/DynToken/DynToken.h"
#include "Velk/Types.h"

class SocketAccptedQueue;

namespace velktest {

// The wire form of a token, header and body apart.
struct PlainTlsMessage {
  std::vector<unsigned char> header;
  std::vector<unsigned char> body;
  static PlainTlsMessage of(const Velk::DynToken::DynToken& token);
};

// The certificates sent with a context's own. OpenSsl: OpenSSL's default, a chain built from the CA
// file at every handshake, the root included. Rootless: as the project's contexts send it, built
// once when the context is made and without the self-signed root.
enum class PlainTlsChain { OpenSsl, Rootless };

// A context holding identity.pem/identity.key of the test PKI that trusts ca.pem.
SSL_CTX* plainTlsContext(const char* identity, PlainTlsChain chain = PlainTlsChain::OpenSsl);

// The server: accept, handshake, read a request of the given sizes, write the answer, close.
// Direct: `threads` threads accept on the one listening socket. HandOff: the daemons' shape, one
// thread accepts and queues each connection on a SocketAccptedQueue, `threads` threads take them
// from it (as the logic threads do) and serve them; the difference between the two is the price of
// the hand-off itself.
class PlainTlsServer {
 public:
  enum class Mode { Direct, HandOff };
  PlainTlsServer(PlainTlsMessage request, PlainTlsMessage answer, int threads = 1, Mode mode = Mode::Direct,
                 PlainTlsChain chain = PlainTlsChain::OpenSsl);
  ~PlainTlsServer();
  CUINT4 port() const { return port_; }

 private:
  void run();
  void acceptAndQueue();
  void serveQueued();
  void serve(int connection);

  PlainTlsMessage request_;
  PlainTlsMessage answer_;
  SSL_CTX* ctx_;
  int fd_;
  CUINT4 port_;
  std::atomic<bool> stop_;
  std::unique_ptr<SocketAccptedQueue> queue_;
  std::vector<std::thread> threads_;
};

// One client round trip: connect, handshake, write the request, read an answer of the answer's
// sizes, close. Aborts on any failure: a broken baseline must not pass for a fast one.
void plainTlsRoundTrip(SSL_CTX* ctx, CUINT4 port, const PlainTlsMessage& request,
                       const PlainTlsMessage& answer);

}  // namespace velktest
