// The test side of the scripted PAM module (ScriptedPamModule.cpp): a PAM configuration directory
// whose service runs the module for all three phases, the script it follows and the trace it keeps.
// Tests that use it are built with VELK_SCRIPTED_PAM, the module's path.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velktest {

class ScriptedPam {
 public:
  // Makes <dir>/pam.d/<service> and the (empty) script; dir must outlive the object.
  ScriptedPam(const std::string& dir, const std::string& service) : dir_(dir) {
    confDir_ = dir + "/pam.d";
    if (mkdir(confDir_.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + confDir_);
    const std::string args =
        std::string(VELK_SCRIPTED_PAM) + " script=" + scriptPath() + " trace=" + tracePath();
    std::ofstream conf(confDir_ + "/" + service);
    conf << "auth required " << args << "\naccount required " << args << "\npassword required " << args
         << "\n";
    setScript("");
  }

  const std::string& confDir() const { return confDir_; }
  std::string scriptPath() const { return dir_ + "/pam.script"; }
  std::string tracePath() const { return dir_ + "/pam.trace"; }

  // Lines such as "auth 7", "auth 0", "account 13", "password 0 prompt prompt".
  void setScript(const std::string& lines) {
    std::ofstream out(scriptPath(), std::ios::trunc);
    out << lines;
    if (!out) throw std::runtime_error("cannot write " + scriptPath());
  }

  // Forgets the calls made so far, so that the script starts again at its first line per phase.
  void resetTrace() { std::ofstream(tracePath(), std::ios::trunc); }

  // The trace lines of one phase ("auth", "account", "password") in call order.
  std::vector<std::string> calls(const std::string& phase) const {
    std::ifstream in(tracePath());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(phase + " ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Every trace line.
  std::vector<std::string> trace() const {
    std::ifstream in(tracePath());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;
  std::string confDir_;
};

}  // namespace velktest
