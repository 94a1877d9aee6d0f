/*
 * Gives the benchmarks a bare OpenSSL baseline. plainTlsContext builds the contexts,
 * PlainTlsServer listens on a loopback port in Direct or HandOff shape and handles each connection
 * in serve, and plainTlsRoundTrip drives one client exchange. Messages are only counted, not
 * compared: each side reads exactly as many bytes as the expected message has. The server's
 * threads poll stop_ with short waits, so the destructor only sets it and joins them.
 */
#include "tests/support/net/PlainTls.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Velk/Net/SocketNative.h"
#include "globals/net/SocketAccptedQueue.h"
#include "tests/support/net/TestPki.h"

namespace velktest {

namespace {

// The logic threads' longest wait on an empty queue.
constexpr CUINT4 kQueueWaitMs = 10;

// With Nagle off, the header and the body, written by separate SSL_write calls, go out without
// waiting for the peer's acknowledgement.
void noDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// SSL_read may return fewer bytes than asked, so it loops; any rc of zero or less fails the whole
// read.
bool readAll(SSL* ssl, unsigned char* buf, int n) {
  int have = 0;
  while (have < n) {
    int rc = SSL_read(ssl, buf + have, n - have);
    if (rc <= 0) return false;
    have += rc;
  }
  return true;
}

bool writeMessage(SSL* ssl, const PlainTlsMessage& m) {
  return SSL_write(ssl, m.header.data(), (int)m.header.size()) == (int)m.header.size() &&
         (m.body.empty() || SSL_write(ssl, m.body.data(), (int)m.body.size()) == (int)m.body.size());
}

// Reads header.size() then body.size() bytes into a scratch buffer; the bytes themselves are never
// looked at.
bool readMessage(SSL* ssl, const PlainTlsMessage& like) {
  std::vector<unsigned char> buf(like.header.size() + like.body.size());
  return readAll(ssl, buf.data(), (int)like.header.size()) &&
         readAll(ssl, buf.data() + like.header.size(), (int)like.body.size());
}

}  // namespace

PlainTlsMessage PlainTlsMessage::of(const Velk::DynToken::DynToken& token) {
  Velk::ByteBuffer header, body;
  token.serialize(header, body);
  PlainTlsMessage m;
  m.header.assign(header.data(), header.data() + header.size());
  m.body.assign(body.data(), body.data() + body.size());
  return m;
}

SSL_CTX* plainTlsContext(const char* identity, PlainTlsChain chain) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With the session cache and tickets both off, every connection does a full handshake, so each
  // round trip pays its whole cost.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_use_certificate_file(ctx, pkiFile(std::string(identity) + ".pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, pkiFile(std::string(identity) + ".key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx, pkiFile("ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (chain == PlainTlsChain::Rootless)
    SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR |
                                      SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR);
  return ctx;
}

PlainTlsServer::PlainTlsServer(PlainTlsMessage request, PlainTlsMessage answer, int threads, Mode mode,
                               PlainTlsChain chain)
    : request_(std::move(request)),
      answer_(std::move(answer)),
      ctx_(plainTlsContext("agent", chain)),
      stop_(false) {
  // Non-blocking, so that a thread that loses a connection to another one goes back to poll.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd_, (sockaddr*)&a, sizeof(a));
  listen(fd_, 256);
  getsockname(fd_, (sockaddr*)&a, &len);
  port_ = ntohs(a.sin_port);
  // In Direct mode every thread polls and accepts on the shared listener. HandOff below adds one
  // accepting thread to the `threads` serving ones.
  if (mode == Mode::Direct) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
    return;
  }
  queue_ = std::make_unique<SocketAccptedQueue>();
  threads_.emplace_back([this] { acceptAndQueue(); });
  for (int i = 0; i < threads; i++) threads_.emplace_back([this] { serveQueued(); });
}

// Threads notice stop_ within one poll of 100 ms or one queue wait. Connections still queued
// afterwards are closed and deleted here.
PlainTlsServer::~PlainTlsServer() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  if (queue_) {
    Velk::Net::Socket* s = nullptr;
    while (queue_->pop(&s)) {
      s->close();
      delete s;
    }
  }
  ::close(fd_);
  SSL_CTX_free(ctx_);
}

void PlainTlsServer::run() {
  while (!stop_) {
    pollfd p = {fd_, POLLIN, 0};
    // Another thread may win the connection. The non-blocking listener then makes accept4 return
    // below zero, and the loop polls again.
    if (poll(&p, 1, 100) != 1) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);  // a blocking connection
    if (c >= 0) serve(c);
  }
}

void PlainTlsServer::acceptAndQueue() {
  while (!stop_) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Velk::Net::Socket* s = new Velk::Net::SocketNative();
    s->setSocket(c);
    queue_->push(&s);  // a refused one is closed by the queue
  }
}

void PlainTlsServer::serveQueued() {
  while (!stop_) {
    Velk::Net::Socket* s = nullptr;
    if (!queue_->popWait(&s, kQueueWaitMs)) continue;
    int c = s->getSocket();
    delete s;  // leaves the descriptor open
    serve(c);
  }
}

void PlainTlsServer::serve(int c) {
  noDelay(c);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, c);
  // The answer is written only after a completed handshake and a full read of the request's sizes.
  if (SSL_accept(ssl) == 1 && readMessage(ssl, request_)) writeMessage(ssl, answer_);
  SSL_free(ssl);
  ::close(c);
  // Clears this thread's OpenSSL error queue, so a failed connection leaves nothing behind for the
  // next one served on the thread.
  ERR_clear_error();
}

void plainTlsRoundTrip(SSL_CTX* ctx, CUINT4 port, const PlainTlsMessage& request,
                       const PlainTlsMessage& answer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&to, sizeof(to)) != 0) abort();
  noDelay(fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1 || !writeMessage(ssl, request) || !readMessage(ssl, answer)) abort();
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace velktest
