// The accounts of a system as an administrator reads them: the lines of passwd, shadow and group in
// an /etc directory (the sandbox's own, or a test host's, tests/support/SandboxHost.h).
#pragma once

#include <string>
#include <vector>

namespace velktest {

struct Account {
  bool exists = false;
  std::string uid;
  std::string comment, home;  // passwd fields 5 and 6
  std::string hash, expire;   // shadow fields 2 and 8
};

// The fields of the line of a colon-separated system file whose first field is name; empty when
// there is none.
std::vector<std::string> fieldsOf(const std::string& path, const std::string& name);

// The account name in etcDir/passwd and etcDir/shadow; exists is false unless both hold it.
Account readAccount(const std::string& name, const std::string& etcDir = "/etc");

// The groups of etcDir/group that list name as a member, in file order.
std::vector<std::string> memberGroups(const std::string& name, const std::string& etcDir = "/etc");

}  // namespace velktest
