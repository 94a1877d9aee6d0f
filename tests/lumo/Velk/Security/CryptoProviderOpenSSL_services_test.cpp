// The crypto provider's services against the openssl command-line tool: AES, MD5, the RSA key
// forms and signatures; and the password templates' character classes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <set>
#include <string>

#include "Velk/ByteBuffer.h"
#include "Velk/Exception.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/VelkExpect.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using Velk::Security::CryptoProviderOpenSSL;
using Velk::Security::RSAKeys;
using velktest::readFile;
using velktest::TempDir;
using velktest::writeFile;

namespace {

class CryptoServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CryptoProviderOpenSSL::init(); }
  static void TearDownTestSuite() { CryptoProviderOpenSSL::cleanup(); }

  // Runs the openssl tool in the scratch directory; true when it exits with 0.
  bool openssl(const std::string& arguments) {
    std::string command = "cd '" + dir.path() + "' && openssl " + arguments + " 2>>openssl.err";
    int rc = system(command.c_str());
    if (rc != 0) ADD_FAILURE() << "openssl " << arguments << ": " << readFile(dir.file("openssl.err"));
    return rc == 0;
  }
  void put(const std::string& name, const ByteBuffer& b) {
    writeFile(dir.file(name), std::string((const char*)b.data(), b.size()));
  }
  ByteBuffer get(const std::string& name) {
    std::string s = readFile(dir.file(name));
    return ByteBuffer((const unsigned char*)s.data(), (CUINT4)s.size());
  }

  TempDir dir;
};

ByteBuffer bytesOf(const std::string& s) {
  return ByteBuffer((const unsigned char*)s.data(), (CUINT4)s.size());
}

std::string hex(const ByteBuffer& b) {
  ByteBuffer copy(b);
  return cwstring(copy.toHexString(1, nullptr, 0)).c_str();
}

std::string text(const ByteBuffer& b) { return std::string((const char*)b.data(), b.size()); }

template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const Velk::Exception& e) {
    return velktest::messageOf(e);
  }
  return "no exception";
}

TEST_F(CryptoServices, RandomBytes) {
  EXPECT_TRUE(CryptoProviderOpenSSL::randomBytes(0).isEmpty());
  ByteBuffer a = CryptoProviderOpenSSL::randomBytes(32), b = CryptoProviderOpenSSL::randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST_F(CryptoServices, Md5MatchesTheKnownAnswersAndTheTool) {
  ByteBuffer digest;
  ByteBuffer abc = bytesOf("abc"), empty;
  CryptoProviderOpenSSL::md5(abc, digest);
  EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  CryptoProviderOpenSSL::md5(empty, digest);
  EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");

  ByteBuffer data = CryptoProviderOpenSSL::randomBytes(1000);
  put("data", data);
  ASSERT_TRUE(openssl("dgst -md5 -binary -out md5 data"));
  CryptoProviderOpenSSL::md5(data, digest);
  EXPECT_EQ(digest, get("md5"));
}

TEST_F(CryptoServices, AesMatchesTheToolWithAZeroIv) {
  ByteBuffer key = CryptoProviderOpenSSL::randomBytes(32);
  for (CUINT4 size : {0u, 1u, 15u, 16u, 17u, 100u}) {
    SCOPED_TRACE(size);
    ByteBuffer plain = CryptoProviderOpenSSL::randomBytes(size);
    put("plain", plain);
    ASSERT_TRUE(openssl("enc -aes-256-cbc -K " + hex(key) +
                        " -iv 00000000000000000000000000000000 -in plain -out cipher"));
    ByteBuffer expected = get("cipher");
    EXPECT_EQ(expected.size(), (size / 16 + 1) * 16);

    unsigned char out[256];
    CUINT4 outLen = sizeof out;
    ASSERT_EQ(CryptoProviderOpenSSL::encryptAES(key.data(), plain.data(), size, out, &outLen), 0);
    EXPECT_EQ(ByteBuffer(out, outLen), expected);

    unsigned char back[256];
    CUINT4 backLen = sizeof back;
    ASSERT_EQ(CryptoProviderOpenSSL::decryptAES(key.data(), out, outLen, back, &backLen), 0);
    EXPECT_EQ(ByteBuffer(back, backLen), plain);
  }
}

TEST_F(CryptoServices, AesResultCodes) {
  ByteBuffer key = CryptoProviderOpenSSL::randomBytes(32);
  ByteBuffer plain = CryptoProviderOpenSSL::randomBytes(16);
  unsigned char out[64];

  CUINT4 len = 16;  // a whole padding block makes 32
  EXPECT_EQ(CryptoProviderOpenSSL::encryptAES(key.data(), plain.data(), 16, out, &len), 2);
  EXPECT_EQ(len, 32u);
  len = 32;
  ASSERT_EQ(CryptoProviderOpenSSL::encryptAES(key.data(), plain.data(), 16, out, &len), 0);
  EXPECT_EQ(len, 32u);
  ByteBuffer cipher(out, 32);

  unsigned char back[64];
  len = 31;
  EXPECT_EQ(CryptoProviderOpenSSL::decryptAES(key.data(), cipher.data(), 32, back, &len), 2);
  EXPECT_EQ(len, 31u) << "unchanged";
  len = sizeof back;
  EXPECT_EQ(CryptoProviderOpenSSL::decryptAES(key.data(), cipher.data(), 20, back, &len), 1);

  // Damaged data: the padding block's last byte turns from 0x10 into 0x90, which no padding has.
  ByteBuffer damaged(cipher);
  damaged[15] ^= 0x80;
  len = sizeof back;
  std::memset(back, 0xAB, sizeof back);
  EXPECT_EQ(CryptoProviderOpenSSL::decryptAES(key.data(), damaged.data(), 32, back, &len), 3);
  EXPECT_EQ(len, 0u);
  const unsigned char zeros[sizeof back] = {0};
  EXPECT_EQ(ByteBuffer(back, sizeof back), ByteBuffer(zeros, sizeof zeros)) << "nothing of it is handed out";
}

TEST_F(CryptoServices, RsaKeysAreThePkcs1FormsTheToolWrites) {
  struct Case {
    CUINT4 bits;
    bool valid;
  };
  for (Case c : {Case{1001, false}, Case{504, false}, Case{4096, false}, Case{0, false}, Case{512, true},
                 Case{1000, true}, Case{1024, true}}) {
    SCOPED_TRACE(c.bits);
    RSAKeys keys;
    if (!c.valid) {
      EXPECT_EQ(failure([&] { CryptoProviderOpenSSL::createRSAKey(keys, c.bits); }),
                "Invalid parameter 'keySizeInBits'");
      continue;
    }
    CryptoProviderOpenSSL::createRSAKey(keys, c.bits);
    EXPECT_EQ(keys.privateKey.bits, c.bits);
    EXPECT_EQ(keys.publicKey.bits, c.bits);
    put("private.pem", keys.privateKey.pem);
    EXPECT_EQ(text(keys.privateKey.pem).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    ASSERT_TRUE(openssl("rsa -in private.pem -traditional -out again.pem"));
    EXPECT_EQ(get("again.pem"), keys.privateKey.pem);
    ASSERT_TRUE(openssl("rsa -in private.pem -RSAPublicKey_out -out public.pem"));
    EXPECT_EQ(get("public.pem"), keys.publicKey.pem);
    ASSERT_TRUE(openssl("rsa -in private.pem -noout -text -out text"));
    EXPECT_NE(readFile(dir.file("text")).find("(" + std::to_string(c.bits) + " bit"), std::string::npos);
    EXPECT_NE(readFile(dir.file("text")).find("publicExponent: 65537"), std::string::npos);
  }
}

TEST_F(CryptoServices, SignaturesCarryASha1DigestUnderTheMd5Label) {
  RSAKeys keys;
  CryptoProviderOpenSSL::createRSAKey(keys, 1024);
  put("private.pem", keys.privateKey.pem);
  ByteBuffer data = bytesOf("the data to sign");
  put("data", data);

  // The tool signs the DigestInfo {MD5, 20-byte SHA-1 of data} with plain PKCS#1 v1.5 padding.
  ASSERT_TRUE(openssl("dgst -sha1 -binary -out sha1 data"));
  ByteBuffer info =
      bytesOf(std::string("\x30\x24\x30\x0c\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05\x05\x00\x04\x14", 18));
  info.append(get("sha1"));
  put("info", info);
  ASSERT_TRUE(openssl("pkeyutl -sign -inkey private.pem -in info -out expected.sig"));

  ByteBuffer signature;
  CryptoProviderOpenSSL::signRSA(keys.privateKey, data, signature);
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(signature, get("expected.sig"));
  CryptoProviderOpenSSL::verifyRSASign(keys.publicKey, data, signature);

  // Refused: one byte of data changed, a damaged or empty signature, a standard SHA-1 signature,
  // another key, a key in the subject-public-key-info form, an encrypted private key.
  ByteBuffer changed(data);
  changed[0] ^= 1;
  ByteBuffer damaged(signature);
  damaged[10] ^= 1;
  ByteBuffer none;
  ASSERT_TRUE(openssl("dgst -sha1 -sign private.pem -out standard.sig data"));
  ByteBuffer standard = get("standard.sig");
  RSAKeys other;
  CryptoProviderOpenSSL::createRSAKey(other, 1024);
  struct Refusal {
    Velk::Security::RSAKey* key;
    ByteBuffer* data;
    ByteBuffer* signature;
  };
  for (Refusal r : {Refusal{&keys.publicKey, &changed, &signature}, Refusal{&keys.publicKey, &data, &damaged},
                    Refusal{&keys.publicKey, &data, &none}, Refusal{&keys.publicKey, &data, &standard},
                    Refusal{&other.publicKey, &data, &signature}}) {
    EXPECT_EQ(failure([&] { CryptoProviderOpenSSL::verifyRSASign(*r.key, *r.data, *r.signature); }),
              "RSA_verify failed");
  }

  ASSERT_TRUE(openssl("rsa -in private.pem -pubout -out spki.pem"));
  Velk::Security::RSAKey spki{get("spki.pem"), 1024};
  EXPECT_EQ(failure([&] { CryptoProviderOpenSSL::verifyRSASign(spki, data, signature); }),
            "PEM_read_bio_RSAPublicKey failed");
  EXPECT_EQ(failure([&] { CryptoProviderOpenSSL::signRSA(keys.publicKey, data, signature); }),
            "error PEM_read_bio_RSAPrivateKey");

  ASSERT_TRUE(openssl("rsa -in private.pem -aes256 -passout pass:secret -traditional -out locked.pem"));
  Velk::Security::RSAKey locked{get("locked.pem"), 1024};
  EXPECT_EQ(failure([&] { CryptoProviderOpenSSL::signRSA(locked, data, signature); }),
            "error PEM_read_bio_RSAPrivateKey");
}

TEST(CryptoProviderOpenSSL, PasswordTemplates) {
  auto generate = [](const char* t) {
    cwstring tpl(t);
    return std::string(CryptoProviderOpenSSL::generatePassword(tpl).c_str());
  };
  for (int round = 0; round < 100; round++) {
    std::string p = generate("LU99S");
    ASSERT_EQ(p.size(), 5u);
    EXPECT_TRUE(islower((unsigned char)p[0])) << p;
    EXPECT_TRUE(isupper((unsigned char)p[1])) << p;
    EXPECT_TRUE(isdigit((unsigned char)p[2]) && isdigit((unsigned char)p[3])) << p;
    EXPECT_TRUE(ispunct((unsigned char)p[4])) << p;
  }

  // Long runs of one class reach every character of it and nothing else; R reaches all four classes
  // whole.
  struct Class {
    char kind;
    int (*member)(int);
    size_t size;
  };
  for (Class c : {Class{'L', islower, 26}, Class{'U', isupper, 26}, Class{'9', isdigit, 10},
                  Class{'S', ispunct, 32}, Class{'R', isgraph, 94}}) {
    SCOPED_TRACE(c.kind);
    cwstring tpl(std::string(3000, c.kind).c_str());
    std::string p = CryptoProviderOpenSSL::generatePassword(tpl).c_str();
    EXPECT_EQ(std::string(tpl.c_str()), std::string(3000, c.kind)) << "the template is not changed";
    std::set<char> seen(p.begin(), p.end());
    for (char ch : seen) EXPECT_TRUE(c.member((unsigned char)ch)) << ch;
    EXPECT_EQ(seen.size(), c.size);
  }

  for (const char* bad : {"", "LUx", "l", "u", "LU9S R"}) {
    SCOPED_TRACE(bad);
    cwstring tpl(bad);
    EXPECT_EQ(failure([&] { CryptoProviderOpenSSL::generatePassword(tpl); }),
              *bad ? "Illegal character in password template!" : "passwordTemplate is not set!");
  }
}

}  // namespace
