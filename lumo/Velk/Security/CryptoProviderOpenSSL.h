// Process-wide set-up of OpenSSL for a multi-threaded daemon, and a few cryptographic services
// (random bytes, MD5, AES, a template-driven password generator, RSA keys and signatures) that
// no daemon uses.
//
// The agent and the proxy call init() once before their first thread starts and cleanup() once
// after the last one has ended; every network thread calls threadInit() first and threadCleanup()
// last, so that its OpenSSL error queue does not outlive it. OpenSSL 1.1 and later lock
// internally and ignore the locking and thread-id callbacks; the lock array and the callbacks
// are still kept, so that the set-up reads the same on every OpenSSL this builds against.
#pragma once

#include <pthread.h>

#include "Velk/ByteBuffer.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace Security {

// An RSA key as PEM text: the private key in the PKCS#1 form ("BEGIN RSA PRIVATE KEY",
// unencrypted), the public key in the PKCS#1 form ("BEGIN RSA PUBLIC KEY"), not the
// subject-public-key-info form.
struct RSAKey {
  Velk::ByteBuffer pem;
  CUINT4 bits = 0;
};

struct RSAKeys {
  RSAKey publicKey;
  RSAKey privateKey;
};

class CryptoProviderOpenSSL {
 public:
  // Results of encryptAES and decryptAES.
  static constexpr int AES_OK = 0;
  static constexpr int AES_BAD_LENGTH = 1;        // ciphertext length not a multiple of 16
  static constexpr int AES_OUTPUT_TOO_SMALL = 2;  // out cannot hold the result
  static constexpr int AES_FAILED = 3;            // bad padding (wrong key, damaged data) or a failed call

  static void init();
  static void cleanup();
  static void threadInit();
  static void threadCleanup();
  // Locks mutex n when mode has the lock bit (1), else unlocks it.
  static void lockingCallback(int mode, int n, const char* file, int line);
  static unsigned long threadIdCallback();
  // Number of mutexes in the lock array (0 outside init..cleanup).
  static int lockCount();

  // count bytes from OpenSSL's generator; a failure of the generator throws "RAND_bytes failed".
  static Velk::ByteBuffer randomBytes(CUINT4 count);
  // digest := the 16-byte MD5 of data.
  static void md5(Velk::ByteBuffer& data, Velk::ByteBuffer& digest);

  // AES-256-CBC with PKCS#7 padding and the 32-byte key at key. The IV is 16 zero bytes: equal
  // plaintexts give equal ciphertexts, so this is weak, but the output is a format that stored
  // data depends on. *outLen is the capacity of out on entry and the bytes written on return.
  // Encryption writes inLen rounded up to the next multiple of 16 (a whole padding block when
  // inLen is one already); when out is smaller it only sets *outLen to that size and returns
  // AES_OUTPUT_TOO_SMALL. Neither function throws.
  static int encryptAES(const unsigned char* key, const unsigned char* in, CUINT4 inLen, unsigned char* out,
                        CUINT4* outLen);
  // Needs a capacity of at least inLen (else AES_OUTPUT_TOO_SMALL, *outLen unchanged) and inLen a
  // multiple of 16 (else AES_BAD_LENGTH). Padding that does not check out (a wrong key, damaged
  // data) gives AES_FAILED with out cleared and *outLen 0.
  static int decryptAES(const unsigned char* key, const unsigned char* in, CUINT4 inLen, unsigned char* out,
                        CUINT4* outLen);

  // One random character per template character: L a lower-case letter, U an upper-case letter,
  // 9 a digit, S one of the 32 printable ASCII punctuation characters, R any of these four classes.
  // Each is taken from one random byte modulo the class size, so within a class the first
  // characters are slightly more likely; the class of an R comes from a byte of its own. Throws
  // "passwordTemplate is not set!" for an empty template and "Illegal character in password template!" for
  // any other character.
  static Velk::cwstring generatePassword(Velk::cwstring& passwordTemplate);

  // A new RSA key pair (public exponent 65537). Sizes are limited to multiples of 8 from 512 to
  // 2048 bits, short by today's measure, because the keys' users expect them; anything else throws
  // "Invalid parameter 'keySizeInBits'".
  static void createRSAKey(RSAKeys& keys, CUINT4 keySizeInBits);
  // A PKCS#1 v1.5 signature over the SHA-1 of data, whose digest information names MD5 as its
  // algorithm while it carries the 20 SHA-1 bytes. Such signatures verify only with verifyRSASign,
  // not as standard SHA-1 signatures: the mislabelled digest is part of the format, and no
  // daemon relies on these signatures for security. An encrypted private key is refused.
  static void signRSA(RSAKey& privateKey, Velk::ByteBuffer& data, Velk::ByteBuffer& signature);
  // Returns when signature is signRSA's signature of data under the matching private key; else
  // throws "RSA_verify failed" ("PEM_read_bio_RSAPublicKey failed" for a key not in the PKCS#1
  // public form).
  static void verifyRSASign(RSAKey& publicKey, Velk::ByteBuffer& data, Velk::ByteBuffer& signature);
};

}  // namespace Security
}  // namespace Velk
