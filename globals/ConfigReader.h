// The line format the daemons' configuration files share: "[NAME]" opens a section, other lines are
// key=value, lines beginning with "#" are comments; blanks, TAB, CR and LF around a line, a name, a
// key or a value do not belong to it. Which sections and keys exist, how their names compare and
// what a reader says about a file it cannot read stay with each daemon's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Results of readConfigLines, which the readers hand on as their own.
enum : int {
  CONFIG_READ = 0,
  CONFIG_OPEN_FAILED = -2,
  CONFIG_READ_FAILED = -3,
};

// Removes blanks, TAB, CR and LF at both ends, in place.
void trimConfigText(char* text);

// One line of a configuration file, taken apart.
struct ConfigLine {
  enum Kind { comment, section, pair };
  Kind kind;          // comment: also an empty line
  std::string name;   // section: its name; pair: the key; trimmed
  std::string value;  // pair: the value, trimmed
  bool hasValue;      // pair: false when nothing but "=" follows the key, or nothing at all
};

// Where the value of key=value ends.
enum class ConfigValueEnd {
  nextEquals,  // at the next "=": of a=b=c the value is b; a run of "=" counts as one, so leading
               // ones are skipped (the agents' files)
  lineEnd,     // at the end of the line: of a=b=c the value is b=c; the key is everything before
               // the first "=", empty for a line that begins with "=" (the proxy's file)
};

// Trims line in place and takes it apart. "[NAME]" loses its first and its last character,
// whatever the last one is. Of key=value the key stands before the first "=" and the value ends
// as valueEnd says.
ConfigLine splitConfigLine(char* line, ConfigValueEnd valueEnd = ConfigValueEnd::nextEquals);

// A section name of a reader's table and the number the reader gives it.
struct ConfigSection {
  const char* name;
  int32_t number;
};

// The number of the section called name, -1 when the table has none; ignoreCase compares as
// StrICmp does.
int32_t findConfigSection(const ConfigSection* sections, size_t count, const char* name, bool ignoreCase);

// One key of a record section in a reader's table: where its value goes in the record.
enum class ConfigKeyKind { number, text };
struct ConfigKey {
  int32_t section;
  const char* key;
  bool ignoreCase;
  ConfigKeyKind kind;
  size_t offset;  // in the record
  size_t size;    // text fields: bytes including the terminator
};

// Looks key up among the count keys of the section and stores value into record at the key's
// offset: a number as configNumber reads it, a text as copyConfigText copies it. false when no key
// of the section matches.
bool applyConfigKey(const ConfigKey* keys, size_t count, int32_t section, void* record, const char* key,
                    const char* value, int lineNr);

// Copies text into a field of size bytes. A longer text is cut to the field and the cut reported to
// syslog with the key and the line number, so that no setting is shortened unnoticed.
void copyConfigText(char* field, size_t size, const char* text, const char* key, int lineNr);

// The value read as atoi reads it; one beyond the 32-bit range is clamped, and that reported to
// syslog with the key and the line number.
int32_t configNumber(const char* text, const char* key, int lineNr);

// Opens path and hands every line, read whole however long it is, to onLine with its number
// counted from 1; opened, when given, sees the open file first. CONFIG_READ when read to its end,
// CONFIG_OPEN_FAILED or CONFIG_READ_FAILED otherwise, which the caller reports in its own words.
int readConfigLines(const std::string& path, const std::function<void(FILE* file)>& opened,
                    const std::function<void(char* line, int lineNr)>& onLine);
