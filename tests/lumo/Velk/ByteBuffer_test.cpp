/*
 * Tests ByteBuffer as a byte value type: copies, moves, self-assignment and appends that read from
 * the buffer's own bytes, growth and the 32-bit size limit, range checks that throw ERR_RANGE,
 * in-place narrowing with keepRange, search and replace, Base64 and hex conversions, the hex dump
 * layout and file round trips. Small helpers convert between std::string and ByteBuffer or
 * cwstring so expectations can be written as string literals. Error paths are checked by the code
 * a Velk exception carries, through thrownCode and EXPECT_VELK_CODE. File tests run in a fresh
 * temporary directory that is removed afterwards.
 */
#include "Velk/ByteBuffer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "Velk/cwstring.h"
#include "tests/support/VelkExpect.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using velktest::thrownCode;

namespace {

// Passes the size, so embedded zero bytes are copied rather than ending the input.
ByteBuffer B(const std::string& s) { return ByteBuffer((const unsigned char*)s.data(), (CUINT4)s.size()); }

// Reads exactly size bytes, so zero and high bytes compare exactly.
std::string S(const ByteBuffer& b) { return std::string((const char*)b.data(), b.size()); }

std::string S(cwstring s) { return std::string(s.c_str(), s.length()); }

}  // namespace

TEST(ByteBuffer, ValueSemantics) {
  ByteBuffer empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.data(), ByteBuffer().data()) << "empty buffers share one sentinel";
  // Indexing an empty buffer throws instead of reaching the shared sentinel.
  EXPECT_VELK_CODE(empty[0], Velk::ERR_RANGE);

  ByteBuffer a = B("abc");
  ByteBuffer copy(a);
  // Writing through the copy leaves a unchanged, so copies own separate storage.
  copy[0] = 'x';
  EXPECT_EQ(S(a), "abc");
  EXPECT_EQ(S(copy), "xbc");
  EXPECT_VELK_CODE(copy[3], Velk::ERR_RANGE);

  // Self-assignment must keep the contents rather than free them before copying.
  a = a;
  EXPECT_EQ(S(a), "abc");
  // The source lies inside the destination: bytes 1 and 2 of "abc" become the whole buffer.
  a.assign(a.data() + 1, 2);
  EXPECT_EQ(S(a), "bc") << "assigning a part of itself";
  // A zero length empties the buffer whatever the pointer.
  a.assign(a.data(), 0);
  EXPECT_TRUE(a.isEmpty());
  EXPECT_TRUE(B("ab") == B("ab"));
  EXPECT_TRUE(B("ab") != B("abc"));
  // Comparison is bytewise, so case differences count.
  EXPECT_TRUE(B("ab") != B("aB"));

  ByteBuffer moved(std::move(copy));
  EXPECT_EQ(S(moved), "xbc");
  moved.clear();
  EXPECT_TRUE(moved.isEmpty());
}

TEST(ByteBuffer, AppendGrowsAndHandlesItsOwnBytes) {
  ByteBuffer b = B("ab");
  b.append(b);
  EXPECT_EQ(S(b), "abab") << "append of a buffer to itself doubles it";
  // From "abab", bytes 1 and 2 are "ba", giving "ababba"; the source points into storage that
  // growth may move.
  b.append(b.data() + 1, 2);
  EXPECT_EQ(S(b), "ababba");

  ByteBuffer grown;
  std::string expected;
  // 5000 single-byte appends force repeated growth; every 1000 bytes a 3-byte self-append from the
  // middle, for example bytes 499 to 501 at i 999, checks self-reference across a reallocation.
  for (int i = 0; i < 5000; ++i) {
    unsigned char c = (unsigned char)(i * 7);
    grown.append(&c, 1);
    expected += (char)c;
    if (i % 1000 == 999) {
      grown.append(grown.data() + i / 2, 3);
      expected += expected.substr(i / 2, 3);
    }
  }
  EXPECT_TRUE(S(grown) == expected);

  ByteBuffer r = B("xy");
  r.reserve(100);
  EXPECT_EQ(S(r), "xy") << "reserve keeps the contents";
  // extend returns the start of the new bytes, right after the old size of 2.
  unsigned char* tail = r.extend(3);
  EXPECT_EQ(tail, r.data() + 2);
  EXPECT_EQ(S(r), std::string("xy\0\0\0", 5)) << "extend adds zero bytes";
}

TEST(ByteBuffer, SizesBeyond32BitsAreRefused) {
  ByteBuffer b = B("a");
  // 1 plus 0xFFFFFFFF does not fit 32 bits; both calls throw ERR_NO_STORAGE.
  EXPECT_EQ(thrownCode([&] { b.extend(0xFFFFFFFF); }), Velk::ERR_NO_STORAGE);
  EXPECT_EQ(thrownCode([&] { b.append(b.data(), 0xFFFFFFFF); }), Velk::ERR_NO_STORAGE);
  EXPECT_EQ(S(b), "a") << "a refused append changes nothing";
}

TEST(ByteBuffer, Substr) {
  struct Case {
    CUINT4 pos, len;
    const char* expected;  // null: throws 0x10002
  } cases[] = {{0, 3, "abc"},   {1, 2, "bc"},    {3, 0, ""},
               {2, 2, nullptr}, {4, 0, nullptr}, {1, 0xFFFFFFFF, nullptr}};
  ByteBuffer b = B("abc");
  for (auto& c : cases) {
    if (c.expected == nullptr) {
      EXPECT_EQ(thrownCode([&] { b.substr(c.pos, c.len); }), Velk::ERR_RANGE) << c.pos << "," << c.len;
    } else {
      EXPECT_EQ(S(b.substr(c.pos, c.len)), c.expected) << c.pos << "," << c.len;
    }
  }
  // With one argument the rest is taken; pos 3, equal to the size, gives empty, and 4 throws.
  EXPECT_EQ(S(b.substr(1)), "bc");
  EXPECT_TRUE(b.substr(3).isEmpty());
  EXPECT_VELK_CODE(b.substr(4), Velk::ERR_RANGE);
}

TEST(ByteBuffer, KeepRangeWithoutCopying) {
  struct Case {
    CUINT4 pos, len;
    const char* expected;  // null: throws 0x10002 and changes nothing
  } cases[] = {{0, 6, "abcdef"}, {2, 3, "cde"},   {5, 1, "f"},     {3, 0, ""},
               {6, 0, ""},       {4, 3, nullptr}, {7, 0, nullptr}, {1, 0xFFFFFFFF, nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.len));
    ByteBuffer b = B("abcdef");
    // before lets the test check that keepRange moves the data pointer forward by pos instead of
    // copying.
    const unsigned char* before = b.data();
    if (c.expected == nullptr) {
      EXPECT_EQ(thrownCode([&] { b.keepRange(c.pos, c.len); }), Velk::ERR_RANGE);
      EXPECT_EQ(S(b), "abcdef");
      continue;
    }
    b.keepRange(c.pos, c.len);
    EXPECT_EQ(S(b), c.expected);
    if (c.len == 0) {
      EXPECT_EQ(b.data(), ByteBuffer().data()) << "an empty range frees the block";
      continue;
    }
    EXPECT_EQ(b.data(), before + c.pos) << "the bytes stay where they were";
  }

  // A kept range behaves as any buffer: it grows, is copied, moved, narrowed again and freed.
  ByteBuffer b = B("0123456789");
  b.keepRange(3, 4);
  b.append(B("xy"));
  EXPECT_EQ(S(b), "3456xy") << "growing within the block overwrites what followed the range";
  b.append(B(std::string(100, 'z')));
  EXPECT_EQ(S(b), "3456xy" + std::string(100, 'z')) << "growing past the block moves the bytes";
  // (4,3) on "3456xyzz..." keeps "xyz", then (1,1) keeps "y".
  b.keepRange(4, 3);
  b.keepRange(1, 1);
  EXPECT_EQ(S(b), "y");
  ByteBuffer copy(b);
  ByteBuffer moved(std::move(b));
  EXPECT_EQ(S(copy), "y");
  EXPECT_EQ(S(moved), "y");
  moved = B("new");
  EXPECT_EQ(S(moved), "new");
}

TEST(ByteBuffer, FindReplaceReverse) {
  struct FindCase {
    const char* bytes;
    const char* sub;
    CUINT4 start;
    int32_t expected;
  } finds[] = {{"abc", "", 1, 1},
               {"abc", "c", 3, -1},
               {"abc", "abcd", 0, -1},
               {"abcabc", "bc", 2, 4},
               {"", "", 0, -1}};
  for (auto& c : finds) EXPECT_EQ(B(c.bytes).find(B(c.sub), c.start), c.expected) << c.bytes << "/" << c.sub;
  EXPECT_EQ(B("abc").find((unsigned char)'c'), 2);
  EXPECT_EQ(B("abc").find((unsigned char)'z'), -1);

  struct ReplaceCase {
    const char* bytes;
    const char* from;
    const char* to;
    const char* expected;
    CUINT4 count;
  } replaces[] = {
      {"aa", "a", "", "", 2},     {"%a%", "%", "%%", "%%a%%", 2}, {"aaa", "aa", "b", "ba", 1},
      {"abc", "", "x", "abc", 0}, {"abc", "b", "b", "abc", 0},    {"abc", "x", "y", "abc", 0},
  };
  for (auto& c : replaces) {
    ByteBuffer b = B(c.bytes), from = B(c.from), to = B(c.to);
    EXPECT_EQ(b.replace(from, to), c.count) << c.bytes;
    EXPECT_EQ(S(b), c.expected) << c.bytes;
  }
  ByteBuffer text =
      B("a\xE9"
        "b");
  cwstring from("\xE9"), to("--");
  EXPECT_EQ(text.replace(from, to), 1u) << "texts are replaced by their narrow copies";
  EXPECT_EQ(S(text), "a--b");
  // Replacing a text with itself counts 0, as with equal buffers.
  EXPECT_EQ(text.replace(to, to), 0u);

  ByteBuffer r = B("abcd");
  r.reverse();
  EXPECT_EQ(S(r), "dcba");
  ByteBuffer one = B("x");
  one.reverse();
  EXPECT_EQ(S(one), "x");
}

TEST(ByteBuffer, Base64) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {std::string("\xFB\xFF\0", 3), "+/8A"}};
  // Decoding into a buffer holding "old" checks that the result replaces the contents, an empty
  // text included.
  for (auto& c : cases) {
    EXPECT_EQ(S(B(c.bytes).toBase64()), c.text) << c.text;
    ByteBuffer back = B("old");
    cwstring t(c.text);
    back.fromBase64(t);
    EXPECT_EQ(S(back), c.bytes) << c.text;
  }

  struct DecodeCase {
    const char* text;
    const char* expected;
  } decodes[] = {{"Y Q = =", "a"}, {"YQ=", "old"}, {"\nYW\r\nJj\n", "abc"}, {"!!", ""}, {"YW=j", "a"}};
  for (auto& c : decodes) {
    ByteBuffer b = B("old");
    cwstring t(c.text);
    b.fromBase64(t);
    EXPECT_EQ(S(b), c.expected) << c.text;
  }
}

TEST(ByteBuffer, HexString) {
  const ByteBuffer b = B("\x0A\xFF");
  struct Case {
    CBOOL lower;
    const char* separator;
    CBOOL withLength;
    const char* expected;
  } cases[] = {{1, ":", 1, "2: 0a:ff"}, {0, "", 0, "0AFF"}, {0, nullptr, 0, "0AFF"}, {1, ", ", 0, "0a, ff"}};
  for (auto& c : cases) EXPECT_EQ(S(b.toHexString(c.lower, c.separator, c.withLength)), c.expected);
  EXPECT_EQ(S(ByteBuffer().toHexString(1, ":", 1)), "0: ");
}

TEST(ByteBuffer, HexDump) {
  std::string bytes = "0123456789abcdef\x01XYZ";
  testing::internal::CaptureStdout();
  ByteBuffer::hexDump((CUINT4)bytes.size(), (const unsigned char*)bytes.data());
  ByteBuffer::hexDump(0, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  CUINT4 sum = 0;
  // The expected checksum field is the sum of each byte shifted left by five bits, the value
  // hexDump prints after "crc32:". Lines hold 16 bytes with ':' after the eighth, a short last
  // line is padded so the text column lines up, and nonprintable bytes show as '.'.
  for (unsigned char c : bytes) sum += (CUINT4)c << 5;
  char head[64];
  snprintf(head, sizeof head, "hexDump (20/0x14), crc32: %08X:\n", sum);
  EXPECT_EQ(out, std::string(head) +
                     "0000  30 31 32 33 34 35 36 37:38 39 61 62 63 64 65 66  0123456789abcdef\n"
                     "0010  01 58 59 5a                                      .XYZ\n"
                     "hexDump (0/0x0), crc32: 00000000:\n");
}

class ByteBufferFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bbXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The removal is itself checked, so a test that leaves an undeletable file fails.
  void TearDown() override { EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
  std::string dir_;
};

TEST_F(ByteBufferFile, RoundTripAndFailures) {
  cwstring path((dir_ + "/data.bin").c_str());
  ByteBuffer b = B(std::string("\0\x01\xFFzz", 5));
  // The round trip keeps zero and 0xFF bytes; writing an empty buffer afterwards truncates the
  // file.
  b.toFile(path);
  EXPECT_EQ(ByteBuffer::fromFile(path), b);
  ByteBuffer().toFile(path);
  EXPECT_TRUE(ByteBuffer::fromFile(path).isEmpty()) << "writing truncates";

  // A path under a missing directory makes both read and write throw with errno ENOENT as the
  // code, and the message quotes the path.
  cwstring missing((dir_ + "/none/x").c_str());
  try {
    ByteBuffer::fromFile(missing);
    ADD_FAILURE() << "no exception";
  } catch (const Velk::Exception& e) {
    EXPECT_EQ(e.code(), (CUINT4)ENOENT);
    EXPECT_EQ(velktest::messageOf(e), "File open error for file '" + dir_ + "/none/x'");
  }
  EXPECT_VELK_CODE(b.toFile(missing), ENOENT);

  // A file that is replaced by a link is not followed when written.
  cwstring link((dir_ + "/link").c_str());
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  // ELOOP is the errno of an open that refuses to follow a final symbolic link; the empty target
  // shows nothing was written through it.
  EXPECT_VELK_CODE(B("evil").toFile(link), ELOOP);
  EXPECT_TRUE(ByteBuffer::fromFile(path).isEmpty()) << "the link's target is untouched";
}
