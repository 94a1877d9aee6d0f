/*
 * Implements the shared line format. readConfigLines hands each whole line to a reader's callback,
 * which can take it apart with splitConfigLine and then map the section and key through
 * findConfigSection and applyConfigKey into a record at byte offsets. Text values are cut to their
 * field, and numbers clamped to 32 bits, each with a syslog note naming the key and line. Trimming
 * works in place on the caller's buffer.
 */
#include "globals/ConfigReader.h"

#include <cstdlib>
#include <cstring>

#include "globals/DecimalText.h"
#include "globals/StringHelpers.h"
#include "globals/SysLogger.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Null becomes an empty string. The resize is needed because trimConfigText moves the terminator
// inside the buffer but leaves the string's size unchanged.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  trimConfigText(s.data());
  s.resize(strlen(s.c_str()));
  return s;
}

}  // namespace

void trimConfigText(char* text) {
  size_t length = strlen(text);
  while (length > 0 && isBlank(text[length - 1])) length--;
  text[length] = 0;
  size_t start = 0;
  while (start < length && isBlank(text[start])) start++;
  // memmove because source and target overlap; the +1 carries the terminator along.
  if (start > 0) memmove(text, text + start, length - start + 1);
}

ConfigLine splitConfigLine(char* line, ConfigValueEnd valueEnd) {
  ConfigLine parsed{ConfigLine::comment, std::string(), std::string(), false};
  trimConfigText(line);
  if (line[0] == 0 || line[0] == '#') return parsed;
  if (line[0] == '[') {
    line[0] = ' ';
    // line is at least "[" here, so strlen is at least 1; "[" alone and "[]" both leave an empty
    // name after trimming.
    line[strlen(line) - 1] = 0;
    parsed.kind = ConfigLine::section;
    parsed.name = trimmed(line);
    return parsed;
  }
  parsed.kind = ConfigLine::pair;
  if (valueEnd == ConfigValueEnd::lineEnd) {
    const char* equals = strchr(line, '=');
    // For "a = b=c" the key is "a" and the value "b=c"; the key is copied out because the line
    // keeps its "=".
    parsed.name = equals ? trimmed(std::string(line, size_t(equals - line)).c_str()) : trimmed(line);
    parsed.value = equals ? trimmed(equals + 1) : std::string();
    parsed.hasValue = equals != nullptr;
    return parsed;
  }
  // StrTokR splits at "=": for "a=b=c" the key is "a" and the value "b", and anything after is
  // dropped. A missing token becomes an empty string through trimmed, and hasValue records whether
  // a second token came.
  char* state = nullptr;
  const char* keyText = StrTokR(line, "=", &state);
  const char* valueText = keyText ? StrTokR(nullptr, "=", &state) : nullptr;
  parsed.name = trimmed(keyText);
  parsed.value = trimmed(valueText);
  parsed.hasValue = valueText != nullptr;
  return parsed;
}

void copyConfigText(char* field, size_t size, const char* text, const char* key, int lineNr) {
  size_t length = strlen(text);
  // For size 8 and a 10-character text, 7 characters and the terminator are stored.
  if (length >= size) {
    length = size - 1;
    SysLogger::log(6, "value of %s in line %d of config-file cut to %u characters", key, lineNr,
                   unsigned(length));
  }
  memcpy(field, text, length);
  field[length] = 0;
}

int32_t configNumber(const char* text, const char* key, int lineNr) {
  bool clamped = false;
  int32_t number = decimalToInt32(text, &clamped);
  if (clamped)
    SysLogger::log(6, "value of %s in line %d of config-file out of range; %d taken", key, lineNr, number);
  return number;
}

int32_t findConfigSection(const ConfigSection* sections, size_t count, const char* name, bool ignoreCase) {
  // Linear search; the first entry whose name matches wins.
  for (size_t i = 0; i < count; i++)
    if (ignoreCase ? StrICmp(name, sections[i].name) == 0 : strcmp(name, sections[i].name) == 0)
      return sections[i].number;
  return -1;
}

bool applyConfigKey(const ConfigKey* keys, size_t count, int32_t section, void* record, const char* key,
                    const char* value, int lineNr) {
  for (size_t i = 0; i < count; i++) {
    const ConfigKey& rule = keys[i];
    // Only rules of the current section count; the first whose key matches is applied, and later
    // duplicates are never reached.
    if (rule.section != section) continue;
    if (rule.ignoreCase ? StrICmp(key, rule.key) != 0 : strcmp(key, rule.key) != 0) continue;
    char* field = static_cast<char*>(record) + rule.offset;
    if (rule.kind == ConfigKeyKind::text) {
      copyConfigText(field, rule.size, value, rule.key, lineNr);
    } else {
      const int32_t number = configNumber(value, rule.key, lineNr);
      // memcpy rather than a cast store, so the field at offset needs no int32_t alignment.
      memcpy(field, &number, sizeof number);
    }
    return true;
  }
  return false;
}

int readConfigLines(const std::string& path, const std::function<void(FILE* file)>& opened,
                    const std::function<void(char* line, int lineNr)>& onLine) {
  // The "e" mode opens the file close-on-exec under glibc, so commands the daemon runs do not
  // inherit it.
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return CONFIG_OPEN_FAILED;
  if (opened) opened(file);
  // A line is read whole however long it is: a long value must never turn into further lines.
  char* line = nullptr;
  size_t capacity = 0;
  int lineNr = 0;
  while (getline(&line, &capacity, file) >= 0) onLine(line, ++lineNr);
  free(line);
  // getline returns -1 both at the end and on an error; ferror tells them apart.
  const bool failed = ferror(file) != 0;
  fclose(file);
  return failed ? CONFIG_READ_FAILED : CONFIG_READ;
}
