/*
 * Checks decimalToInt32 against a table of texts. Leading whitespace and one sign are accepted,
 * and reading stops at the first non-digit. Out-of-range values saturate at the int32 limits and
 * set the clamped flag, and a null text gives 0.
 */
#include "globals/DecimalText.h"

#include <gtest/gtest.h>

#include <climits>

TEST(DecimalText, ReadsAsAtoiWithoutOverflow) {
  struct Case {
    const char* text;
    int32_t value;
    bool clamped;
  };
  const Case cases[] = {
      {"", 0, false},
      {"abc", 0, false},
      {"0x1F90", 0, false},
      {"8443 # remark", 8443, false},
      {" \t\n\v\f\r42", 42, false},
      {"+7", 7, false},
      {"-13x", -13, false},
      {"- 5", 0, false},
      {"--5", 0, false},
      {"2147483647", INT32_MAX, false},
      {"-2147483648", INT32_MIN, false},
      {"2147483648", INT32_MAX, true},
      {"-2147483649", INT32_MIN, true},
      {"000000000000000000000012", 12, false},
      {"99999999999999999999999999", INT32_MAX, true},
  };
  for (const Case& c : cases) {
    // Starting the flag at the opposite of the expected value proves that every call writes it.
    bool clamped = !c.clamped;
    EXPECT_EQ(decimalToInt32(c.text, &clamped), c.value) << "'" << c.text << "'";
    EXPECT_EQ(clamped, c.clamped) << "'" << c.text << "'";
  }
  EXPECT_EQ(decimalToInt32(nullptr), 0);
}
