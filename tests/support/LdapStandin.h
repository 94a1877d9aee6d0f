// The stand-in for the LDAP helper program (support/ldap/velk_ldap_standin.cpp) in a test's working
// directory: installed as "./bin/velk_ldap", told what to answer by its scenario file, and read
// back from its record of what it found in the segment. Needs the VELK_LDAP_STANDIN definition that
// tests/CMakeLists.txt gives the proxy's tests.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FileText.h"

namespace velktest {

class LdapStandin {
 public:
  using Record = std::multimap<std::string, std::string>;

  // Places the stand-in as dir/bin/velk_ldap; false when that fails.
  static bool install(const std::string& dir) {
    const std::string bin = dir + "/bin";
    if (mkdir(bin.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return symlink(VELK_LDAP_STANDIN, (bin + "/velk_ldap").c_str()) == 0;
  }
  // What the stand-in answers: "name=value" lines (see the stand-in's header).
  static void scenario(const std::string& dir, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    writeFile(dir + "/velk_ldap_standin.conf", text);
  }
  // What the last run read from the segment; empty when it did not get that far.
  static Record record(const std::string& dir) {
    Record out;
    std::istringstream in(readFile(dir + "/velk_ldap_standin.record"));
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
  }
  static std::string value(const Record& record, const std::string& name) {
    auto it = record.find(name);
    return it == record.end() ? std::string() : it->second;
  }
  static std::vector<std::string> values(const Record& record, const std::string& name) {
    std::vector<std::string> out;
    auto range = record.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }
};

// The "ipcs -m" listing of shared-memory segments.
inline std::string sharedMemoryListing() {
  std::string out;
  if (FILE* p = popen("ipcs -m 2>&1", "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// True when "ipcs -m" lists a segment under the key (given as the decimal text of its 32 bits).
inline bool segmentListed(const std::string& decimalKey) {
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08lx", std::stoul(decimalKey));
  return sharedMemoryListing().find(hex) != std::string::npos;
}

}  // namespace velktest
