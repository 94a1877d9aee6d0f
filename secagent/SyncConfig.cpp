#include "secagent/SyncConfig.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "globals/DecimalText.h"
#include "globals/StringHelpers.h"
#include "globals/SysLogger.h"

namespace Seca {

namespace {

const char CONFIG_FILE[] = "velkseca_sys.conf";
// Characters of "HH:MM" that the start time keeps of its value.
const size_t START_TIME_LENGTH = 5;

struct SectionName {
  const char* name;
  SyncConfig::Section section;
};
const SectionName SECTIONS[] = {
    {"SECA_CORE", SyncConfig::SECA_CORE},
    {"SECA_LOG", SyncConfig::SECA_LOG},
};

enum class Kind { number, text, startTime };

// One key: where its value goes in the data block.
struct KeyRule {
  SyncConfig::Section section;
  const char* key;
  Kind kind;
  size_t offset;
  size_t size;  // text fields: bytes including the terminator
};

#define NUMBER(sec, key, field) \
  { SyncConfig::sec, key, Kind::number, offsetof(SecaConfigData, field), sizeof(int32_t) }
#define TEXT(sec, key, field) \
  { SyncConfig::sec, key, Kind::text, offsetof(SecaConfigData, field), sizeof(SecaConfigData::field) }

const KeyRule KEYS[] = {
    {SyncConfig::SECA_CORE, "startTime", Kind::startTime, offsetof(SecaConfigData, core.startTime),
     sizeof(SecaCoreConfig::startTime)},
    NUMBER(SECA_CORE, "timeUnit", core.timeUnit),
    NUMBER(SECA_CORE, "usrInactiveDisable", core.usrInactiveDisable),
    NUMBER(SECA_CORE, "usrInactiveDelete", core.usrInactiveDelete),
    NUMBER(SECA_CORE, "secPolicy", core.secPolicy),
    TEXT(SECA_CORE, "workingDirectory", core.workingDirectory),
    TEXT(SECA_LOG, "logFileName", log.logFileName),
    NUMBER(SECA_LOG, "logLevel", log.logLevel),
    NUMBER(SECA_LOG, "logToFile", log.logToFile),
    NUMBER(SECA_LOG, "maxLogFileSize", log.maxLogFileSize),
};

#undef NUMBER
#undef TEXT

static_assert(sizeof(SecaCoreConfig::secPolicy) == sizeof(int32_t) &&
                  sizeof(SyncLogConfig::maxLogFileSize) == sizeof(int32_t),
              "number keys fill 32-bit fields");

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Removes blanks, TAB, CR and LF at both ends, in place.
void trim(char* text) {
  size_t length = strlen(text);
  while (length > 0 && isBlank(text[length - 1])) length--;
  text[length] = 0;
  size_t start = 0;
  while (start < length && isBlank(text[start])) start++;
  if (start > 0) memmove(text, text + start, length - start + 1);
}

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  trim(s.data());
  s.resize(strlen(s.c_str()));
  return s;
}

// Copies text into a field of size bytes; a longer text is cut, and the cut reported so that no
// setting is shortened unnoticed.
void copyField(char* field, size_t size, const char* text, const char* key, int lineNr) {
  size_t length = strlen(text);
  if (length >= size) {
    length = size - 1;
    SysLogger::log(6, "value of %s in line %d of config-file cut to %u characters", key, lineNr,
                   unsigned(length));
  }
  memcpy(field, text, length);
  field[length] = 0;
}

}  // namespace

SyncConfig::SyncConfig() : section_(NO_SECTION) {
  memset(&data_, 0, sizeof data_);
  data_.log.output = 1;
}

SyncConfig::~SyncConfig() = default;

int SyncConfig::read() {
  int result = readConfigFile("./");
  if (result != 0) SysLogger::log(7, "error reading config file");
  return result;
}

void SyncConfig::copyTo(SecaConfigData* out) const { memcpy(out, &data_, sizeof data_); }

int SyncConfig::readConfigFile(const char* prefix) {
  const std::string path = std::string(prefix ? prefix : "") + CONFIG_FILE;
  FILE* file = fopen(path.c_str(), "re");
  if (!file) {
    SysLogger::log(7, "error opening config-file");
    return -2;
  }
  section_ = NO_SECTION;
  // A line is read whole however long it is: a long value must never turn into further lines.
  char* line = nullptr;
  size_t capacity = 0;
  int lineNr = 0;
  while (getline(&line, &capacity, file) >= 0) readLine(line, ++lineNr);
  free(line);
  const bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) {
    SysLogger::log(7, "error reading config-file");
    return -3;
  }
  return 0;
}

void SyncConfig::readLine(char* line, int lineNr) {
  trim(line);
  if (line[0] == 0 || line[0] == '#') return;
  if (line[0] == '[') {
    // "[NAME]": the bracket becomes a blank and the last character goes, whatever it is.
    line[0] = ' ';
    line[strlen(line) - 1] = 0;
    trim(line);
    for (const SectionName& s : SECTIONS) {
      if (strcmp(line, s.name) == 0) {
        section_ = s.section;
        return;
      }
    }
    // The lines that follow still belong to the section before.
    SysLogger::log(6, "illegal section in config-file");
    return;
  }
  // Key before the first "=", value up to the next one; a run of "=" counts as one.
  char* state = nullptr;
  const char* keyText = StrTokR(line, "=", &state);
  const char* valueText = keyText ? StrTokR(nullptr, "=", &state) : nullptr;
  // A key without a value changes nothing.
  if (!valueText) return;
  std::string key = trimmed(keyText);
  std::string value = trimmed(valueText);
  if (!key.empty()) applyKey(key.c_str(), value.c_str(), lineNr);
}

void SyncConfig::applyKey(const char* key, const char* value, int lineNr) {
  for (const KeyRule& rule : KEYS) {
    if (rule.section != section_ || strcmp(key, rule.key) != 0) continue;
    char* field = reinterpret_cast<char*>(&data_) + rule.offset;
    switch (rule.kind) {
      case Kind::startTime: {
        size_t length = strnlen(value, START_TIME_LENGTH);
        memset(field, 0, rule.size);
        memcpy(field, value, length);
        break;
      }
      case Kind::text:
        copyField(field, rule.size, value, rule.key, lineNr);
        break;
      case Kind::number: {
        bool clamped = false;
        int32_t number = decimalToInt32(value, &clamped);
        if (clamped)
          SysLogger::log(6, "value of %s in line %d of config-file out of range; %d taken", rule.key, lineNr,
                         number);
        memcpy(field, &number, sizeof number);
        break;
      }
    }
    return;
  }
}

}  // namespace Seca
