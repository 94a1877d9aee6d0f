/*
 * Checks user and group names against one fixed set of rules and returns a short reason for
 * refusal, or null when the name is acceptable. The 16-bit overload first checks that each unit
 * narrows to one byte without loss, then checks the length, then copies the low bytes and passes
 * the result to the 8-bit check, so both forms share the same rules.
 */
#include "globals/AccountName.h"

#include <cstring>
#include <string>

// A zero unit is refused, so the narrowed copy never ends early; for example, 0x00E9 passes, while
// 0x0100 fails because its low byte alone would read as 0x00.
bool narrowsFaithfully(UINT2 unit) { return (unit >= 0x0001 && unit <= 0x00FF) || unit >= 0xFF80; }

bool narrowsFaithfully(const UINT2* units, CUINT4 count) {
  for (CUINT4 i = 0; i < count; ++i) {
    if (!narrowsFaithfully(units[i])) return false;
  }
  return true;
}

namespace {

const char* tooLong(CUINT4 maxLength) {
  // The reason names the limit for the two fields in use.
  if (maxLength == USER_NAME_MAX) return "is longer than 31 characters";
  if (maxLength == GROUP_NAME_MAX) return "is longer than 255 characters";
  return "is longer than its field";
}

}  // namespace

const char* accountNameRefusal(const char* name, CUINT4 maxLength) {
  if (name == nullptr || name[0] == 0) return "is empty";
  // The length counts bytes, so a 32-byte name checked against USER_NAME_MAX is refused as longer
  // than 31 characters.
  if (std::strlen(name) > maxLength) return tooLong(maxLength);
  if (name[0] == '-') return "begins with '-'";
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return "is '.' or '..'";
  // Bytes are read as unsigned, so bytes from 0x80 upward count as large values and pass, rather
  // than falling under the 0x20 limit.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p <= 0x20 || *p == 0x7F) return "holds a blank or control character";
    if (*p == '/' || *p == ':' || *p == ',') return "holds '/', ':' or ','";
  }
  return nullptr;
}

const char* accountNameRefusal(const Velk::cwstring& name, CUINT4 maxLength) {
  if (!narrowsFaithfully(name.w_str(), name.length())) return "holds a character that does not fit in 8 bits";
  if (name.length() > maxLength) return tooLong(maxLength);
  // Every unit is known to narrow faithfully (no zero unit), so the low bytes are the 8-bit name.
  std::string narrow;
  narrow.reserve(name.length());
  for (CUINT4 i = 0; i < name.length(); ++i) narrow.push_back(static_cast<char>(name.w_str()[i] & 0xFF));
  return accountNameRefusal(narrow.c_str(), maxLength);
}
