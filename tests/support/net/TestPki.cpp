/*
 * Makes the shared test PKI once per process with tools/make-test-pki and caches its directory,
 * builds TLS sockets from its files, and offers loopback TCP helpers: a listener that never
 * replies (optionally with a full backlog), a plain connect from a chosen local address, a port
 * with no listener, and per-process counters for descriptors and CPU time. Failures are reported
 * as non-fatal gtest failures, not exceptions.
 */
#include "TestPki.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velktest {

namespace {
// The PKI counts as present when other.key and ca-chain.pem both exist; the other files are not
// checked.
bool complete(const std::string& dir) {
  struct stat st;
  return stat((dir + "/other.key").c_str(), &st) == 0 && stat((dir + "/ca-chain.pem").c_str(), &st) == 0;
}
}  // namespace

std::string pkiDir() {
  // Empty means not made yet; a failed attempt returns without setting it, so the next call tries
  // again.
  static std::string made;
  if (!made.empty()) return made;
  std::string final = std::string(VELK_BINARY_DIR) + "/test-pki";
  if (!complete(final)) {
    // Test programs run in parallel: each makes its own copy and the first rename wins.
    std::string pattern = std::string(VELK_BINARY_DIR) + "/test-pki.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> tmp(pattern.begin(), pattern.end());
    tmp.push_back(0);
    if (mkdtemp(tmp.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
      return "";
    }
    std::string cmd =
        std::string(VELK_SOURCE_DIR) + "/tools/make-test-pki '" + tmp.data() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "tools/make-test-pki failed: " << cmd;
      return "";
    }
    // Renaming onto a directory that another program has already put in place fails; the loser
    // removes its copy and accepts the winner's if it is complete.
    if (rename(tmp.data(), final.c_str()) != 0) {
      std::system((std::string("rm -rf '") + tmp.data() + "'").c_str());
      if (!complete(final)) {
        ADD_FAILURE() << "test PKI not in place at " << final;
        return "";
      }
    }
  }
  made = final;
  return made;
}

std::string pkiFile(const std::string& name) { return pkiDir() + "/" + name; }

std::unique_ptr<Velk::Net::SSLSocketOpenSSL> tlsSocket(const std::string& identity, const std::string& caName,
                                                       const char* minVersion) {
  auto s = std::make_unique<Velk::Net::SSLSocketOpenSSL>(Velk::Net::SSLSocket::MODE_DEFAULT);
  Velk::cwstring cert(pkiFile(identity + ".pem").c_str());
  Velk::cwstring key(pkiFile(identity + ".key").c_str());
  Velk::cwstring ca(pkiFile(caName + ".pem").c_str());
  Velk::cwstring none;
  s->setTlsMinVersion(minVersion);
  s->setVerifyContext(cert, key, ca, none);
  return s;
}

TlsServer::TlsServer(const std::string& identity, const std::string& caName, const char* minVersion)
    : listener_(tlsSocket(identity, caName, minVersion)), port_(0) {
  Velk::cwstring loopback("127.0.0.1");
  // Port 0 lets the system choose; getPort then reads the port actually bound.
  listener_->bind(loopback, 0);
  port_ = listener_->getPort();
}

std::unique_ptr<Velk::Net::SSLSocketOpenSSL> TlsServer::acceptOne(CUINT4 ms) {
  pollfd p = {listener_->getSocket(), POLLIN, 0};
  // Polling first makes acceptOne give up after ms; a timeout (0) and a poll error (-1) both
  // return null.
  if (poll(&p, 1, (int)ms) != 1) return nullptr;
  CBOOL terminate = 0;
  return std::unique_ptr<Velk::Net::SSLSocketOpenSSL>(
      static_cast<Velk::Net::SSLSocketOpenSSL*>(listener_->accept(&terminate, ms)));
}

SilentTcpServer::SilentTcpServer(bool answersTcp) : fd_(-1), filler_(-1), port_(0) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // A backlog of 0 holds one connection: the filler's; Linux drops the requests beyond it.
  if (::bind(fd_, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd_, answersTcp ? 16 : 0) != 0 ||
      getsockname(fd_, (sockaddr*)&a, &len) != 0)
    ADD_FAILURE() << "silent server: " << strerror(errno);
  // The address was zeroed, so bind took port 0 and getsockname supplies the chosen port.
  port_ = ntohs(a.sin_port);
  if (!answersTcp) {
    // The filler connects to this listener itself and stays open until the destructor, occupying
    // the backlog's only slot.
    filler_ = tcpConnect(port_);
    if (filler_ < 0) ADD_FAILURE() << "silent server: the backlog could not be filled: " << strerror(errno);
  }
}

SilentTcpServer::~SilentTcpServer() {
  if (filler_ >= 0) ::close(filler_);
  if (fd_ >= 0) ::close(fd_);
}

int SilentTcpServer::accept(CUINT4 ms) {
  pollfd p = {fd_, POLLIN, 0};
  // Returns -1 on a timeout or a poll error, otherwise whatever accept4 returns.
  if (poll(&p, 1, (int)ms) != 1) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int tcpConnect(CUINT4 port, const char* fromAddress) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (fromAddress != nullptr) {
    sockaddr_in from;
    std::memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    inet_pton(AF_INET, fromAddress, &from.sin_addr);
    if (::bind(fd, (sockaddr*)&from, sizeof(from)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, (sockaddr*)&to, sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

CUINT4 closedPort() {
  // The listener closes on return, so the port is free afterwards but may be handed out again by
  // the system.
  SilentTcpServer s;
  return s.port();
}

int openDescriptorCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  // Example: with descriptors 0, 1 and 2 open, the listing shows four entries besides "." and
  // "..", and 3 is returned.
  return n - 1;  // the directory's own descriptor
}

double processCpuMs() {
  rusage u;
  // Example: 1 s and 200000 µs of user time plus 0 s and 300000 µs of system time give 1000 + 500
  // = 1500 ms.
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

}  // namespace velktest
