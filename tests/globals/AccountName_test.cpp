/*
 * Checks accountNameRefusal and narrowsFaithfully against tables of names and the verdict each
 * should get: a null reason means the name is accepted, and any other value is the text saying why
 * it is refused. The 8-bit table covers length limits, a leading hyphen, names made only of one or
 * two dots, whitespace, control bytes, a slash and the group separators. The wide table checks how
 * 16-bit units narrow to bytes before the same 8-bit rules apply.
 */
#include "globals/AccountName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AccountName, RefusesWhatCouldChangeACommandOrFile) {
  struct {
    std::string name;
    // The limit passed in sets the length bound: here 31 characters pass and 32 fail under
    // USER_NAME_MAX, while 255 pass and 256 fail under GROUP_NAME_MAX.
    CUINT4 max;
    bool ok;
  } cases[] = {
      {"alice", USER_NAME_MAX, true},
      {"j.doe_1-x", USER_NAME_MAX, true},
      {"caf\xE9", USER_NAME_MAX, true},  // bytes from 0x80 up are ordinary
      {std::string(31, 'a'), USER_NAME_MAX, true},
      {std::string(32, 'a'), USER_NAME_MAX, false},
      {std::string(255, 'g'), GROUP_NAME_MAX, true},
      {std::string(256, 'g'), GROUP_NAME_MAX, false},
      {"", USER_NAME_MAX, false},
      {"-r", USER_NAME_MAX, false},
      {"a-", USER_NAME_MAX, true},
      {".", USER_NAME_MAX, false},
      {"..", USER_NAME_MAX, false},
      {"...", USER_NAME_MAX, true},
      {"a b", USER_NAME_MAX, false},
      {"a\tb", USER_NAME_MAX, false},
      {"a\nb", USER_NAME_MAX, false},
      {"a\x7F", USER_NAME_MAX, false},
      {"../etc", USER_NAME_MAX, false},
      {"a:b", GROUP_NAME_MAX, false},
      {"a,b", GROUP_NAME_MAX, false},
      {"a;b", USER_NAME_MAX, true},  // quoting keeps shell characters harmless
  };
  // On a mismatch the message shows the name in quotes and either the refusal reason or
  // "accepted".
  for (const auto& c : cases) {
    const char* reason = accountNameRefusal(c.name.c_str(), c.max);
    EXPECT_EQ(c.ok, reason == nullptr) << '"' << c.name << "\": " << (reason ? reason : "accepted");
  }
  // The refusal text names the limit: 32 characters is one past the 31 allowed under
  // USER_NAME_MAX.
  EXPECT_STREQ("is longer than 31 characters",
               accountNameRefusal(std::string(32, 'a').c_str(), USER_NAME_MAX));
  // A null name gets a refusal rather than being accepted.
  EXPECT_NE(nullptr, accountNameRefusal(nullptr, USER_NAME_MAX));
}

TEST(AccountName, WideNamesMustNarrowFaithfully) {
  struct {
    std::vector<UINT2> units;
    bool ok;
  } cases[] = {
      {{'b', 'o', 'b'}, true},     {{'b', 0xE9}, true},  // Latin-1 unit
      {{'b', 0xFFE9}, true},                             // the same byte widened by sign extension
      {{'b', 0x0141}, false},                            // would narrow to 'A'
      {{'b', 0x0100, 'c'}, false},                       // would narrow to a zero byte
      {{'b', 0xFF7F}, false},                            // not a widened byte
      {{'-', 'x'}, false},                               // and then every rule of the 8-bit check
  };
  for (const auto& c : cases) {
    // The name is built from the unit array and its count, so a zero unit inside a case stays part
    // of the name instead of ending it.
    Velk::cwstring name(c.units.data(), static_cast<CUINT4>(c.units.size()));
    // The message prints the second unit in hex, since that is the unit that changes from case to
    // case.
    EXPECT_EQ(c.ok, accountNameRefusal(name, USER_NAME_MAX) == nullptr) << "unit " << std::hex << c.units[1];
  }
  const UINT2 zeroInside[] = {'a', 0, 'b'};
  // A zero unit between two letters does not narrow faithfully, even when the count covers it.
  EXPECT_FALSE(narrowsFaithfully(zeroInside, 3));
  std::vector<UINT2> longName(32, 'a');
  // A wide name that is too long gets the same length reason as an 8-bit one.
  EXPECT_STREQ("is longer than 31 characters",
               accountNameRefusal(Velk::cwstring(longName.data(), 32), USER_NAME_MAX));
}

}  // namespace
