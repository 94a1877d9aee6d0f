/*
 * Tests for cwstring, a text of 16-bit units that also keeps a cached narrow copy. Widening
 * sign-extends each byte, so 0xE9 becomes 0xFFE9, and narrowing keeps each unit's low byte. A
 * counted text whose first unit is zero builds the empty string. Further cases check searching,
 * wildcard matching, tokenizing, trimming, replacing, formatting and the Velk::ERR_RANGE error on
 * positions past the end. The helpers compare results as unit vectors or as narrow strings with
 * inner zeros kept.
 */
#include "Velk/cwstring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velk/ByteBuffer.h"
#include "tests/support/VelkExpect.h"

using Velk::cwstring;
using velktest::thrownCode;

namespace {

// Copies exactly length() units, so inner zero units are compared as well.
std::vector<UINT2> unitsOf(const cwstring& s) {
  return std::vector<UINT2>(s.w_str(), s.w_str() + s.length());
}

// The narrow copy with its length, inner zero bytes included.
std::string narrowOf(cwstring s) { return std::string(s.c_str(), s.length()); }

// Brackets each part, so {"a","b"} gives "[a][b]" and an empty part would show as "[]".
std::string narrowOf(const std::vector<cwstring>& v) {
  std::string r;
  for (const cwstring& s : v) r += "[" + narrowOf(s) + "]";
  return r;
}

}  // namespace

TEST(cwstring, EmptyString) {
  cwstring s;
  EXPECT_EQ(s.length(), 0u);
  EXPECT_TRUE(s.isEmpty());
  EXPECT_EQ(s.w_str()[0], 0);
  EXPECT_STREQ(s.c_str(), "");
  // Indexing an empty string throws ERR_RANGE, although w_str()[0] reads the terminating zero.
  EXPECT_VELK_CODE(s[0], Velk::ERR_RANGE);
  // Every empty string shares one text and owns nothing.
  EXPECT_EQ(cwstring("").w_str(), s.w_str());
  EXPECT_EQ(cwstring(static_cast<const char*>(nullptr)).w_str(), s.w_str());
}

TEST(cwstring, ConstructionWidensBySignExtension) {
  // Counted constructors keep inner zeros but give the empty string when the first unit is zero,
  // and uncounted ones stop at the first zero.
  const UINT2 withZero[] = {'a', 0, 'b', 0};
  const UINT2 leadingZero[] = {0, 'a', 0};
  struct Case {
    const char* name;
    cwstring s;
    std::vector<UINT2> units;
  } cases[] = {
      {"ascii", cwstring("ab"), {'a', 'b'}},
      {"high byte", cwstring("\xE9"), {0xFFE9}},
      {"boundaries", cwstring("\x7F\x80\xFF"), {0x7F, 0xFF80, 0xFFFF}},
      {"counted", cwstring("abc", 2), {'a', 'b'}},
      {"counted with zero inside", cwstring("a\0b", 3), {'a', 0, 'b'}},
      {"counted first byte zero", cwstring("\0ab", 3), {}},
      {"counted null", cwstring(static_cast<const char*>(nullptr), 5), {}},
      {"units", cwstring(withZero), {'a'}},
      {"units counted with zero inside", cwstring(withZero, 3), {'a', 0, 'b'}},
      {"units counted leading zero", cwstring(leadingZero, 2), {}},
      {"units null", cwstring(static_cast<const UINT2*>(nullptr)), {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(unitsOf(c.s), c.units) << c.name;
    // Every string, including those built empty, has a zero unit at index length().
    EXPECT_EQ(c.s.w_str()[c.s.length()], 0) << c.name << ": terminating zero unit";
  }

  cwstring s("xyz");
  // assign follows the same rule: a leading zero byte empties the string despite the count of 5.
  s.assign("\0abcd", 5);
  EXPECT_TRUE(s.isEmpty());
  // A zero count reads nothing at all: the text may be an empty buffer's single sentinel byte.
  const char one = 'q';
  s.assign(&one, 0);
  EXPECT_TRUE(s.isEmpty());
}

TEST(cwstring, NarrowingKeepsTheLowByte) {
  const UINT2 units[] = {0x0141, 0x0100, 0xFFE9, 'z'};
  // The low bytes give 0x0141 -> 'A', 0x0100 -> a zero byte and 0xFFE9 -> 0xE9.
  EXPECT_EQ(narrowOf(cwstring(units, 4)), std::string("A\0\xE9z", 4));

  std::string all;
  // Bytes 1 to 255 each come back: for example, 0xE9 widens to 0xFFE9 and narrows back to 0xE9.
  for (int b = 1; b < 256; ++b) all += (char)b;
  EXPECT_EQ(narrowOf(cwstring(all.c_str())), all) << "narrow text survives a round trip";
}

TEST(cwstring, NarrowCopyIsCachedAndNeverStale) {
  cwstring s("abc");
  // While the units are unchanged, c_str hands back the same buffer.
  char* first = s.c_str();
  EXPECT_EQ(s.c_str(), first) << "no change, same copy";

  // operator[] gives a writable unit, and the next c_str must reflect the write.
  s[1] = 'X';
  EXPECT_STREQ(s.c_str(), "aXc") << "a write through operator[] shows in the next copy";

  s.append("d");
  EXPECT_STREQ(s.c_str(), "aXcd");
  s.toUpper();
  EXPECT_STREQ(s.c_str(), "AXCD");

  // The copy has its own units and its own narrow copy, so a write to one leaves the other alone.
  cwstring copy(s);
  copy[0] = 'z';
  EXPECT_STREQ(s.c_str(), "AXCD") << "copies share nothing";
  EXPECT_STREQ(copy.c_str(), "zXCD");
}

TEST(cwstring, AssignUnsetHandsTheUnitsToTheCaller) {
  cwstring s("abc");
  EXPECT_STREQ(s.c_str(), "abc");
  // assignUnset(2) resizes to two units left for the caller to fill, and the cached "abc" must not
  // be served afterwards.
  UINT2* units = s.assignUnset(2);
  units[0] = 'x';
  // 0x0179 narrows to its low byte, 'y'.
  units[1] = 0x0179;
  EXPECT_EQ(unitsOf(s), (std::vector<UINT2>{'x', 0x0179}));
  EXPECT_EQ(s.w_str()[2], 0) << "the terminating zero unit is set";
  EXPECT_EQ(narrowOf(s), "xy") << "the narrow copy follows the new units";

  // With a zero count, the returned pointer is the shared empty text's zero unit.
  EXPECT_EQ(*s.assignUnset(0), 0);
  EXPECT_TRUE(s.isEmpty());
  EXPECT_EQ(s.w_str(), cwstring().w_str()) << "no units: the shared empty text";
  EXPECT_STREQ(s.c_str(), "");
}

TEST(cwstring, AssignAndAppendAliasing) {
  cwstring s("ab");
  // Appending the string to itself must read the source before it grows: "ab" becomes "abab".
  s.append(s);
  EXPECT_EQ(narrowOf(s), "abab");
  // Units 1 and 2 of "abab" are "ba", which gives "ababba".
  s.append(s.w_str() + 1, 2);
  EXPECT_EQ(narrowOf(s), "ababba");
  s = s;
  EXPECT_EQ(narrowOf(s), "ababba");
  // The source lies inside the string's own buffer: w_str()+4 of "ababba" is "ba".
  s.assign(s.w_str() + 4);
  EXPECT_EQ(narrowOf(s), "ba");

  const UINT2 leadingZero[] = {0, 'x', 0};
  // A counted text led by a zero unit adds nothing, just like the null pointer and "\0x" that
  // follow.
  s.append(leadingZero, 2);
  s.append(static_cast<const char*>(nullptr));
  s.append("\0x", 2);
  EXPECT_EQ(narrowOf(s), "ba") << "null and leading-zero texts append nothing";
  // A counted high byte is sign-extended here too.
  s.append("\xE9", 1);
  EXPECT_EQ(unitsOf(s).back(), 0xFFE9);

  cwstring moved(std::move(s));
  EXPECT_EQ(narrowOf(moved), std::string("ba\xE9"));
  EXPECT_TRUE(s.isEmpty());  // NOLINT(bugprone-use-after-move): a moved-from string is empty
}

TEST(cwstring, Substr) {
  // ALL is the largest CUINT4 and stands for "to the end".
  const CUINT4 ALL = 0xFFFFFFFF;
  struct Case {
    const char* text;
    CUINT4 pos, len;
    const char* expected;  // null: throws 0x10002
  } cases[] = {
      {"abc", 0, ALL, "abc"},       {"abc", 3, ALL, ""},    {"abc", 7, 0, ""},
      {"abc", 1, 1, "b"},           {"abc", 2, 2, nullptr}, {"abc", 4, ALL, nullptr},
      {"abc", 1, ALL - 1, nullptr}, {"", 5, 5, ""},
  };
  // With ALL, substr takes the rest and throws only when pos is past the length. Any other len
  // must fit, so 2+2 and 1+(ALL-1) in "abc" throw. A zero len, or an empty string, gives ""
  // whatever pos is.
  for (auto& c : cases) {
    cwstring s(c.text);
    if (c.expected == nullptr) {
      EXPECT_EQ(thrownCode([&] { s.substr(c.pos, c.len); }), Velk::ERR_RANGE) << c.text << " " << c.pos;
    } else {
      EXPECT_EQ(narrowOf(s.substr(c.pos, c.len)), c.expected) << c.text << " " << c.pos << " " << c.len;
    }
  }
  const UINT2 units[] = {'a', 0, 'b'};
  // Unlike construction from a counted text, a substring keeps its leading zero unit.
  EXPECT_EQ(unitsOf(cwstring(units, 3).substr(1, ALL)), (std::vector<UINT2>{0, 'b'}))
      << "a substring may begin with a zero unit";
}

TEST(cwstring, Find) {
  struct Case {
    const char* text;
    const char* sub;
    CUINT4 start;
    int32_t expected;
  } cases[] = {
      {"abc", "", 1, 1},    {"abc", "c", 3, -1}, {"abc", "abcd", 0, -1}, {"abcabc", "bc", 2, 4},
      {"abc", "abc", 0, 0}, {"", "", 0, -1},     {"abc", "", 3, -1},     {"aaa", "aa", 1, 1},
  };
  // An empty pattern is found at start only below the length: start 1 in "abc" gives 1, while
  // start 3 in "abc" and 0 in "" give -1. Matches may overlap, so "aa" from 1 in "aaa" gives 1.
  for (auto& c : cases) {
    EXPECT_EQ(cwstring(c.text).find(cwstring(c.sub), c.start), c.expected) << c.text << "/" << c.sub;
  }
  cwstring s("abcb");
  EXPECT_EQ(s.find((UINT2)'b'), 1);
  // rfind searches from the end, so it finds the second 'b' at index 3.
  EXPECT_EQ(s.rfind((UINT2)'b'), 3);
  EXPECT_EQ(s.find((UINT2)'z'), -1);
  EXPECT_EQ(s.rfind((UINT2)'z'), -1);
  EXPECT_EQ(s.find("cb"), 2);
}

TEST(cwstring, CompareIsAMatchNotAnOrdering) {
  struct Case {
    const char* text;
    const char* pattern;
    CBOOL ignoreCase, wildcard;
    CUINT4 expected;
  } cases[] = {
      {"abc", "ABC", 1, 0, 0}, {"abc", "ABC", 0, 0, 1}, {"abx", "ab*", 0, 1, 0},   {"ab", "ab*", 0, 1, 0},
      {"a", "ab*", 0, 1, 1},   {"abx", "AB*", 0, 1, 1}, {"abx", "AB*", 1, 1, 0},   {"", "*", 0, 1, 0},
      {"", "", 1, 1, 0},       {"a", "", 1, 1, 1},      {"axb", "a*b", 1, 1, 1},   {"a*b", "a*b", 1, 1, 0},
      {"ab*", "ab*", 0, 0, 0}, {"abx", "ab*", 0, 0, 1}, {"\xE9", "\xC9", 1, 0, 1},
  };
  for (auto& c : cases) {
    // compare returns 0 on a match and 1 otherwise. With wildcard set, '*' in the pattern matches
    // any run, even an empty one ("ab" against "ab*"), and it works inside the pattern too ("axb"
    // against "a*b"); without wildcard it is literal. ignoreCase folds "abc" to "ABC" but not
    // 0xFFE9 to 0xFFC9.
    EXPECT_EQ(cwstring(c.text).compare(cwstring(c.pattern), c.ignoreCase, c.wildcard), c.expected)
        << "'" << c.text << "' against '" << c.pattern << "' " << (int)c.ignoreCase << (int)c.wildcard;
  }
}

TEST(cwstring, Tokenize) {
  struct Case {
    const char* text;
    const char* delimiters;
    const char* expected;
  } cases[] = {
      {",a,,b;", ",;", "[a][b]"},
      {",,,", ",", ""},
      {"", ",", ""},
      {"a b", nullptr, "[a b]"},
      {"1.2.3.4, 1.3.6", ", ", "[1.2.3.4][1.3.6]"},
  };
  // Leading, repeated and trailing delimiters yield no empty parts, and null delimiters leave the
  // whole text as one part.
  for (auto& c : cases) EXPECT_EQ(narrowOf(cwstring(c.text).tokenize(c.delimiters)), c.expected) << c.text;

  // Units count by their low byte: 0x012C (low byte ',') splits, and a zero byte separates too.
  const UINT2 units[] = {'a', 0x012C, 'b', 0x0100, 'c', 0xFFE9};
  std::vector<cwstring> parts = cwstring(units, 6).tokenize(",");
  ASSERT_EQ(parts.size(), 3u);
  // Matching uses low bytes, but the parts keep their full units.
  EXPECT_EQ(unitsOf(parts[2]), (std::vector<UINT2>{'c', 0xFFE9}));
}

TEST(cwstring, TrimAndPad) {
  struct Case {
    const char* text;
    const char* set;
    const char *left, *right, *both;
  } cases[] = {
      {"  a b  ", " ", "a b  ", "  a b", "a b"},
      {"   ", " ", "", "", ""},
      {"xyaxy", "yx", "axy", "xya", "a"},
      {"ab", "", "ab", "ab", "ab"},
      {"", " ", "", "", ""},
  };
  for (auto& c : cases) {
    cwstring s(c.text), set(c.set);
    // The trims return new strings and leave s unchanged. The set is a set of units, not a
    // sequence, so "yx" strips both letters in any order.
    EXPECT_EQ(narrowOf(s.trimLeft(set)), c.left) << c.text;
    EXPECT_EQ(narrowOf(s.trimRight(set)), c.right) << c.text;
    EXPECT_EQ(narrowOf(s.trim(c.set)), c.both) << c.text;
    EXPECT_EQ(narrowOf(s), c.text) << "unchanged";
  }
  // padRight pads with spaces up to the width and never shortens the text; a zero pad unit adds
  // nothing.
  EXPECT_EQ(narrowOf(cwstring("ab").padRight(5)), "ab   ");
  EXPECT_EQ(narrowOf(cwstring("ab").padRight(1)), "ab");
  EXPECT_EQ(narrowOf(cwstring("ab").padRight(4, '.')), "ab..");
  EXPECT_EQ(narrowOf(cwstring("ab").padRight(4, 0)), "ab");
}

TEST(cwstring, Replace) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"cn=%s", "%s", "x%s", "cn=x%s"},   {"aa", "a", "", ""},       {"%a%", "%", "%%", "%%a%%"},
      {"aaa", "aa", "b", "ba"},           {"abc", "", "x", "abc"},   {"abc", "b", "b", "abc"},
      {"l1\r\nl2", "\r", " ", "l1 \nl2"}, {"abc", "zz", "y", "abc"}, {"", "a", "b", ""},
  };
  // Replacement runs left to right over non-overlapping matches and does not rescan inserted text.
  // "%s" -> "x%s" therefore does not loop, "aaa" gives "ba", and an empty pattern changes nothing.
  for (auto& c : cases) {
    cwstring s(c.text);
    s.replace(c.from, cwstring(c.to));
    EXPECT_EQ(narrowOf(s), c.expected) << c.text << ": " << c.from << " -> " << c.to;
  }
  cwstring s("ab");
  // The replacement "ab" is taken before s changes, so "b" in "ab" becomes "ab", giving "aab".
  s.replace(cwstring("b"), s);
  EXPECT_EQ(narrowOf(s), "aab") << "the replacement may be the string itself";
  s.replace(s, cwstring("z"));
  EXPECT_EQ(narrowOf(s), "z");
}

TEST(cwstring, CaseAndClassification) {
  cwstring s("aZ\xE9-9");
  // Only ASCII letters change case; 0xFFE9 stays as it is.
  s.toUpper();
  EXPECT_EQ(unitsOf(s), (std::vector<UINT2>{'A', 'Z', 0xFFE9, '-', '9'}));
  s.toLower();
  EXPECT_EQ(unitsOf(s), (std::vector<UINT2>{'a', 'z', 0xFFE9, '-', '9'}));

  struct Case {
    const char* text;
    CBOOL numeric, alnum;
  } cases[] = {{"0123", 1, 1}, {"", 0, 0}, {"12a", 0, 1}, {"a-b", 0, 0}, {"\xB2", 0, 0}};
  for (auto& c : cases) {
    // The empty text is neither numeric nor alphanumeric, and neither is the high byte 0xB2.
    EXPECT_EQ(cwstring(c.text).isNumeric(), c.numeric) << c.text;
    EXPECT_EQ(cwstring(c.text).isAlphaNumeric(), c.alnum) << c.text;
  }
  EXPECT_EQ(cwstring("4294967295").toCUINT4(), 4294967295u);
  // 4294967296 is 2^32, so it wraps to 0.
  EXPECT_EQ(cwstring("4294967296").toCUINT4(), 0u) << "wraps modulo 2^32";
  try {
    // A non-numeric text throws code 0 with "isNumeric == FALSE".
    cwstring("12a").toCUINT4();
    ADD_FAILURE() << "no exception";
  } catch (const Velk::Exception& e) {
    EXPECT_EQ(e.code(), 0u);
    EXPECT_EQ(velktest::messageOf(e), "isNumeric == FALSE");
  }
}

TEST(cwstring, EqualityOrderAndPrefix) {
  // Ordering compares length first and then units, unsigned, so 0xFFE9 sorts above 'z'.
  EXPECT_TRUE(cwstring("zz") < cwstring("aaa")) << "the shorter string is less";
  EXPECT_TRUE(cwstring("aab") < cwstring("aba"));
  EXPECT_TRUE(cwstring("\xE9") > cwstring("z")) << "units compare unsigned";
  EXPECT_FALSE(cwstring("ab") < cwstring("ab"));
  EXPECT_TRUE(cwstring("ab") == cwstring("ab"));
  EXPECT_TRUE(cwstring("ab") != cwstring("aB"));

  struct Case {
    const char* text;
    const char* prefix;
    CBOOL expected;
  } cases[] = {{"abc", "ab", 1}, {"abc", "", 0}, {"ab", "abc", 0}, {"abc", "abc", 1}, {"abc", "b", 0}};
  for (auto& c : cases) {
    // An empty prefix gives false, and so does one longer than the text.
    EXPECT_EQ(cwstring(c.text).startsWith(c.prefix), c.expected) << c.text << "/" << c.prefix;
    EXPECT_EQ(cwstring(c.text).startsWith(cwstring(c.prefix)), c.expected) << c.text << "/" << c.prefix;
  }
  // compareNoCase returns 0 when the texts are equal ignoring case.
  EXPECT_EQ(cwstring::compareNoCase("Admin", "aDMIN"), 0);
  EXPECT_NE(cwstring::compareNoCase("a", "b"), 0);
}

TEST(cwstring, Format) {
  const UINT2 wide[] = {'w', 0x0141, 0xFFE9, 0};
  const UINT2 cutAtZeroLowByte[] = {'a', 0x0100, 'b', 0};
  struct Case {
    std::string expected;
    cwstring result;
  } cases[] = {
      {"-5%x",
       [] {
         cwstring s;
         // The unknown %q writes nothing and takes no argument, so "x" still reaches %s.
         s.format("%d%%%q%s", -5, "x");
         return s;
       }()},
      {"7 4294967295 ff FF A",
       [] {
         cwstring s;
         s.format("%i %u %x %X %c", 7, 0xFFFFFFFFu, 255u, 255u, 'A');
         return s;
       }()},
      {"[]",
       [] {
         cwstring s;
         // A null %s argument writes nothing.
         s.format("[%s]", static_cast<const char*>(nullptr));
         return s;
       }()},
      {"wA\xE9",
       [&] {
         cwstring s;
         // %ws narrows each unit to its low byte: 0x0141 gives 'A' and 0xFFE9 gives 0xE9.
         s.format("%ws", wide);
         return s;
       }()},
      {"a",
       [&] {
         cwstring s;
         // %ws stops at a unit whose low byte is zero, so 0x0100 ends it after 'a'.
         s.format("%ws", cutAtZeroLowByte);
         return s;
       }()},
      {"ab",
       [] {
         cwstring s;
         // %w followed by anything but s writes nothing; so do %w and a lone % at the end of the
         // format.
         s.format("a%wxb");
         return s;
       }()},
      {"ab",
       [] {
         cwstring s;
         s.format("ab%w");
         return s;
       }()},
      {"ab",
       [] {
         cwstring s;
         s.format("ab%");
         return s;
       }()},
      {"pre-1",
       [] {
         cwstring s("pre");
         // format appends to the existing text instead of replacing it.
         s.format("-%d", 1);
         return s;
       }()},
  };
  for (auto& c : cases) EXPECT_EQ(narrowOf(c.result), c.expected);

  cwstring s;
  s.format("%s", "\xE9");
  EXPECT_EQ(unitsOf(s), std::vector<UINT2>{0xFFE9}) << "formatted text is widened";
}

TEST(cwstring, FormatStaysWithinItsLimits) {
  std::string big(20000, 'x');
  cwstring s;
  // Formatted text is capped at 16383 units, so 20000 'x' plus "tail" leaves exactly 16383.
  s.format("%s%s", big.c_str(), "tail");
  EXPECT_EQ(s.length(), 16383u);

  std::vector<UINT2> wide(2000, 'w');
  wide.push_back(0);
  cwstring w;
  // The 2000 'w' are cut to 1039, and with '|' that makes 1040.
  w.format("%ws|", wide.data());
  EXPECT_EQ(w.length(), 1040u) << "at most 1039 units of a %ws argument";

  char small[4];
  auto fmt = [&](const char* f, ...) {
    va_list a;
    va_start(a, f);
    // Into a 4-byte buffer, formatText writes 3 characters and a terminating zero and returns 3.
    CUINT4 n = Velk::formatText(small, sizeof small, 1039, f, a);
    va_end(a);
    return n;
  };
  EXPECT_EQ(fmt("%s", "abcdef"), 3u);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(fmt("%d", 123456), 3u);
  EXPECT_STREQ(small, "123");
}

TEST(cwstring, ByteBufferAssignmentAndNotImplemented) {
  const unsigned char bytes[] = {'h', 0xE9};
  Velk::ByteBuffer b(bytes, 2);
  cwstring s("old");
  // A ByteBuffer is widened like narrow text (0xE9 -> 0xFFE9), and the assignment returns the
  // string, so r matches s.
  cwstring r = (s = b);
  EXPECT_EQ(unitsOf(s), (std::vector<UINT2>{'h', 0xFFE9}));
  EXPECT_EQ(unitsOf(r), unitsOf(s));

  // utf8_size, utf8_str and appendva each throw with code 0.
  EXPECT_VELK_CODE(s.utf8_size(), 0);
  EXPECT_VELK_CODE(s.utf8_str(), 0);
  EXPECT_VELK_CODE(s.appendva(s), 0);
}
