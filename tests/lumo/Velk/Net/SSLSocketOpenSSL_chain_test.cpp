// The certificates a peer is sent with the socket's own: the chain up to, not including, the root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "Velk/Exception.h"
#include "Velk/Net/SSLSocketOpenSSL.h"
#include "tests/support/net/PlainTls.h"
#include "tests/support/net/TestPki.h"

namespace {

struct Received {
  int certificates = -1;  // as the client got them, its peer's own included
  long verify = -1;
};

// A plain OpenSSL client (client.pem, trusting ca.pem only) against the project's server socket
// with identity's certificate and caFile as its CA file.
Received serverChain(const std::string& identity, const std::string& caFile) {
  velktest::TlsServer srv(identity, caFile);
  std::thread server([&] {
    auto s = srv.acceptOne(5000);
    if (!s) return;
    try {
      s->postAccept(5000);
    } catch (const Velk::Exception&) {
    }
  });
  Received r;
  SSL_CTX* ctx = velktest::plainTlsContext("client");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)srv.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&to, sizeof to) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      r.certificates = sk_X509_num(SSL_get_peer_cert_chain(ssl));
      r.verify = SSL_get_verify_result(ssl);
    }
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  server.join();
  return r;
}

TEST(SSLSocketOpenSSL, APeerIsSentTheChainWithoutTheRoot) {
  // Issued by the root: the certificate alone.
  Received direct = serverChain("agent", "ca");
  EXPECT_EQ(1, direct.certificates);
  EXPECT_EQ(X509_V_OK, direct.verify);
  // Issued by an intermediate CA: the intermediate goes along, or a peer that trusts only the
  // root could not verify it.
  Received intermediate = serverChain("subagent", "ca-chain");
  EXPECT_EQ(2, intermediate.certificates);
  EXPECT_EQ(X509_V_OK, intermediate.verify);
}

}  // namespace
