/*
 * Parses the security agent's config file into one SecaConfigData block. readConfigFile resets the
 * current section and passes each line to readLine. readLine tracks which section header is in
 * effect and passes key=value pairs to applyKey. applyKey finds the KEYS entry for that section
 * and key, then writes into data_ at the entry's offset in the way its kind requires. A key that
 * appears again later overwrites the earlier value; copyTo and data() hand the block out.
 */
#include "secagent/SyncConfig.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "globals/ConfigReader.h"
#include "globals/SysLogger.h"

namespace Seca {

namespace {

const char CONFIG_FILE[] = "velkseca_sys.conf";
// Characters of "HH:MM" that the start time keeps of its value.
const size_t START_TIME_LENGTH = 5;

const ConfigSection SECTIONS[] = {
    {"SECA_CORE", SyncConfig::SECA_CORE},
    {"SECA_LOG", SyncConfig::SECA_LOG},
};

// Chooses how applyKey writes a value: a number as a 32-bit int, text through copyConfigText
// limited by the field size, and startTime as up to five raw characters.
enum class Kind { number, text, startTime };

// One key: where its value goes in the data block.
struct KeyRule {
  SyncConfig::Section section;
  const char* key;
  Kind kind;
  size_t offset;
  size_t size;  // text fields: bytes including the terminator
};

// Offsets and sizes are taken from the struct itself, so a field that moves or changes size stays
// matched to its key.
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

// NUMBER entries copy exactly sizeof(int32_t) bytes, so these fields, which are not declared
// int32_t here, must be exactly that wide.
static_assert(sizeof(SecaCoreConfig::secPolicy) == sizeof(int32_t) &&
                  sizeof(SyncLogConfig::maxLogFileSize) == sizeof(int32_t),
              "number keys fill 32-bit fields");

}  // namespace

SyncConfig::SyncConfig() : section_(NO_SECTION) {
  // Zeroing the whole block gives absent keys zero numbers and empty strings; output is the only
  // field set to something else.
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
  // Reset so that a section from an earlier read does not carry over. Lines before any header
  // match no KEYS entry, because no entry uses NO_SECTION.
  section_ = NO_SECTION;
  const int result =
      readConfigLines(path, nullptr, [this](char* line, int lineNr) { readLine(line, lineNr); });
  if (result == CONFIG_OPEN_FAILED) SysLogger::log(7, "error opening config-file");
  if (result == CONFIG_READ_FAILED) SysLogger::log(7, "error reading config-file");
  return result;
}

void SyncConfig::readLine(char* line, int lineNr) {
  const ConfigLine parsed = splitConfigLine(line);
  switch (parsed.kind) {
    case ConfigLine::comment:
      return;
    case ConfigLine::section: {
      const int32_t found =
          findConfigSection(SECTIONS, sizeof SECTIONS / sizeof SECTIONS[0], parsed.name.c_str(), false);
      if (found >= 0) {
        section_ = found;
        return;
      }
      // The lines that follow still belong to the section before.
      SysLogger::log(6, "illegal section in config-file");
      return;
    }
    case ConfigLine::pair:
      // A key without a value changes nothing.
      if (!parsed.name.empty() && parsed.hasValue)
        applyKey(parsed.name.c_str(), parsed.value.c_str(), lineNr);
      return;
  }
}

void SyncConfig::applyKey(const char* key, const char* value, int lineNr) {
  for (const KeyRule& rule : KEYS) {
    // The lookup is linear and exact. A key that is unknown, or listed under a different section,
    // falls through and is ignored without a log message.
    if (rule.section != section_ || strcmp(key, rule.key) != 0) continue;
    char* field = reinterpret_cast<char*>(&data_) + rule.offset;
    switch (rule.kind) {
      case Kind::startTime: {
        // strnlen limits the copy to five bytes, and the six-byte field was zeroed first. So
        // "07:30:15" keeps "07:30" plus a terminator, and "9" keeps "9".
        size_t length = strnlen(value, START_TIME_LENGTH);
        memset(field, 0, rule.size);
        memcpy(field, value, length);
        break;
      }
      case Kind::text:
        copyConfigText(field, rule.size, value, rule.key, lineNr);
        break;
      case Kind::number: {
        // memcpy writes through the char pointer without assuming the field is aligned.
        const int32_t number = configNumber(value, rule.key, lineNr);
        memcpy(field, &number, sizeof number);
        break;
      }
    }
    return;
  }
}

}  // namespace Seca
