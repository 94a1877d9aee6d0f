/*
 * Tests the conversions between UTF-8 and 16-bit units, wildcard matching, byte-wise case and trim
 * helpers, wide string copying, and the narrow and wide formatters. Without UTF8_STRICT,
 * Utf8ToWideEx writes one '?' for each malformed sequence. With it, the call returns -2 and keeps
 * the units already written. A return of -1 means the room ran out, and a room of 0 only counts.
 * An incomplete sequence at the end of the input is dropped in both modes. The length functions
 * must agree with what the converters write.
 */
#include "globals/StringHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds an expected unit vector from a brace list.
std::vector<UINT2> units(std::initializer_list<UINT2> u) { return std::vector<UINT2>(u); }

struct DecodeCase {
  const char* name;
  std::string bytes;
  CUINT4 flags;
  CUINT4 dstSize;  // 0: as many units as bytes
  // rc is the number of units, -1 when the room ran out, or -2 when strict decoding met a
  // malformed sequence.
  int rc;
  std::vector<UINT2> out;
};

TEST(Utf8ToWideEx, DecodesAndMarksInvalidInput) {
  const DecodeCase cases[] = {
      {"two-byte form", "\xC3\xA9", 0, 2, 1, units({0xE9})},
      {"three-byte form", "\xE2\x82\xAC", 0, 0, 1, units({0x20AC})},
      {"overlong becomes one mark", "\xC0\x81", 0, 0, 1, units({'?'})},
      {"overlong is fatal when strict", "\xC0\x81", UTF8_STRICT, 0, -2, units({})},
      {"beyond 0xFFFF uses up all four bytes", "\xF0\x9F\x98\x80", 0, 0, 1, units({'?'})},
      {"five-byte form is one mark",
       "\xF8\x88\x80\x80\x80"
       "A",
       0, 0, 2, units({'?', 'A'})},
      {"missing continuation is read again",
       "\xC3"
       "A",
       0, 0, 2, units({'?', 'A'})},
      {"stray continuation byte",
       "A\x80"
       "B",
       0, 0, 3, units({'A', '?', 'B'})},
      {"bytes 0xFE and 0xFF never lead", "\xFE\xFF", 0, 0, 2, units({'?', '?'})},
      {"strict keeps what came before", "AB\xFF", UTF8_STRICT, 0, -2, units({'A', 'B'})},
      {"incomplete end is dropped", "A\xC3", UTF8_STRICT, 0, 1, units({'A'})},
      {"incomplete three-byte end", "A\xE2\x82", 0, 0, 1, units({'A'})},
      {"no room left", "ABC", 0, 2, -1, units({'A', 'B'})},
      {"terminator passes through", std::string("A\0", 2), 0, 0, 2, units({'A', 0})},
      {"surrogate unit is an ordinary unit", "\xED\xA0\x80", 0, 0, 1, units({0xD800})},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CUINT4 room = c.dstSize ? c.dstSize : static_cast<CUINT4>(c.bytes.size());
    // One extra unit pre-filled with 0x5555 acts as a guard beyond the room given to the
    // converter.
    std::vector<UINT2> dst(room + 1, 0x5555);
    int rc = Utf8ToWideEx(c.flags, c.bytes.data(), static_cast<CUINT4>(c.bytes.size()), dst.data(), room);
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.out, std::vector<UINT2>(dst.begin(), dst.begin() + c.out.size()));
    // Checks the first unit after the expected output, which is the guard when the whole room was
    // used.
    EXPECT_EQ(0x5555, dst[c.out.size()]) << "wrote past the units it reported";
    // For lenient decodes that succeed, Utf8ToWideLength and a call with room 0 must both return
    // the same count as the real conversion.
    if (c.flags == 0 && c.rc >= 0) {
      EXPECT_EQ(c.rc, Utf8ToWideLength(c.bytes.data(), static_cast<CUINT4>(c.bytes.size())));
      EXPECT_EQ(c.rc, Utf8ToWideEx(0, c.bytes.data(), static_cast<CUINT4>(c.bytes.size()), dst.data(), 0))
          << "room 0 must count, not write";
    }
  }
}

TEST(Utf8ToWideLength, CountsMarksAndDropsIncompleteEnd) {
  EXPECT_EQ(3, Utf8ToWideLength("A\x80"
                                "B",
                                3));
  // The trailing three-byte lead has only one continuation byte, so it is dropped and only "A"
  // counts.
  EXPECT_EQ(1, Utf8ToWideLength("A\xE2\x82", 3));
  EXPECT_EQ(0, Utf8ToWideLength("", 0));
}

TEST(WideToUtf8, EncodesWithinRoom) {
  const UINT2 src[] = {0x41, 0xE9, 0x20AC};
  char dst[8] = {};
  // The three units encode to 1, 2 and 3 bytes, 6 in all, which exactly fills a room of 6.
  EXPECT_EQ(6, WideToUtf8(src, 3, dst, 6));
  EXPECT_EQ(std::string("\x41\xC3\xA9\xE2\x82\xAC"), std::string(dst, 6));

  char small[8] = {};
  // With 5 bytes of room the first two units take 3 bytes and the 3-byte unit no longer fits. The
  // result is -1, and no partial sequence is written, so small[3] stays 0.
  EXPECT_EQ(-1, WideToUtf8(src, 3, small, 5));
  EXPECT_EQ(std::string("\x41\xC3\xA9"), std::string(small, 3)) << "bytes written before the overflow stay";
  EXPECT_EQ(0, small[3]);

  char untouched = 'x';
  // A room of 0 returns the 6 bytes needed and writes nothing.
  EXPECT_EQ(6, WideToUtf8(src, 3, &untouched, 0));
  EXPECT_EQ('x', untouched);
}

// Every unit survives the way out and back; both length functions agree with what is written.
TEST(Utf8RoundTrip, EveryUnitAndRandomTexts) {
  // All 65536 unit values, including 0 and the surrogate range, must survive the round trip.
  std::vector<UINT2> all(0x10000);
  for (CUINT4 u = 0; u < all.size(); ++u) all[u] = static_cast<UINT2>(u);

  // A fixed seed makes the random texts the same on every run.
  std::mt19937 rng(7);
  std::vector<std::vector<UINT2>> texts = {all, {}};
  for (int i = 0; i < 200; ++i) {
    std::vector<UINT2> t(rng() % 40);
    for (UINT2& u : t) {
      // Mix the three encoded widths evenly.
      switch (rng() % 3) {
        case 0:
          u = static_cast<UINT2>(rng() % 0x80);
          break;
        case 1:
          u = static_cast<UINT2>(0x80 + rng() % (0x800 - 0x80));
          break;
        default:
          u = static_cast<UINT2>(0x800 + rng() % (0x10000 - 0x800));
          break;
      }
    }
    texts.push_back(t);
  }

  for (const std::vector<UINT2>& t : texts) {
    CUINT4 n = static_cast<CUINT4>(t.size());
    int need = WideToUtf8Length(t.data(), n);
    // One spare byte of room still has to yield exactly need bytes, so the length function and the
    // encoder agree.
    std::string bytes(need + 1, '\0');
    ASSERT_EQ(need, WideToUtf8(t.data(), n, bytes.data(), static_cast<CUINT4>(bytes.size())));
    ASSERT_EQ(static_cast<int>(n), Utf8ToWideLength(bytes.data(), need));
    std::vector<UINT2> back(n + 1);
    // Strict decoding must accept everything the encoder produced and give back the same number of
    // units.
    ASSERT_EQ(static_cast<int>(n), Utf8ToWideEx(UTF8_STRICT, bytes.data(), need, back.data(), n + 1));
    back.resize(n);
    ASSERT_EQ(t, back);
  }
}

TEST(StrMatchWild, TrailingStarAndCase) {
  struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"Admins", "adm*", true}, {"ad", "adm*", false}, {"x", "*", true},      {"", "*", true},
      {"", "", false},          {"abc", "", false},    {"ABC", "abc", true},  {"abcd", "abc", false},
      {"a*c", "a*c", true},     {"abc", "a*c", false}, {"adm", "adm*", true},
  };
  // StrMatchWild returns 0 on a match and ignores case. Only a trailing '*' acts as a wildcard, so
  // "a*c" matches only the literal text. An empty pattern matches nothing, not even an empty text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.match, StrMatchWild(c.text, c.pattern) == 0) << c.text << " / " << c.pattern;
  }
}

TEST(NarrowText, CaseTrimAndSplit) {
  char text[] = "Ab\xC9z-Q";
  // StrLower and StrUpper change only ASCII letters; bytes from 0x80 upwards are left as they are.
  StrLower(text);
  EXPECT_STREQ("ab\xC9z-q", text) << "bytes from 0x80 up stay as they are";
  StrUpper(text);
  EXPECT_STREQ("AB\xC9Z-Q", text);
  EXPECT_EQ(0, StrICmp("GrOuP", "group"));
  // StrICmp compares without case, so "b" sorts after "A".
  EXPECT_GT(StrICmp("b", "A"), 0);

  struct {
    const char* src;
    const char* out;
  } trims[] = {{"  a b  ", "a b"}, {"   ", ""}, {"", ""}, {"\ta\t", "\ta\t"}, {"x", "x"}};
  // TrimSpaces strips spaces only, never tabs, from both ends. dst is pre-filled with '#' so the
  // string comparison also proves a terminator was written.
  for (const auto& t : trims) {
    char dst[16];
    std::memset(dst, '#', sizeof dst);
    TrimSpaces(dst, t.src);
    EXPECT_STREQ(t.out, dst) << '"' << t.src << '"';
  }
  TrimSpaces(nullptr, "a");  // does nothing

  char list[] = ",a,,b;";
  char* state = nullptr;
  std::vector<std::string> parts;
  // As with strtok_r, runs of delimiters yield no empty tokens, so ",a,,b;" gives just "a" and
  // "b".
  for (char* p = StrTokR(list, ",;", &state); p; p = StrTokR(nullptr, ",;", &state)) parts.push_back(p);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), parts);
}

TEST(WideText, CopyConcatenateCompareAndSearch) {
  const UINT2 ab[] = {'a', 'b', 0};
  UINT2 dst[8];

  std::fill(std::begin(dst), std::end(dst), 0x7777);
  // WideNCopy returns a pointer just past the last unit copied before the terminator. Within n it
  // pads with zeros, so units 2 and 3 become 0 and unit 4 is untouched.
  EXPECT_EQ(dst + 2, WideNCopy(dst, ab, 4));
  EXPECT_EQ(units({'a', 'b', 0, 0, 0x7777}), std::vector<UINT2>(dst, dst + 5));

  std::fill(std::begin(dst), std::end(dst), 0x7777);
  // With n equal to the length no terminator is written, and the unit after the copy keeps 0x7777.
  EXPECT_EQ(dst + 2, WideNCopy(dst, ab, 2));
  EXPECT_EQ(units({'a', 'b', 0x7777}), std::vector<UINT2>(dst, dst + 3)) << "no terminator within n";

  WideCopy(dst, ab);
  WideCat(dst, ab);
  EXPECT_EQ(4u, WideLen(dst));
  EXPECT_EQ(units({'a', 'b', 'a', 'b', 0}), std::vector<UINT2>(dst, dst + 5));

  EXPECT_EQ(dst + 1, WideChr(dst, 'b'));
  EXPECT_EQ(dst + 4, WideChr(dst, 0));
  EXPECT_EQ(nullptr, WideChr(dst, 'z'));

  const UINT2 upper[] = {0x141, 'B', 0};  // low bytes "AB"
  // WideICmp compares only the low byte of each unit, without case, so 0x141 equals 'a'.
  EXPECT_EQ(0, WideICmp(ab, upper));
  EXPECT_NE(0, WideICmp(ab, dst));

  char narrow[4] = {'#', '#', '#', '#'};
  // WideToNarrow keeps each unit's low byte, copies the terminator within the 3 units, and leaves
  // the fourth byte alone.
  EXPECT_EQ(3u, WideToNarrow(narrow, upper, 3));
  EXPECT_EQ(std::string("AB\0#", 4), std::string(narrow, 4));
}

}  // namespace

namespace {

TEST(FormatString, NarrowAndWide) {
  char dst[64];
  std::memset(dst, '#', sizeof dst);
  const UINT2 wide[] = {'w', 0x141, 0};
  // A return of 0 means success, and "%%" gives a single percent sign.
  EXPECT_EQ(0, FormatStringA(dst, "100%%"));
  EXPECT_STREQ("100%", dst);
  // %ws narrows wide text by its low byte, so 0x141 becomes 'A'; the unknown %q and the null %s
  // both produce nothing.
  FormatStringA(dst, "%d|%u|%x|%c|%s|%ws|%q|%s", -5, 7u, 255u, 'z', "t", wide, nullptr);
  EXPECT_STREQ("-5|7|ff|z|t|wA||", dst);

  const UINT2 format[] = {'%', 's', '-', '%', 'w', 's', 0};
  const UINT2 narrowed[] = {'a', 0xE9, 0};  // 0xE9 alone is no UTF-8
  UINT2 out[16];
  // In the wide formatter %s decodes narrow UTF-8, so the two bytes become the single unit 0xE9.
  // %ws decodes its units as UTF-8 bytes, so the lone 0xE9 becomes '?'.
  EXPECT_EQ(0, FormatStringW(out, format, "\xC3\xA9", narrowed));
  const UINT2 expected[] = {0xE9, '-', 'a', '?', 0};
  EXPECT_EQ(std::vector<UINT2>(expected, expected + 5), std::vector<UINT2>(out, out + 5));
}

}  // namespace
