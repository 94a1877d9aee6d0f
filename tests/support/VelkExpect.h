// Expectations about Velk::Exception, for tests of code that reports failures by throwing.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Velk/Exception.h"

namespace velktest {

// The code of the Velk::Exception that f throws, or nothing when it returns normally.
template <class F>
std::optional<CUINT4> thrownCode(F&& f) {
  try {
    f();
  } catch (const Velk::Exception& e) {
    return e.code();
  }
  return std::nullopt;
}

// The exception's message as 8-bit text (the low byte of each unit).
inline std::string messageOf(const Velk::Exception& e) {
  Velk::cwstring m(e.message());
  return std::string(m.c_str(), m.length());
}

}  // namespace velktest

// Expects stmt to throw a Velk::Exception with the given code.
#define EXPECT_VELK_CODE(stmt, expected)                              \
  do {                                                                \
    try {                                                             \
      stmt;                                                           \
      ADD_FAILURE() << "no Velk::Exception from: " #stmt;             \
    } catch (const ::Velk::Exception& velkE_) {                       \
      EXPECT_EQ(velkE_.code(), (CUINT4)(expected)) << "from: " #stmt; \
    }                                                                 \
  } while (0)
