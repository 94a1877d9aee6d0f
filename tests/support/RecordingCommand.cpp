/*
 * Builds a bash script that stands in for a command, with its state kept in files named after it:
 * .count, .calls, .status, .stderr and .effect. The constructor writes the script once. The
 * setters only rewrite state files, which the script reads afresh on each call, so they may change
 * between calls. calls() reads back what the script appended.
 */
#include "tests/support/RecordingCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "globals/CommandLine.h"
#include "tests/support/FileText.h"

namespace velktest {

RecordingCommand::RecordingCommand(const std::string& dir, const std::string& name)
    : dir_(dir), name_(name), path_(dir + "/" + name) {
  // Passed through quoteShellWord so that the path can stand as the right side of base= in the
  // script.
  const std::string base = quoteShellWord((dir_ + "/" + name_).c_str());
  // Each call appends its argument count and its arguments, each ended by a NUL byte, so that any
  // argument text (blanks, quotes, line feeds) reads back unchanged.
  std::string script =
      "#!/bin/bash\n"
      "base=" +
      base +
      "\n"
      "n=$(( $(cat \"$base.count\" 2>/dev/null || echo 0) + 1 ))\n"
      "echo \"$n\" >\"$base.count\"\n"
      "{ printf '%d\\0' $#; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >>\"$base.calls\"\n"
      "[ -f \"$base.effect\" ] && . \"$base.effect\"\n"
      "status=$(sed -n \"${n}p\" \"$base.status\" 2>/dev/null)\n"
      "[ -n \"$status\" ] || status=$(tail -n 1 \"$base.status\" 2>/dev/null)\n"
      "status=${status:-0}\n"
      "if [ \"$status\" != 0 ] && [ -f \"$base.stderr\" ]; then cat \"$base.stderr\" >&2; fi\n"
      "exit \"$status\"\n";
  writeFile(path_, script);
  // The script must be executable, since callers run it by path through execv rather than through
  // bash.
  if (chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path_);
}

// Line n of .status is the status of call n. The script falls back to the last line, then to 0.
// With {1, 0}, call 1 exits 1 and calls 2, 3 and later exit 0.
void RecordingCommand::setStatuses(const std::vector<int>& statuses) {
  std::ostringstream text;
  for (int s : statuses) text << s << '\n';
  writeFile(path_ + ".status", text.str());
}

void RecordingCommand::setErrorText(const std::string& text) { writeFile(path_ + ".stderr", text); }

// The script sources this file with '.', so the text runs in the script's own shell and sees its
// arguments.
void RecordingCommand::setEffect(const std::string& bash) { writeFile(path_ + ".effect", bash + "\n"); }

void RecordingCommand::reset() {
  // Removing .count restarts the call numbering at 1, so statuses set afterwards apply from the
  // next call on. The script itself stays.
  for (const char* suffix : {".calls", ".count", ".status", ".stderr", ".effect"})
    unlink((path_ + suffix).c_str());
}

std::vector<std::vector<std::string>> RecordingCommand::calls() const {
  std::ifstream in(path_ + ".calls", std::ios::binary);
  std::vector<std::vector<std::string>> result;
  std::string field;
  // Each record is a count field and then that many fields: a call with "a b" and "c" is stored as
  // 2\0a b\0c\0. A missing file gives an empty result.
  while (std::getline(in, field, '\0')) {
    int count = std::stoi(field);
    std::vector<std::string> args;
    for (int i = 0; i < count && std::getline(in, field, '\0'); ++i) args.push_back(field);
    result.push_back(args);
  }
  return result;
}

}  // namespace velktest
