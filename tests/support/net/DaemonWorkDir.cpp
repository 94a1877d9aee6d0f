/*
 * Keeps the configuration in memory as ordered sections of key-value pairs, and it reaches the
 * daemon's file only through writeConfig(). trace() and waitForTrace() re-read the whole trace
 * file on each call.
 */
#include "tests/support/net/DaemonWorkDir.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/FileText.h"
#include "tests/support/net/TestPki.h"

namespace velktest {

DaemonWorkDir::DaemonWorkDir(const std::vector<std::string>& pkiFiles, std::string configName,
                             std::string traceName, const std::vector<std::string>& sections)
    : configName_(std::move(configName)), traceName_(std::move(traceName)) {
  for (const std::string& f : pkiFiles)
    std::filesystem::copy_file(pkiFile(f), dir_.file(f), std::filesystem::copy_options::overwrite_existing);
  for (const std::string& s : sections) addSection(s);
}

// Searching from the back makes set() and add() reach the newest section of a repeated name; a
// name not present yet gets a new empty section at the end.
DaemonWorkDir::Section& DaemonWorkDir::last(const std::string& section) {
  for (auto it = sections_.rbegin(); it != sections_.rend(); ++it) {
    if (it->name == section) return *it;
  }
  addSection(section);
  return sections_.back();
}

void DaemonWorkDir::set(const std::string& section, const std::string& key, const std::string& value) {
  auto& keys = last(section).keys;
  // Only the first matching key is removed and the new line is appended, so the key moves to the
  // section's end: with a=1 and b=2, setting a to 3 gives b=2, a=3.
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it->first == key) {
      keys.erase(it);
      break;
    }
  }
  if (!value.empty()) keys.emplace_back(key, value);
}

void DaemonWorkDir::add(const std::string& section, const std::string& key, const std::string& value) {
  last(section).keys.emplace_back(key, value);
}

void DaemonWorkDir::addSection(const std::string& section) { sections_.push_back(Section{section, {}}); }

std::string DaemonWorkDir::configText() const {
  std::string text = "# written by the test\n";
  for (const Section& s : sections_) {
    text += "[" + s.name + "]\n";
    for (const auto& kv : s.keys) text += kv.first + "=" + kv.second + "\n";
  }
  return text;
}

void DaemonWorkDir::writeConfig() { writeFile(file(configName_), configText()); }

std::string DaemonWorkDir::trace() const { return readFile(file(traceName_)); }

bool DaemonWorkDir::waitForTrace(const std::string& text, int ms, size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // An offset past the trace's current size finds nothing, so polling goes on every 10 ms until
    // the deadline; one search always happens, even when ms is zero.
    if (trace().find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velktest
