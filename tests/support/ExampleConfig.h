// The annotated example configuration files of dist/ against the daemons' own readers: every key an
// example names, set or commented out, must be one the reader takes, in the letter case written.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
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
// read 97, texts keep it, and agent names need no name look-up; a rule (a value holding "=") gets
// "97.0.0.1=97.0.0.1".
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
    // A value that is a rule of the form name=text is probed with a rule.
    const std::string value = line.find('=', end + 1) != std::string::npos ? probe + "=" + probe : probe;
    for (size_t j = 0; j < lines.size(); ++j) k.probed += (j == i ? k.key + "=" + value : lines[j]) + "\n";
    keys.push_back(k);
  }
  return keys;
}

// Reads the example dist/<name> and, for each of its keys in turn, the example with that key probed;
// settingsOf reads a text with the daemon's reader and returns everything the reader filled (nullopt
// when the reading failed). Every probe must change what the reader filled. The number of keys goes to
// *keyCount.
inline void expectEveryExampleKeyTaken(
    const std::string& name, const std::function<std::optional<std::string>(const std::string&)>& settingsOf,
    size_t* keyCount) {
  const std::string example = readFile(exampleConfigPath(name));
  EXPECT_FALSE(example.empty()) << name;
  const std::optional<std::string> baseline = settingsOf(example);
  ASSERT_TRUE(baseline.has_value()) << name << " is not read";
  const std::vector<ExampleKey> keys = exampleKeys(example, "97.0.0.1");
  *keyCount = keys.size();
  for (const ExampleKey& k : keys) {
    SCOPED_TRACE(name + " line " + std::to_string(k.lineNr) + ": " + k.key);
    const std::optional<std::string> probed = settingsOf(k.probed);
    ASSERT_TRUE(probed.has_value());
    // Not EXPECT_NE: the settings are large binary blocks, not worth printing.
    EXPECT_TRUE(*probed != *baseline) << "the reader does not take this key";
  }
}

}  // namespace velktest
