// A working directory for a real daemon of the system, for system tests and benchmarks: the test
// PKI's files the daemon needs, and a configuration file of sections and "key=value" lines that a
// test adjusts before it starts the daemon. The directory is removed at the end.
//
// The account agent's (AgentWorkDir.h) and the agent proxy's (ProxyWorkDir.h) directories are
// built on it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Velk/Types.h"
#include "tests/support/TempDir.h"

namespace velktest {

class DaemonWorkDir {
 public:
  // Copies the named files of the test PKI into the directory; configName is the configuration
  // file's name and traceName the trace log's (both relative to the directory); sections are the
  // sections the file starts with, in order.
  DaemonWorkDir(const std::vector<std::string>& pkiFiles, std::string configName, std::string traceName,
                const std::vector<std::string>& sections);
  virtual ~DaemonWorkDir() = default;

  // Sets a key of the last section of that name (replacing an earlier value of the key there; a
  // section not yet in the file is appended); an empty value removes the key.
  void set(const std::string& section, const std::string& key, const std::string& value);
  // Appends a line to the last section of that name, which may repeat keys (list sections).
  void add(const std::string& section, const std::string& key, const std::string& value);
  // Appends a further section of that name (sections that repeat, such as the proxy's domains);
  // set() and add() then reach it.
  void addSection(const std::string& section);
  // Writes the configuration file from the settings.
  void writeConfig();
  // The configuration text writeConfig writes.
  std::string configText() const;

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The trace log's content so far.
  std::string trace() const;
  // Waits up to ms for the trace log to hold text at or after byte offset from (the trace's size
  // before a daemon was started again); true when it does.
  bool waitForTrace(const std::string& text, int ms, size_t from = 0) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  Section& last(const std::string& section);

  TempDir dir_;
  std::string configName_;
  std::string traceName_;
  std::vector<Section> sections_;
};

}  // namespace velktest
