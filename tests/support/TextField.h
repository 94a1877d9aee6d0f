// Fills the fixed-width text fields of records and settings in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace velktest {

// The field holds text and zeros after it; a text that would leave no room for the terminator
// fails the test instead of being cut.
template <size_t N>
void setText(char (&field)[N], const std::string& text) {
  ASSERT_LT(text.size(), N) << text;
  memset(field, 0, N);
  memcpy(field, text.data(), text.size());
}

}  // namespace velktest
