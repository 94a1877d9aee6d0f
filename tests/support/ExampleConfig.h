// The annotated example configuration files of dist/ against the daemons' own readers: every key an
// example names, set or commented out, must be one the reader takes, in the letter case written.
#pragma once

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FileText.h"

namespace velktest {

// The path of an example configuration file of dist/.
inline std::string exampleConfigPath(const std::string& name) {
  return std::string(VELK_SOURCE_DIR) + "/dist/" + name;
}

// One key line of an example, and the example with that key set to a probe value that no example
// and no reader default uses. A dotted address such as "97.0.0.1" serves every kind of key: numbers
// read 97, texts keep it, and agent names need no name look-up.
struct ExampleKey {
  int lineNr;  // counted from 1
  std::string key;
  bool commented;      // written as "#key=value"
  std::string probed;  // the whole example with this one line made "key=<probe>"
};

// A comment line counts as a commented-out key when "#" is followed at once by a key (letters,
// digits, "." and "_" only) and "=", so prose comments are never taken for keys.
inline std::vector<ExampleKey> exampleKeys(const std::string& text, const std::string& probe) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::vector<ExampleKey> keys;
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] == '[') inSection = true;
    if (!inSection || line.empty() || line[0] == '[') continue;
    const bool commented = line[0] == '#';
    const size_t from = commented ? 1 : 0;
    size_t end = from;
    while (end < line.size() &&
           (std::isalnum((unsigned char)line[end]) || line[end] == '.' || line[end] == '_'))
      ++end;
    if (end == from || end >= line.size() || line[end] != '=') continue;
    ExampleKey k{int(i + 1), line.substr(from, end - from), commented, {}};
    for (size_t j = 0; j < lines.size(); ++j) k.probed += (j == i ? k.key + "=" + probe : lines[j]) + "\n";
    keys.push_back(k);
  }
  return keys;
}

}  // namespace velktest
