// A stand-in for a system tool (useradd, usermod, groupadd, chmod, ...): a bash script that records
// the arguments of every call, may first do what the real tool would change (a scripted effect) and
// exits with the status scripted for that call.
#pragma once

#include <string>
#include <vector>

namespace velktest {

class RecordingCommand {
 public:
  // Writes the script <dir>/<name> and its state files beside it; dir must outlive the object.
  RecordingCommand(const std::string& dir, const std::string& name);

  // The script's path: the head of a command line that calls it.
  const std::string& path() const { return path_; }

  // The nth call exits with the nth status; the last one holds for every later call. Default: 0.
  void setStatuses(const std::vector<int>& statuses);
  // Written to standard error by every call that exits non-zero.
  void setErrorText(const std::string& text);
  // Bash text run (with the call's arguments as "$@") before the call exits, e.g. to add the line
  // that a real useradd would add to a password file.
  void setEffect(const std::string& bash);

  // Forgets the calls, statuses, error text and effect: the command is as new.
  void reset();

  // The arguments of every call so far, in order.
  std::vector<std::vector<std::string>> calls() const;

 private:
  std::string dir_;
  std::string name_;
  std::string path_;
};

}  // namespace velktest
