/*
 * Reads accounts from the colon-separated passwd, shadow and group files under an etc directory.
 * fieldsOf returns the fields of the first line for a name. readAccount combines the passwd and
 * shadow lines of one name, and memberGroups scans the member list of every group line.
 */
#include "tests/support/Accounts.h"

#include <fstream>
#include <sstream>

namespace velktest {

namespace {
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  // The appended separator keeps a trailing empty field: "a::" becomes "a:::" and yields "a", "",
  // "", where plain getline would stop after "a", "".
  std::stringstream s(text + separator);
  std::string f;
  while (std::getline(s, f, separator)) fields.push_back(f);
  return fields;
}
}  // namespace

std::vector<std::string> fieldsOf(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Matching "name:" rather than name keeps "ann" from taking the line of "anna"; the first
    // match wins.
    if (line.compare(0, name.size() + 1, name + ":") == 0) return split(line, ':');
  }
  return {};
}

Account readAccount(const std::string& name, const std::string& etcDir) {
  Account a;
  std::vector<std::string> pw = fieldsOf(etcDir + "/passwd", name);
  std::vector<std::string> sh = fieldsOf(etcDir + "/shadow", name);
  // These sizes make pw[5] and sh[7] valid; a shorter or missing line returns the default Account
  // with exists false.
  if (pw.size() < 7 || sh.size() < 8) return a;
  a.exists = true;
  a.uid = pw[2];
  a.comment = pw[4];
  a.home = pw[5];
  a.hash = sh[1];
  a.expire = sh[7];
  return a;
}

std::vector<std::string> memberGroups(const std::string& name, const std::string& etcDir) {
  std::vector<std::string> groups;
  std::ifstream in(etcDir + "/group");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = split(line, ':');
    if (f.size() < 4) continue;
    // f[3] is the member list; an empty one splits into a single empty string, which matches no
    // non-empty name.
    for (const std::string& member : split(f[3], ',')) {
      if (member == name) groups.push_back(f[0]);
    }
  }
  return groups;
}

}  // namespace velktest
