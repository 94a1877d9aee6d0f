#include "Velk/Net/SSLSocketOpenSSL.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "Velk/Exception.h"
#include "Velk/Net/DescriptorWait.h"
#include "Velk/Time/TTLTimer.h"

namespace Velk {
namespace Net {

namespace {

constexpr int READ_CHUNK = 65536;
constexpr int NAME_TEXT_MAX = 1022;
constexpr int TIME_TEXT_MAX = 255;

// Writing to a peer that reset the connection raises SIGPIPE, whose default action ends the
// process. OpenSSL's socket BIO writes with write(), so the signal is held back for the calling
// thread around every TLS call that may write, and a SIGPIPE raised meanwhile is discarded; the
// failure itself comes back as EPIPE through OpenSSL.
//
// A process that ignores SIGPIPE (every daemon of the system does) has the signal discarded anyway:
// there one query of its disposition replaces the three or four signal calls of the block, which
// were a large share of the system calls of a connection.
class SigpipeBlock {
 public:
  SigpipeBlock() : active_(!sigpipeIgnored()) {
    if (!active_) return;
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!active_) return;
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static bool sigpipeIgnored() {
    struct sigaction current;
    return sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
  }

  bool active_;
  sigset_t pipeSet_;
  sigset_t old_;
  bool wasPending_;
};

short directionOf(int sslError) { return sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

void makeNonBlockingCloseOnExec(int fd) {
  if (fd < 0) return;
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int fdfl = fcntl(fd, F_GETFD);
  if (fdfl >= 0) fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

// Request and answer go out as soon as they are written: without this, a write that follows the
// last handshake message waits for the peer's delayed acknowledgement (about 40 ms per exchange).
void noDelay(int fd) {
  int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// The first line of what a memory BIO holds, at most max characters.
Velk::cwstring firstLine(BIO* mem, int max) {
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  if (n <= 0 || data == nullptr) return Velk::cwstring();
  long end = 0;
  while (end < n && end < max && data[end] != '\n' && data[end] != '\r') end++;
  return Velk::cwstring(data, (CUINT4)end);
}

Velk::cwstring nameText(const X509_NAME* name) {
  if (name == nullptr) return Velk::cwstring();
  BIO* mem = BIO_new(BIO_s_mem());
  if (mem == nullptr) return Velk::cwstring();
  Velk::cwstring text;
  if (X509_NAME_print_ex(mem, name, 0, XN_FLAG_ONELINE | XN_FLAG_DN_REV) >= 0)
    text = firstLine(mem, NAME_TEXT_MAX);
  BIO_free(mem);
  return text;
}

Velk::cwstring timeText(const ASN1_TIME* t) {
  if (t == nullptr) return Velk::cwstring();
  BIO* mem = BIO_new(BIO_s_mem());
  if (mem == nullptr) return Velk::cwstring();
  Velk::cwstring text;
  if (ASN1_TIME_print(mem, t) == 1) text = firstLine(mem, TIME_TEXT_MAX);
  BIO_free(mem);
  return text;
}

Velk::cwstring joined(const std::vector<Velk::cwstring>& items) {
  Velk::cwstring out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.append(", ");
    out.append(items[i]);
  }
  return out;
}

// Making a context costs about as much as a third of a handshake (configuration, providers, the
// PEM files); a client socket makes one per connection. Contexts built from the same files and
// settings are therefore shared: the key holds the names, the settings and each file's identity
// and modification time, so a replaced certificate, key or CA file is loaded afresh.
class ContextCache {
 public:
  static constexpr size_t CAPACITY = 8;
  ~ContextCache() {
    for (Entry& e : entries_) SSL_CTX_free(e.ctx);
  }
  // A new reference to the context stored under key, or null.
  SSL_CTX* take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (e.key == key) {
        SSL_CTX_up_ref(e.ctx);
        return e.ctx;
      }
    }
    return nullptr;
  }
  void put(const std::string& key, SSL_CTX* ctx) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (e.key == key) return;
    }
    SSL_CTX_up_ref(ctx);
    entries_.push_back({key, ctx});
    if (entries_.size() > CAPACITY) {
      SSL_CTX_free(entries_.front().ctx);
      entries_.pop_front();
    }
  }

 private:
  struct Entry {
    std::string key;
    SSL_CTX* ctx;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

ContextCache& contextCache() {
  static ContextCache cache;
  return cache;
}

// Appends a file's name and identity to key; false when it cannot be looked at (the load then
// reports the failure).
bool appendFileIdentity(std::string& key, Velk::cwstring& name) {
  key.append(name.c_str()).push_back('\n');
  if (name.isEmpty()) return true;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return false;
  key += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
         ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
  return true;
}

bool isWant(int e) {
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_CONNECT;
}

// OpenSSL decodes a certificate's extensions (key identifiers, purposes, constraints) on its first
// use, under the certificate's lock, and later users skip the lock on a flag it reads atomically.
// The certificates of a context are used by every handshake on it, in many threads at once, and
// ThreadSanitizer cannot see that flag inside an uninstrumented OpenSSL: it reports the first
// handshake's writes against the others' reads. Decoding them here, while the context is still
// this thread's alone, leaves every handshake nothing to write. Purpose -1 only decodes; a
// certificate whose extensions do not decode is marked invalid and fails the handshakes that use
// it, as it would have without this.
void decodeSharedCertificates(SSL_CTX* ctx) {
  X509* own = SSL_CTX_get0_certificate(ctx);
  if (own != nullptr) X509_check_purpose(own, -1, 0);
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1) {
    for (int i = 0; i < sk_X509_num(chain); i++) X509_check_purpose(sk_X509_value(chain, i), -1, 0);
  }
  // The CA file's certificates; those of a CA directory are loaded by the handshake that needs them.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = store != nullptr ? X509_STORE_get0_objects(store) : nullptr;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
    X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (ca != nullptr) X509_check_purpose(ca, -1, 0);
  }
}

}  // namespace

SSLSocket::SSLSocket()
    : modeFlags(0),
      oidAny("*"),
      oidServerAuth("1.3.6.1.5.5.7.3.1"),
      oidClientAuth("1.3.6.1.5.5.7.3.2"),
      oidAgent("1.3.6.1.4.1.47951.1.3.1"),
      oidProxy("1.3.6.1.4.1.47951.1.3.2"),
      oidClient("1.3.6.1.4.1.47951.1.3.3"),
      oidReserved("1.3.6.1.4.1.47951.1.3.4") {}

SSLSocket::~SSLSocket() {}

void SSLSocket::setVerifyContext(Velk::cwstring&, Velk::cwstring&, Velk::cwstring&, Velk::cwstring&) {}
void SSLSocket::setRequiredOIDs(std::vector<Velk::cwstring>&) {}
void SSLSocket::dumpPeerCertificate() {}

SSLSocketOpenSSL::SSLSocketOpenSSL(CUINT4 mode)
    : bio(nullptr), ssl(nullptr), ctx(nullptr), ownsContext(0), minVersion(TLS1_2_VERSION), legacyLevel(0) {
  modeFlags = mode;
  port = 0;
  timeoutMs = 0;
  std::memset(&peerAddress, 0, sizeof(peerAddress));
  peerAddress.sin_family = AF_INET;
}

SSLSocketOpenSSL::~SSLSocketOpenSSL() {
  releaseConnection();
  releaseContext();
}

void SSLSocketOpenSSL::releaseConnection() {
  if (ssl != nullptr) {
    SSL_free(ssl);  // frees the BIO attached to it, which closes the descriptor
    ssl = nullptr;
    bio = nullptr;
  } else if (bio != nullptr) {
    BIO_free_all(bio);
    bio = nullptr;
  }
}

void SSLSocketOpenSSL::releaseContext() {
  if (ctx != nullptr && ownsContext) SSL_CTX_free(ctx);
  ctx = nullptr;
  ownsContext = 0;
}

Velk::cwstring SSLSocketOpenSSL::lastErrorText() {
  char text[1024];
  unsigned long e = ERR_get_error();
  if (e == 0) return Velk::cwstring();
  ERR_error_string_n(e, text, sizeof(text));
  return Velk::cwstring(text);
}

void SSLSocketOpenSSL::setTlsMinVersion(const char* version) {
  struct Entry {
    const char* text;
    int version;
    CBOOL legacy;
  };
  static const Entry table[] = {{"", TLS1_2_VERSION, 0},
                                {"1.0", TLS1_VERSION, 1},
                                {"1.1", TLS1_1_VERSION, 1},
                                {"1.2", TLS1_2_VERSION, 0},
                                {"1.3", TLS1_3_VERSION, 0}};
  const char* v = version != nullptr ? version : "";
  for (const Entry& e : table) {
    if (std::strcmp(v, e.text) == 0) {
      minVersion = e.version;
      legacyLevel = e.legacy;
      return;
    }
  }
  VELK_THROW(0, "Unsupported TLS version '%s' (use 1.0, 1.1, 1.2 or 1.3)!", v);
}

void SSLSocketOpenSSL::setVerifyContext(Velk::cwstring& cert, Velk::cwstring& key, Velk::cwstring& ca,
                                        Velk::cwstring& caDir) {
  certFile = cert;
  keyFile = key;
  caFile = ca;
  caPath = caDir;
  releaseContext();
  ownsContext = 1;

  std::string cacheKey =
      std::to_string(modeFlags & (MODE_VERIFY_NONE | MODE_VERIFY_NONE_ALT | MODE_VERIFY_PEER)) + ":" +
      std::to_string(minVersion) + ":" + std::to_string(legacyLevel) + "\n";
  bool cacheable = appendFileIdentity(cacheKey, certFile) && appendFileIdentity(cacheKey, keyFile) &&
                   appendFileIdentity(cacheKey, caFile) && appendFileIdentity(cacheKey, caPath);
  if (cacheable) {
    ctx = contextCache().take(cacheKey);
    if (ctx != nullptr) return;
  }

  ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) VELK_THROW(0, "%s", "SSL_CTX_new failed!");

  SSL_CTX_set_min_proto_version(ctx, minVersion);
  if (legacyLevel) SSL_CTX_set_security_level(ctx, 0);
  // Every connection makes a full handshake: nothing of a session outlives it.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);

  if (!certFile.isEmpty() && SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1)
    VELK_THROW(0, "Error loading certificate '%s'!", certFile.c_str());
  if (!keyFile.isEmpty()) {
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      VELK_THROW(0, "Error loading private key '%s'!", keyFile.c_str());
    if (!certFile.isEmpty() && SSL_CTX_check_private_key(ctx) != 1)
      VELK_THROW(0, "Private key '%s' does not match certificate '%s'!", keyFile.c_str(), certFile.c_str());
  }
  if (!caFile.isEmpty() || !caPath.isEmpty()) {
    if (SSL_CTX_load_verify_locations(ctx, caFile.isEmpty() ? nullptr : caFile.c_str(),
                                      caPath.isEmpty() ? nullptr : caPath.c_str()) != 1)
      VELK_THROW(0, "Error loading CA certificates '%s''%s'!", caFile.c_str(), caPath.c_str());
  }
  if (modeFlags & (MODE_VERIFY_NONE | MODE_VERIFY_NONE_ALT))
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  else if (modeFlags & MODE_VERIFY_PEER)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  else
    VELK_THROW(0, "Selected SSL Mode is not supported (%d)!", (int)modeFlags);
  // The chain sent with the certificate is built once, here, from the CA certificates, and without
  // a self-signed root: a peer verifies against the root it trusts, never against one it is sent.
  // Left to OpenSSL, every handshake built the chain anew and sent the root along for the peer to
  // decode. What cannot be built (no issuer at hand) is sent as far as it goes, as before.
  if (SSL_CTX_get0_certificate(ctx) != nullptr && (!caFile.isEmpty() || !caPath.isEmpty()))
    SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR |
                                      SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR);
  decodeSharedCertificates(ctx);
  ERR_clear_error();
  if (cacheable) contextCache().put(cacheKey, ctx);
}

void SSLSocketOpenSSL::setRequiredOIDs(std::vector<Velk::cwstring>& oids) { requiredOIDs = oids; }

void SSLSocketOpenSSL::connect(Velk::cwstring& toHost, CUINT4 toPort, CUINT4 budgetMs) {
  Velk::Time::TTLTimer timer(budgetMs);
  host = toHost;
  port = toPort;
  timeoutMs = budgetMs;
  releaseConnection();

  std::string name = std::string(host.c_str()) + ":" + std::to_string((int)port);
  bio = BIO_new_connect(name.c_str());
  if (bio == nullptr) VELK_THROW(0, "%s", "Error creating connection BIO!");
  BIO_set_conn_ip_family(bio, BIO_FAMILY_IPV4);
  BIO_set_nbio(bio, 1);

  // TCP phase: the BIO resolves the name (blocking) and starts the non-blocking connect.
  for (;;) {
    ERR_clear_error();
    long brc = BIO_do_connect(bio);
    makeNonBlockingCloseOnExec((int)BIO_get_fd(bio, nullptr));
    if (brc > 0) break;
    if (!BIO_should_retry(bio)) {
      unsigned long err = ERR_get_error();
      BIO_free_all(bio);
      bio = nullptr;
      VELK_THROW(err, "Error connecting to '%s', brc: %u!", name.c_str(), (unsigned)brc);
    }
    short ev = 0;
    if (waitForDescriptor(getSocket(), POLLOUT, timer, &ev) != 1 || (ev & (POLLERR | POLLHUP))) break;
  }

  // The connect is complete when the descriptor turns writable.
  short ev = 0;
  int w = waitForDescriptor(getSocket(), POLLOUT, timer, &ev);
  if (w == 1 && !(ev & (POLLERR | POLLHUP | POLLNVAL))) noDelay(getSocket());
  if (w <= 0 || (ev & (POLLERR | POLLHUP | POLLNVAL))) {
    int code = 0;
    if (w < 0) {
      code = lastError();
    } else if (w > 0) {
      int soError = 0;
      socklen_t len = sizeof(soError);
      code = getsockopt(getSocket(), SOL_SOCKET, SO_ERROR, &soError, &len) == 0 ? soError : lastError();
    }
    BIO_free_all(bio);
    bio = nullptr;
    // A host that never answers ends by the budget as a silent handshake does: a socket time-out.
    if (w == 0)
      VELK_THROW_SYS(ERR_SOCKET_TIMEOUT, ERR_SOCKET_TIMEOUT, "Time out connecting to '%s'!", name.c_str());
    VELK_THROW(code, "Error connecting to '%s'!", name.c_str());
  }

  ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    Velk::cwstring why = lastErrorText();
    BIO_free_all(bio);
    bio = nullptr;
    VELK_THROW(0, "Error creating TLS connection to '%s': %s", name.c_str(), why.c_str());
  }
  SSL_set_bio(ssl, bio, bio);

  int rc = 0;
  int e = 0;
  int lc = 0;
  for (;;) {
    ERR_clear_error();
    {
      SigpipeBlock noPipe;
      rc = SSL_connect(ssl);
    }
    if (rc >= 0) break;
    e = SSL_get_error(ssl, rc);
    if (!isWant(e) || timer.isExpired()) break;
    short revents = 0;
    if (e == SSL_ERROR_WANT_CONNECT) {
      int r = waitForDescriptor(getSocket(), POLLOUT, timer, &revents);
      if (r == 0) VELK_THROW_SYS(ERR_SOCKET_TIMEOUT, ERR_SOCKET_TIMEOUT, "Timeout connecting socket: %d!", 0);
      if (r < 0) VELK_THROW(0, "Error(select) connecting socket: %d!", r);
      if (revents & (POLLERR | POLLHUP))
        VELK_THROW(0, "Error connecting socket: %d!", BIO_sock_error(getSocket()));
    } else {
      // A silent server costs no CPU: sleep on the descriptor until it can go on or time is up.
      waitForDescriptor(getSocket(), directionOf(e), timer, &revents);
    }
    lc++;
  }

  if (rc < 0) {
    int sys = e == SSL_ERROR_SYSCALL ? lastError() : 0;
    bool expired = timer.isExpired();
    Velk::cwstring why = lastErrorText();
    close();
    if (e == SSL_ERROR_SYSCALL)
      VELK_THROW_SYS(sys, 1, "Connect error rc: %d, system rc: %d, lc: %d", rc, sys, lc);
    if (!expired) VELK_THROW(0, "Connect error rc: %d, rc2: %d, lc: %d, '%s'", rc, e, lc, why.c_str());
    VELK_THROW_SYS(ERR_SOCKET_TIMEOUT, ERR_SOCKET_TIMEOUT, "Connect timedout rc: %d, rc2: %d", rc, e);
  }
  if (rc == 0) VELK_THROW(0, "Connect socket shutdown lc: %d", lc);

  sockaddr_in peer;
  socklen_t plen = sizeof(peer);
  std::memset(&peer, 0, sizeof(peer));
  if (getpeername(getSocket(), (sockaddr*)&peer, &plen) == 0) peerAddress = peer;
}

void SSLSocketOpenSSL::close() {
  if (ssl == nullptr) return;
  releaseConnection();
  releaseContext();
}

void SSLSocketOpenSSL::setSocket(int) {}

int SSLSocketOpenSSL::getSocket() {
  if (bio == nullptr) return 0;
  return (int)BIO_get_fd(bio, nullptr);
}

int SSLSocketOpenSSL::read(Velk::ByteBuffer&, int, CUINT4) { VELK_THROW(0, "%s", "Not implemented!"); }

int SSLSocketOpenSSL::write(Velk::ByteBuffer&, int, CUINT4) { VELK_THROW(0, "%s", "Not implemented!"); }

int SSLSocketOpenSSL::readBytes(Velk::ByteBuffer& buffer, int len, CUINT4 budgetMs) {
  Velk::Time::TTLTimer timer(budgetMs);
  buffer.clear();
  if (ssl == nullptr) VELK_THROW(0, "%s", "Read socket shutdown");
  if (len <= 0) VELK_THROW(0, "%s", "Read socket shutdown");
  std::unique_ptr<unsigned char[]> block(new unsigned char[len < READ_CHUNK ? len : READ_CHUNK]);
  int rc = 0;
  int e = 0;
  while ((int)buffer.size() < len) {
    int chunk = len - (int)buffer.size();
    if (chunk > READ_CHUNK) chunk = READ_CHUNK;
    ERR_clear_error();
    {
      SigpipeBlock noPipe;
      rc = SSL_read(ssl, block.get(), chunk);
    }
    if (rc > 0) {
      buffer.append(block.get(), (CUINT4)rc);
      continue;
    }
    e = SSL_get_error(ssl, rc);
    if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || timer.isExpired()) break;
    if (e == SSL_ERROR_WANT_READ && SSL_pending(ssl) > 0) continue;
    if (waitForDescriptor(getSocket(), directionOf(e), timer, nullptr) < 0) break;
  }
  if (buffer.size() > 0) return (int)buffer.size();
  if (rc == 0) VELK_THROW(0, "%s", "Read socket shutdown");
  if (e == SSL_ERROR_SYSCALL) {
    int sys = lastError();
    VELK_THROW_SYS(sys, 1, "Read error rc: %d, system rc: %d", rc, sys);
  }
  if (!timer.isExpired()) VELK_THROW(0, "Read error rc: %d, rc2: %d", rc, e);
  VELK_THROW_SYS(ERR_SOCKET_TIMEOUT, ERR_SOCKET_TIMEOUT, "Read timedout rc: %d, rc2: %d", rc, e);
}

int SSLSocketOpenSSL::writeBytes(Velk::ByteBuffer& buffer, int len, CUINT4 budgetMs) {
  Velk::Time::TTLTimer timer(budgetMs);
  if (ssl == nullptr) VELK_THROW(0, "%s", "Write socket shutdown");
  if (len < 0 || (CUINT4)len > buffer.size())
    VELK_THROW(ERR_RANGE, "Write error: %d bytes asked, the buffer holds %u", len, buffer.size());
  int rc = 0;
  int e = 0;
  for (;;) {
    unsigned char probe;
    ERR_clear_error();
    int pe;
    {
      SigpipeBlock noPipe;
      pe = SSL_get_error(ssl, SSL_peek(ssl, &probe, 1));
    }
    if (!isWant(pe)) VELK_THROW(0, "Write error socket closed by peer, rc2: %d", pe);
    if (len == 0) {
      rc = 0;
      break;
    }
    ERR_clear_error();
    {
      SigpipeBlock noPipe;
      rc = SSL_write(ssl, buffer.data(), len);
    }
    if (rc > 0) break;
    e = SSL_get_error(ssl, rc);
    if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || timer.isExpired()) break;
    if (waitForDescriptor(getSocket(), directionOf(e), timer, nullptr) < 0) break;
  }
  if (rc > 0 && rc != len) VELK_THROW(0, "Write error rc: %d", rc);
  if (rc == len && rc > 0) return len;
  if (rc == 0) VELK_THROW(0, "%s", "Write socket shutdown");
  if (e == SSL_ERROR_SYSCALL) {
    int sys = lastError();
    VELK_THROW_SYS(sys, 1, "Write error rc: %d, system rc: %d", rc, sys);
  }
  if (!timer.isExpired()) VELK_THROW(0, "Write error rc: %d, rc2: %d", rc, e);
  VELK_THROW_SYS(ERR_SOCKET_TIMEOUT, ERR_SOCKET_TIMEOUT, "Write timedout rc: %d, rc2: %d", rc, e);
}

void SSLSocketOpenSSL::bind(CUINT4 onPort) {
  Velk::cwstring any;
  bind(any, onPort);
}

void SSLSocketOpenSSL::bind(Velk::cwstring& onHost, CUINT4 onPort) {
  port = onPort;
  std::string name = std::to_string((int)onPort);
  if (!onHost.isEmpty()) name = std::string(onHost.c_str()) + ":" + name;
  releaseConnection();
  bio = BIO_new_accept(name.c_str());
  if (bio == nullptr) VELK_THROW(0, "%s", "Error creating new accept BIO!");
  BIO_set_accept_ip_family(bio, BIO_FAMILY_IPV4);
  // A restarted daemon binds its port at once, whatever connections of its predecessor linger.
  BIO_set_bind_mode(bio, BIO_BIND_REUSEADDR);
  BIO_set_nbio_accept(bio, 1);
  BIO_set_nbio(bio, 1);
  ERR_clear_error();
  if (BIO_do_accept(bio) < 1) VELK_THROW(0, "%s", "Error accepting BIO(1)!");
  int fd = getSocket();
  makeNonBlockingCloseOnExec(fd);
  sockaddr_in local;
  socklen_t llen = sizeof(local);
  if (getsockname(fd, (sockaddr*)&local, &llen) == 0) port = ntohs(local.sin_port);
}

Socket* SSLSocketOpenSSL::accept(CBOOL* terminate, CUINT4 intervalMs) {
  if (bio == nullptr) VELK_THROW(0, "%s", "Error accepting BIO(1)!");
  for (;;) {
    Velk::Time::TTLTimer interval(intervalMs);
    short revents = 0;
    int r = waitForDescriptor(getSocket(), POLLIN, interval, &revents);
    int pollErrno = lastError();
    // The flag is written by the thread that stops the listener.
    if (terminate != nullptr && __atomic_load_n(terminate, __ATOMIC_ACQUIRE) == 1) {
      releaseConnection();
      releaseContext();
      VELK_THROW(0, "%s", "Terminated on request!");
    }
    if (r < 0) VELK_THROW(0, "Error in select, rc: %d!", pollErrno);
    if (r == 0) continue;
    ERR_clear_error();
    long rc = BIO_do_accept(bio);
    if (rc == 0) VELK_THROW(0, "%s", "Error accepting BIO(1)!");
    if (rc < 0) continue;
    BIO* conn = BIO_pop(bio);
    if (conn == nullptr) continue;
    makeNonBlockingCloseOnExec((int)BIO_get_fd(conn, nullptr));
    noDelay((int)BIO_get_fd(conn, nullptr));

    SSLSocketOpenSSL* s = new (std::nothrow) SSLSocketOpenSSL(modeFlags);
    if (s == nullptr) {
      BIO_free_all(conn);
      VELK_THROW(0, "%s", "Error creating SSL socket!");
    }
    s->bio = conn;
    s->ssl = SSL_new(ctx);
    if (s->ssl == nullptr) {
      delete s;
      VELK_THROW(0, "%s", "Error creating SSL socket!");
    }
    SSL_set_bio(s->ssl, conn, conn);
    s->ctx = ctx;
    s->ownsContext = 0;
    s->requiredOIDs = requiredOIDs;
    s->minVersion = minVersion;
    s->legacyLevel = legacyLevel;
    sockaddr_in peer;
    socklen_t plen = sizeof(peer);
    std::memset(&peer, 0, sizeof(peer));
    if (getpeername(s->getSocket(), (sockaddr*)&peer, &plen) == 0) s->peerAddress = peer;
    return s;
  }
}

void SSLSocketOpenSSL::postAccept(CUINT4 budgetMs) {
  Velk::Time::TTLTimer timer(budgetMs);
  if (ssl == nullptr) VELK_THROW(0, "Error accepting SSL connection: %d!", SSL_ERROR_SSL);
  for (;;) {
    ERR_clear_error();
    int rc;
    {
      SigpipeBlock noPipe;
      rc = SSL_accept(ssl);
    }
    if (rc >= 1) return;
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (timer.isExpired())
        VELK_THROW_SYS(ERR_SOCKET_TIMEOUT, ERR_SOCKET_TIMEOUT, "Timeout(1) accepting SSL connection: %d!", e);
      int r = waitForDescriptor(getSocket(), directionOf(e), timer, nullptr);
      if (r == 0)
        VELK_THROW_SYS(ERR_SOCKET_TIMEOUT, ERR_SOCKET_TIMEOUT, "Timeout(2) accepting SSL connection: %d!", e);
      if (r < 0) VELK_THROW(0, "Error(select) accepting SSL connection: %d!", e);
      continue;
    }
    if (e == SSL_ERROR_SYSCALL) VELK_THROW(0, "Error accepting SSL connection, system rc: %d!", lastError());
    VELK_THROW(0, "Error accepting SSL connection: %d!", e);
  }
}

// ---- Certificate checks and texts ----

void SSLSocketOpenSSL::checkSubjectName(const Velk::cwstring& subjectText, const Velk::cwstring& fqdn) {
  Velk::cwstring subject(subjectText);
  if (!subject.startsWith("CN = ")) VELK_THROW(0, "%s", "Subject name not in correct format (1)!");
  int32_t comma = subject.find(",");
  Velk::cwstring cn =
      comma <= 4 ? subject.substr(5, subject.length() - 5) : subject.substr(5, (CUINT4)comma - 5);
  if (cn.isEmpty()) VELK_THROW(0, "%s", "Subject name not in correct format (3)!");
  if (cn.compare(fqdn, 1, 0) != 0) {
    Velk::cwstring peer(fqdn);
    VELK_THROW(0, "Subject name (%s) does not match peer FQDN (%s)!", cn.c_str(), peer.c_str());
  }
}

void SSLSocketOpenSSL::checkRequiredOIDs(const Velk::cwstring& extKeyUsage,
                                         const std::vector<Velk::cwstring>& required) {
  Velk::cwstring usage(extKeyUsage);
  std::vector<Velk::cwstring> items = usage.tokenize(", ");
  for (const Velk::cwstring& oid : required) {
    bool found = false;
    for (const Velk::cwstring& item : items) {
      if (item == oid) {
        found = true;
        break;
      }
    }
    if (!found) {
      Velk::cwstring missing(oid);
      VELK_THROW(0, "Peer certificate verification failed, OID '%s' not found!", missing.c_str());
    }
  }
}

void SSLSocketOpenSSL::verifyPeerCertificate(CUINT4 flags) {
  if (ssl == nullptr) VELK_THROW(0, "%s", "Peer certificate verification failed, no connection!");
  long r = SSL_get_verify_result(ssl);
  if (r != X509_V_OK)
    VELK_THROW(0, "Peer certificate verification failed, error: %d (%s)", (int)r,
               X509_verify_cert_error_string(r));
  // With verification off a peer may have sent no certificate at all; the checks above then prove
  // nothing, so such a peer never passes.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) VELK_THROW(0, "%s", "Peer certificate verification failed, no peer certificate!");
  if ((flags & (VERIFY_SUBJECT_NAME | VERIFY_REQUIRED_OIDS)) && peerSubject.isEmpty()) {
    Velk::cwstring a, b, c, d, e;
    getPeerCertificateInfo(a, b, c, d, e);
  }
  if (flags & VERIFY_SUBJECT_NAME) {
    Velk::cwstring fqdn = getPeerFQDN();
    checkSubjectName(peerSubject, fqdn);
  }
  if ((flags & VERIFY_REQUIRED_OIDS) && !requiredOIDs.empty())
    checkRequiredOIDs(peerExtKeyUsage, requiredOIDs);
}

void SSLSocketOpenSSL::getExtendedKeyUsage(X509* cert, std::vector<Velk::cwstring>& out) {
  out.clear();
  if (cert == nullptr) return;
  // Looks the extension up wherever it stands among the extensions, the first included.
  EXTENDED_KEY_USAGE* eku = (EXTENDED_KEY_USAGE*)X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr);
  if (eku == nullptr) {
    ERR_clear_error();
    return;
  }
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); i++) {
    char text[128];
    if (OBJ_obj2txt(text, sizeof(text), sk_ASN1_OBJECT_value(eku, i), 0) <= 0) continue;
    if (std::strcmp(text, "TLS Web Server Authentication") == 0)
      out.push_back(oidServerAuth);
    else if (std::strcmp(text, "TLS Web Client Authentication") == 0)
      out.push_back(oidClientAuth);
    else
      out.push_back(Velk::cwstring(text));
  }
  EXTENDED_KEY_USAGE_free(eku);
}

void SSLSocketOpenSSL::certificateTexts(X509* cert, Velk::cwstring& issuer, Velk::cwstring& subject,
                                        Velk::cwstring& validFrom, Velk::cwstring& validUntil,
                                        Velk::cwstring& extKeyUsage) {
  issuer = nameText(X509_get_issuer_name(cert));
  subject = nameText(X509_get_subject_name(cert));
  validFrom = timeText(X509_get0_notBefore(cert));
  validUntil = timeText(X509_get0_notAfter(cert));
  std::vector<Velk::cwstring> items;
  getExtendedKeyUsage(cert, items);
  extKeyUsage = joined(items);
}

void SSLSocketOpenSSL::getPeerCertificateInfo(Velk::cwstring& issuer, Velk::cwstring& subject,
                                              Velk::cwstring& validFrom, Velk::cwstring& validUntil,
                                              Velk::cwstring& extKeyUsage) {
  if (peerSubject.isEmpty()) {
    X509* cert = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
    if (cert == nullptr) return;
    certificateTexts(cert, peerIssuer, peerSubject, peerValidFrom, peerValidUntil, peerExtKeyUsage);
  }
  issuer = peerIssuer;
  subject = peerSubject;
  validFrom = peerValidFrom;
  validUntil = peerValidUntil;
  extKeyUsage = peerExtKeyUsage;
}

void SSLSocketOpenSSL::getCertificateInfo(Velk::cwstring& issuer, Velk::cwstring& subject,
                                          Velk::cwstring& validFrom, Velk::cwstring& validUntil,
                                          Velk::cwstring& extKeyUsage) {
  if (ctx == nullptr) return;
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr) return;
  certificateTexts(cert, issuer, subject, validFrom, validUntil, extKeyUsage);
}

void SSLSocketOpenSSL::dumpPeerCertificate() {
  X509* cert = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (cert == nullptr) {
    std::printf("no cert found\n");
    return;
  }
  char name[1024];
  std::printf("dumpPeerCertificate SSL_get_verify_result: %d\n", (int)SSL_get_verify_result(ssl));
  X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof(name));
  std::printf("dumpPeerCertificate cert issuer: '%s'\n", name);
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
  std::printf("dumpPeerCertificate cert subject: '%s'\n", name);
  Velk::cwstring from = timeText(X509_get0_notBefore(cert));
  Velk::cwstring until = timeText(X509_get0_notAfter(cert));
  std::printf("dumpPeerCertificate cert notBefore: '%s'\n", from.c_str());
  std::printf("dumpPeerCertificate cert notAfter: '%s'\n", until.c_str());
  int count = X509_get_ext_count(cert);
  if (count > 0) {
    std::printf("dumpPeerCertificate extCount: %d\n", count);
    for (int i = 0; i < count; i++) {
      X509_EXTENSION* ext = X509_get_ext(cert, i);
      std::printf("dumpPeerCertificate object: '%s'\n",
                  OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(ext))));
    }
  } else {
    std::printf("dumpPeerCertificate no ext found\n");
  }
}

}  // namespace Net
}  // namespace Velk
