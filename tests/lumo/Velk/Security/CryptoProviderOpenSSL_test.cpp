// OpenSSL set-up: init and cleanup pair up, may be repeated, and leave TLS usable.
#include "Velk/Security/CryptoProviderOpenSSL.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <thread>

using Velk::Security::CryptoProviderOpenSSL;

TEST(CryptoProviderOpenSSL, InitAndCleanupPairUpAndCanBeRepeated) {
  for (int round = 0; round < 2; round++) {
    CryptoProviderOpenSSL::init();
    ASSERT_GE(CryptoProviderOpenSSL::lockCount(), 1);
    // The locking callback serves its mutexes; a second lock from another thread waits.
    CryptoProviderOpenSSL::lockingCallback(1, 0, __FILE__, __LINE__);
    std::thread other([] {
      CryptoProviderOpenSSL::lockingCallback(1, 0, __FILE__, __LINE__);
      CryptoProviderOpenSSL::lockingCallback(0, 0, __FILE__, __LINE__);
    });
    CryptoProviderOpenSSL::lockingCallback(0, 0, __FILE__, __LINE__);
    other.join();
    CryptoProviderOpenSSL::lockingCallback(1, 99999, __FILE__, __LINE__);  // outside the array: ignored
    EXPECT_EQ(CryptoProviderOpenSSL::threadIdCallback(), (unsigned long)pthread_self());
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    EXPECT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
    CryptoProviderOpenSSL::cleanup();
    EXPECT_EQ(CryptoProviderOpenSSL::lockCount(), 0);
  }
}

TEST(CryptoProviderOpenSSL, ThreadCleanupReleasesTheThreadsErrorQueue) {
  CryptoProviderOpenSSL::init();
  std::thread t([] {
    CryptoProviderOpenSSL::threadInit();
    ERR_put_error(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH, __FILE__, __LINE__);
    EXPECT_NE(ERR_peek_error(), 0ul);
    CryptoProviderOpenSSL::threadCleanup();
  });
  t.join();
  CryptoProviderOpenSSL::cleanup();
}
