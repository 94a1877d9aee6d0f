#include "Velk/Security/CryptoProviderOpenSSL.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Velk {
namespace Security {

namespace {
pthread_mutex_t* locks = nullptr;
int lockTotal = 0;
}  // namespace

void CryptoProviderOpenSSL::init() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  int n = CRYPTO_num_locks();
#else
  int n = 1;  // OpenSSL locks internally; one mutex keeps the callback usable
#endif
  locks = new pthread_mutex_t[n];
  for (int i = 0; i < n; i++) pthread_mutex_init(&locks[i], nullptr);
  lockTotal = n;
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  CRYPTO_set_id_callback(threadIdCallback);
  CRYPTO_set_locking_callback(lockingCallback);
  SSL_library_init();
  SSL_load_error_strings();
#else
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
#endif
}

void CryptoProviderOpenSSL::cleanup() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  CRYPTO_set_locking_callback(nullptr);
#endif
  for (int i = 0; i < lockTotal; i++) pthread_mutex_destroy(&locks[i]);
  delete[] locks;
  locks = nullptr;
  lockTotal = 0;
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  ERR_free_strings();
#endif
  // OpenSSL 1.1 and later free their strings at exit; OPENSSL_cleanup() here would forbid any
  // later init() in the same process.
}

void CryptoProviderOpenSSL::threadInit() {}

void CryptoProviderOpenSSL::threadCleanup() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  ERR_remove_state(0);
#else
  OPENSSL_thread_stop();
#endif
}

void CryptoProviderOpenSSL::lockingCallback(int mode, int n, const char*, int) {
  if (locks == nullptr || n < 0 || n >= lockTotal) return;
  if (mode & 1)
    pthread_mutex_lock(&locks[n]);
  else
    pthread_mutex_unlock(&locks[n]);
}

unsigned long CryptoProviderOpenSSL::threadIdCallback() { return (unsigned long)pthread_self(); }

int CryptoProviderOpenSSL::lockCount() { return lockTotal; }

}  // namespace Security
}  // namespace Velk
