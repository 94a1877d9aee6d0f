/*
 * Sets up OpenSSL for a multi-threaded process and wraps its EVP calls for random bytes, MD5,
 * AES-256-CBC, password generation, and RSA key creation, signing and verification. init builds a
 * process-wide mutex array that lockingCallback indexes, and on pre-1.1 OpenSSL it also registers
 * the callbacks; cleanup unregisters and frees the array, so each init must come before its
 * cleanup. Every service holds its OpenSSL objects in unique_ptr wrappers with matching free
 * functions, so each throw path releases them. signRSA and verifyRSASign both build their bytes
 * through digestInfoOf, so the signed block and the expected block come from the same code.
 * Failures throw through VELK_THROW, except in the AES functions, which return result codes.
 */
#include "Velk/Security/CryptoProviderOpenSSL.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "Velk/Exception.h"

namespace Velk {
namespace Security {

namespace {
// The lock array exists only from init to cleanup; lockTotal mirrors its length so lockingCallback
// can range-check n, and lockCount reports 0 outside that span.
pthread_mutex_t* locks = nullptr;
int lockTotal = 0;
}  // namespace

void CryptoProviderOpenSSL::init() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  // The old library indexes this many lock slots through lockingCallback, so one mutex is created
  // per slot.
  int n = CRYPTO_num_locks();
#else
  int n = 1;  // OpenSSL locks internally; one mutex keeps the callback usable
#endif
  locks = new pthread_mutex_t[n];
  for (int i = 0; i < n; i++) pthread_mutex_init(&locks[i], nullptr);
  lockTotal = n;
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  // The callbacks are registered only after every mutex is initialised, so the first lock request
  // from OpenSSL finds a ready array.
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
  // Unregistering comes first, so no OpenSSL call can reach a mutex while the loop below destroys
  // it.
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

// Nothing is needed per thread at start; only threadCleanup has work to do.
void CryptoProviderOpenSSL::threadInit() {}

void CryptoProviderOpenSSL::threadCleanup() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  // Frees the calling thread's error queue (ERR_remove_state) or its per-thread OpenSSL state
  // (OPENSSL_thread_stop), so it must run on the ending thread itself.
  ERR_remove_state(0);
#else
  OPENSSL_thread_stop();
#endif
}

void CryptoProviderOpenSSL::lockingCallback(int mode, int n, const char*, int) {
  // A request outside init..cleanup, or with an index beyond the array, is ignored instead of
  // touching freed or out-of-range memory.
  if (locks == nullptr || n < 0 || n >= lockTotal) return;
  if (mode & 1)
    pthread_mutex_lock(&locks[n]);
  else
    pthread_mutex_unlock(&locks[n]);
}

unsigned long CryptoProviderOpenSSL::threadIdCallback() { return (unsigned long)pthread_self(); }

int CryptoProviderOpenSSL::lockCount() { return lockTotal; }

// ---- Cryptographic services ----

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr CUINT4 AES_BLOCK = 16;
constexpr CUINT4 SHA1_SIZE = 20;
const unsigned char ZERO_IV[AES_BLOCK] = {0};

// The DER head of a DigestInfo whose algorithm is MD5 (1.2.840.113549.2.5, NULL parameters) and
// whose OCTET STRING holds 20 bytes: the lengths are those of the SHA-1 digest that follows.
const unsigned char MD5_LABELLED_SHA1_INFO[] = {0x30, 0x24, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x14};

// The reason of the oldest error in the thread's OpenSSL queue, for a message.
const char* opensslReason() {
  // ERR_get_error pops only the oldest error; the rest are cleared so a later failure does not
  // report a stale reason.
  const char* r = ERR_reason_error_string(ERR_get_error());
  ERR_clear_error();
  return r != nullptr ? r : "no reason given";
}

// A PEM read never asks for a pass phrase: an encrypted key fails to load instead of prompting.
int noPassphrase(char*, int, int, void*) { return -1; }

// out must hold md's full digest size; a failure throws with what naming the algorithm.
void digest(const EVP_MD* md, const Velk::ByteBuffer& data, unsigned char* out, const char* what) {
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1)
    VELK_THROW(0, "%s digest failed: %s", what, opensslReason());
}

// The DigestInfo that signRSA signs and verifyRSASign expects for data.
Velk::ByteBuffer digestInfoOf(const Velk::ByteBuffer& data) {
  // The result is the fixed header with the 20 SHA-1 bytes appended; extend grows the buffer and
  // returns where the new bytes go, so the digest lands right after the header.
  Velk::ByteBuffer info(MD5_LABELLED_SHA1_INFO, sizeof MD5_LABELLED_SHA1_INFO);
  digest(EVP_sha1(), data, info.extend(SHA1_SIZE), "SHA-1");
  return info;
}

// Copies the whole memory content of the BIO; an empty or failed BIO gives an empty buffer instead
// of throwing.
Velk::ByteBuffer bioBytes(BIO* mem) {
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  if (n <= 0 || data == nullptr) return Velk::ByteBuffer();
  return Velk::ByteBuffer(reinterpret_cast<const unsigned char*>(data), (CUINT4)n);
}

Bio readOnlyBio(const Velk::ByteBuffer& bytes) {
  // The BIO reads bytes in place, so bytes must outlive the returned Bio; because the length is an
  // int, a buffer beyond INT_MAX is seen only up to INT_MAX bytes.
  return Bio(BIO_new_mem_buf(bytes.data(), bytes.size() > (CUINT4)INT_MAX ? INT_MAX : (int)bytes.size()));
}

// Maps r into kind's class by modulo, e.g. 'L' with r = 200 gives 200 % 26 = 18, which is 's'; any
// kind not handled falls out of the switch and throws.
char passwordCharacter(UINT2 kind, unsigned char r) {
  switch (kind) {
    case 'L':
      return (char)('a' + r % 26);
    case 'U':
      return (char)('A' + r % 26);
    case '9':
      return (char)('0' + r % 10);
    case 'S': {
      // The 32 printable ASCII punctuation characters lie in four runs.
      int s = r % 32;
      // The four runs hold 15, 7, 6 and 4 characters; e.g. r = 52 gives s = 20, which lands in the
      // second run: 0x3A + 5 = 0x3F, '?'.
      if (s < 15) return (char)(0x21 + s);
      if (s < 22) return (char)(0x3A + s - 15);
      if (s < 28) return (char)(0x5B + s - 22);
      return (char)(0x7B + s - 28);
    }
  }
  VELK_THROW(0, "%s", "Illegal character in password template!");
}

}  // namespace

Velk::ByteBuffer CryptoProviderOpenSSL::randomBytes(CUINT4 count) {
  RAND_load_file("/dev/urandom", 1024);  // extra seed; OpenSSL seeds itself from the system as well
  Velk::ByteBuffer bytes;
  unsigned char* p = bytes.extend(count);
  for (CUINT4 done = 0; done < count;) {
    // RAND_bytes takes an int count, so a request above INT_MAX is filled in chunks, with done
    // tracking progress.
    int n = count - done > (CUINT4)INT_MAX ? INT_MAX : (int)(count - done);
    if (RAND_bytes(p + done, n) != 1) {
      // The whole buffer, including bytes already filled, is wiped before the throw.
      OPENSSL_cleanse(p, count);
      VELK_THROW(0, "RAND_bytes failed: %s", opensslReason());
    }
    done += (CUINT4)n;
  }
  return bytes;
}

void CryptoProviderOpenSSL::md5(Velk::ByteBuffer& data, Velk::ByteBuffer& out) {
  // Clearing out first means it holds nothing when digest throws; on success it gets MD5's 16
  // bytes.
  out.clear();
  unsigned char d[EVP_MAX_MD_SIZE];
  digest(EVP_md5(), data, d, "MD5");
  out.assign(d, 16);
}

int CryptoProviderOpenSSL::encryptAES(const unsigned char* key, const unsigned char* in, CUINT4 inLen,
                                      unsigned char* out, CUINT4* outLen) {
  // PKCS#7 always adds 1 to 16 bytes, e.g. inLen 20 gives (1 + 1) * 16 = 32 and inLen 32 gives 48;
  // the sum is taken in 64 bits so it cannot wrap, and EVP lengths are int, so anything above
  // INT_MAX is refused.
  uint64_t need = ((uint64_t)inLen / AES_BLOCK + 1) * AES_BLOCK;
  if (need > (uint64_t)INT_MAX) return AES_FAILED;
  if (*outLen < need) {
    *outLen = (CUINT4)need;
    return AES_OUTPUT_TOO_SMALL;
  }
  // The whole stated capacity is zeroed, not just the part the result will fill.
  std::memset(out, 0, *outLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n1 = 0, n2 = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, ZERO_IV) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n1, in, (int)inLen) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    // Here *outLen keeps its entry value, whereas decryptAES sets it to 0.
    OPENSSL_cleanse(out, *outLen);
    return AES_FAILED;
  }
  *outLen = (CUINT4)(n1 + n2);
  return AES_OK;
}

int CryptoProviderOpenSSL::decryptAES(const unsigned char* key, const unsigned char* in, CUINT4 inLen,
                                      unsigned char* out, CUINT4* outLen) {
  // Plaintext is never longer than its ciphertext, so a capacity of inLen is enough; the capacity
  // is checked before the length, so a short buffer reports AES_OUTPUT_TOO_SMALL even for a bad
  // length.
  if (*outLen < inLen) return AES_OUTPUT_TOO_SMALL;
  if (inLen % AES_BLOCK != 0) return AES_BAD_LENGTH;
  if (inLen > (CUINT4)INT_MAX) return AES_FAILED;
  std::memset(out, 0, *outLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n1 = 0, n2 = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, ZERO_IV) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n1, in, (int)inLen) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    // The blocks before a bad last one are no plaintext anyone asked for: nothing is handed out.
    OPENSSL_cleanse(out, *outLen);
    *outLen = 0;
    return AES_FAILED;
  }
  *outLen = (CUINT4)(n1 + n2);
  return AES_OK;
}

Velk::cwstring CryptoProviderOpenSSL::generatePassword(Velk::cwstring& passwordTemplate) {
  CUINT4 n = passwordTemplate.length();
  if (n == 0) VELK_THROW(0, "%s", "passwordTemplate is not set!");
  // Byte i picks character i; byte n + i picks the class of an R. Taking both from one byte would tie
  // the class to the byte's low bits and leave each class only a part of its characters.
  Velk::ByteBuffer r = randomBytes(2 * n);
  std::unique_ptr<char[]> text(new char[n + 1]);
  try {
    for (CUINT4 i = 0; i < n; i++) {
      UINT2 kind = passwordTemplate[i];
      // Only the low two bits select the class, e.g. a byte ending in 6 gives 6 & 3 = 2, which is
      // '9'.
      if (kind == 'R') kind = "LU9S"[r[n + i] & 3];
      text[i] = passwordCharacter(kind, r[i]);
    }
  } catch (...) {
    OPENSSL_cleanse(r.data(), r.size());
    OPENSSL_cleanse(text.get(), n);
    throw;
  }
  Velk::cwstring password(text.get(), n);
  OPENSSL_cleanse(r.data(), r.size());
  OPENSSL_cleanse(text.get(), n);
  return password;
}

void CryptoProviderOpenSSL::createRSAKey(RSAKeys& keys, CUINT4 keySizeInBits) {
  if (keySizeInBits % 8 != 0 || keySizeInBits < 512 || keySizeInBits > 2048)
    VELK_THROW(0, "%s", "Invalid parameter 'keySizeInBits'");
  // Each step returns 1 on success, and the first failure short-circuits the chain; gen and
  // exponent are freed by their holders on the throw.
  PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  std::unique_ptr<BIGNUM, BnFree> exponent(BN_new());
  EVP_PKEY* made = nullptr;
  if (!gen || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(gen.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), (int)keySizeInBits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(gen.get(), exponent.get()) != 1 ||
      EVP_PKEY_keygen(gen.get(), &made) != 1)
    VELK_THROW(0, "RSA key generation failed: %s", opensslReason());
  // key owns made only once generation has succeeded, so a failed keygen leaves nothing to free.
  Pkey key(made);

  // Secure memory: the private key's text is wiped when the BIO is freed.
  Bio privateBio(BIO_new(BIO_s_secmem()));
  if (!privateBio) VELK_THROW(0, "%s", "rsa_bio == NULL (BIO_new)");
  // The null cipher and password write the private key unencrypted, in the traditional PKCS#1
  // form.
  if (PEM_write_bio_PrivateKey_traditional(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1)
    VELK_THROW(0, "%s", "error PEM_write_bio_RSAPrivateKey");

  Bio publicBio(BIO_new(BIO_s_mem()));
  if (!publicBio) VELK_THROW(0, "%s", "rsa_bio == NULL (BIO_new)");
  unsigned char* der = nullptr;
  // i2d_PublicKey allocates der; derHolder frees it with OPENSSL_free on every path, including the
  // throw below.
  int derLen = i2d_PublicKey(key.get(), &der);  // RSA: the PKCS#1 RSAPublicKey
  std::unique_ptr<unsigned char, OpensslFree> derHolder(der);
  if (derLen <= 0 || PEM_write_bio(publicBio.get(), PEM_STRING_RSA_PUBLIC, "", der, derLen) <= 0)
    VELK_THROW(0, "%s", "error PEM_write_bio_RSAPublicKey");

  // keys is written only after both PEM texts are built, so a throw above leaves it unchanged.
  keys.privateKey.pem = bioBytes(privateBio.get());
  keys.privateKey.bits = keySizeInBits;
  keys.publicKey.pem = bioBytes(publicBio.get());
  keys.publicKey.bits = keySizeInBits;
}

void CryptoProviderOpenSSL::signRSA(RSAKey& privateKey, Velk::ByteBuffer& data, Velk::ByteBuffer& signature) {
  Bio in = readOnlyBio(privateKey.pem);
  Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  // A key of any other type is refused too; the error queue is cleared so its entries do not show
  // up in a later opensslReason.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    VELK_THROW(0, "%s", "error PEM_read_bio_RSAPrivateKey");
  }
  Velk::ByteBuffer info = digestInfoOf(data);
  // No signature digest set: the DigestInfo is padded (PKCS#1 v1.5, block type 1) and signed as is.
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t length = 0;
  // The first EVP_PKEY_sign, with a null output, only reports the maximum size (the modulus
  // length, e.g. 256 bytes for a 2048-bit key); the second call writes the signature and may lower
  // length, hence the substr.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, info.data(), info.size()) != 1 || length == 0) {
    ERR_clear_error();
    VELK_THROW(0, "%s", "RSA_sign failed");
  }
  Velk::ByteBuffer out;
  unsigned char* p = out.extend((CUINT4)length);
  if (EVP_PKEY_sign(ctx.get(), p, &length, info.data(), info.size()) != 1 || length == 0) {
    ERR_clear_error();
    VELK_THROW(0, "%s", "RSA_sign failed");
  }
  signature = out.substr(0, (CUINT4)length);
}

void CryptoProviderOpenSSL::verifyRSASign(RSAKey& publicKey, Velk::ByteBuffer& data,
                                          Velk::ByteBuffer& signature) {
  // Only the PKCS#1 form ("RSA PUBLIC KEY") is read; other PEM blocks are passed over.
  Bio in = readOnlyBio(publicKey.pem);
  unsigned char* der = nullptr;
  long derLen = 0;
  Pkey key;
  // PEM_bytes_read_bio looks for a block with this label and skips the others; der then belongs to
  // derHolder.
  if (in && PEM_bytes_read_bio(&der, &derLen, nullptr, PEM_STRING_RSA_PUBLIC, in.get(), noPassphrase,
                               nullptr) == 1) {
    std::unique_ptr<unsigned char, OpensslFree> derHolder(der);
    const unsigned char* p = der;
    // d2i_PublicKey advances p, so der is kept unchanged for freeing.
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, derLen));
  }
  if (!key) {
    ERR_clear_error();
    VELK_THROW(0, "%s", "PEM_read_bio_RSAPublicKey failed");
  }
  Velk::ByteBuffer expected = digestInfoOf(data);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t length = 0;
  Velk::ByteBuffer recovered;
  // verify_recover strips the type-1 padding and returns the signed bytes whole, so the
  // MD5-labelled DigestInfo is accepted exactly as signRSA built it.
  bool valid = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_verify_recover(ctx.get(), nullptr, &length, signature.data(), signature.size()) == 1;
  if (valid) {
    unsigned char* p = recovered.extend((CUINT4)length);
    // The length is compared first, so a recovered block of another size fails; CRYPTO_memcmp
    // takes the same time whatever the contents.
    valid = EVP_PKEY_verify_recover(ctx.get(), p, &length, signature.data(), signature.size()) == 1 &&
            length == expected.size() && CRYPTO_memcmp(p, expected.data(), length) == 0;
  }
  if (!valid) {
    ERR_clear_error();
    VELK_THROW(0, "%s", "RSA_verify failed");
  }
}

}  // namespace Security
}  // namespace Velk
