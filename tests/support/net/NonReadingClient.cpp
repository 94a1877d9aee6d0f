#include "tests/support/net/NonReadingClient.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/net/PlainTls.h"

namespace velktest {

namespace {

// The receive buffer asked for; the kernel doubles it and keeps it from growing.
constexpr int kReceiveBuffer = 4096;

bool writeAll(SSL* ssl, const Velk::ByteBuffer& bytes) {
  CUINT4 done = 0;
  while (done < bytes.size()) {
    int rc = SSL_write(ssl, bytes.data() + done, (int)(bytes.size() - done));
    if (rc <= 0) return false;
    done += (CUINT4)rc;
  }
  return true;
}

}  // namespace

Velk::DynToken::DynToken largeAnswerRequest(SyncUserRequest request, size_t userDataBytes) {
  request.requestFlags |= REQUEST_RETURNLOGONDATA;
  request.timeBudgetMs = 0xFFFFFFFFu;
  Velk::DynToken::DynToken token = buildSyncUserRequest(request);
  SyncUserTokenIDs s;
  UserTokenIDs u;
  Velk::DynToken::DynToken user = token.getDynToken(s.userData);
  const std::vector<unsigned char> filler(userDataBytes, 'c');
  user.setByteBuffer(u.clientCertificate, Velk::ByteBuffer(filler.data(), (CUINT4)filler.size()));
  token.setDynToken(s.userData, user);
  return token;
}

NonReadingClient::NonReadingClient(const std::string& host, CUINT4 port,
                                   const Velk::DynToken::DynToken& request, const char* identity,
                                   int stepTimeoutMs)
    : ctx_(plainTlsContext(identity)) {
  // The request is ready before the connection exists: the server's time for reading it starts at
  // the accept, and serialising several MB under a sanitizer on a busy machine could use it all up.
  Velk::ByteBuffer header, body;
  request.serialize(header, body);
  // A server that has given up on the connection drops it, and a write into it raises SIGPIPE
  // (OpenSSL writes with write()): ignored here, as the daemons ignore it, so the write fails
  // instead of ending the test program.
  signal(SIGPIPE, SIG_IGN);

  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    why_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  // Set before connect, so the window the client offers stays small from the start.
  int size = kReceiveBuffer;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  timeval step = {stepTimeoutMs / 1000, (stepTimeoutMs % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);

  sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
    why_ = "not an IPv4 address: " + host;
    return;
  }
  if (connect(fd_, (sockaddr*)&to, sizeof to) != 0) {
    why_ = std::string("connect: ") + std::strerror(errno);
    return;
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) {
    why_ = "TLS handshake failed";
    ERR_clear_error();
    return;
  }
  if (!writeAll(ssl_, header) || !writeAll(ssl_, body)) {
    why_ = "the request was not written";
    ERR_clear_error();
    return;
  }
  sent_ = true;
}

NonReadingClient::~NonReadingClient() {
  close();
  SSL_CTX_free(ctx_);
}

void NonReadingClient::close() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace velktest
