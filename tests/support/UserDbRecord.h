// Lines of the user database file, written as the module writes them, for tests that prepare a
// database or compare one byte for byte.
#pragma once

#include <cstdio>
#include <string>

#include "Velk/Types.h"

namespace velktest {

// One line: the name padded to 32 characters, 32 placeholder characters, the status, the seconds
// (ten digits), the date of the last logon and the last field, separated by " : ".
inline std::string userDbRecord(const std::string& name, char status, const std::string& seconds,
                                const std::string& date, const std::string& last = std::string(24, 'X')) {
  return name + std::string(32 - name.size(), ' ') + " : " + std::string(32, 'X') + " : " + status + " : " +
         seconds + " : " + date + " : " + last + "\n";
}

// One line for a check that reads only the seconds: they are written as ten digits, the date is a
// fixed one.
inline std::string userDbRecord(const std::string& name, char status, CUINT4 seconds,
                                const std::string& last = std::string(24, 'X')) {
  char digits[16];
  snprintf(digits, sizeof digits, "%010u", seconds);
  return userDbRecord(name, status, digits, "01.01.2009  00:00:00:000", last);
}

}  // namespace velktest
