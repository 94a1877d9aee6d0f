/*
 * Reads the agent's settings file line by line into a SyncConfigData. SECTIONS turns a "[NAME]"
 * header into a section number that stays current for the lines after it. KEYS ties each section
 * and key to a field's offset, kind and size, so one generic routine writes every number and text
 * setting. The two list sections bypass that table and append to fixed-size lists that the object
 * owns. readConfigFile resets the per-read state and has the opened file's owner and mode checked;
 * readLine then sorts each line, and applyKey routes each key=value pair.
 */
#include "agent/SyncConfig.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "globals/ConfigReader.h"
#include "globals/StringHelpers.h"
#include "globals/SysLogger.h"

namespace {

const char CONFIG_FILE[] = "velktva_sys.conf";

const ConfigSection SECTIONS[] = {
    {"SA_CORE", SyncConfig::SA_CORE},
    {"SA_LOG", SyncConfig::SA_LOG},
    {"SA_SYSTEM", SyncConfig::SA_SYSTEM},
    {"SA_SAMBA", SyncConfig::SA_SAMBA},
    {"SA_ACCEPTLIST", SyncConfig::SA_ACCEPTLIST},
    {"SA_GROUPMAPPING", SyncConfig::SA_GROUPMAPPING},
};

// The size is fixed at four bytes, so every field named through NUMBER has to be an int32_t; TEXT
// takes the array's own size, which bounds the copy into it.
#define NUMBER(sec, key, icase, field) \
  { SyncConfig::sec, key, icase, ConfigKeyKind::number, offsetof(SyncConfigData, field), sizeof(int32_t) }
#define TEXT(sec, key, icase, field)                                                   \
  {                                                                                    \
    SyncConfig::sec, key, icase, ConfigKeyKind::text, offsetof(SyncConfigData, field), \
        sizeof(SyncConfigData::field)                                                  \
  }

// A key may appear in several sections, as syncEnabled does under SA_SYSTEM and SA_SAMBA; the
// current section decides which field it writes. The third value makes the key compare without
// regard to case.
const ConfigKey KEYS[] = {
    TEXT(SA_CORE, "workingDirectory", false, core.workingDirectory),
    NUMBER(SA_CORE, "listenerPort", false, core.listenerPort),
    NUMBER(SA_CORE, "rcvTimeout", false, core.rcvTimeout),
    NUMBER(SA_CORE, "singleLogic", false, core.singleLogic),
    NUMBER(SA_CORE, "tlsOptions", true, core.tlsOptions),
    TEXT(SA_CORE, "tlsCaDir", true, core.tlsCaDir),
    TEXT(SA_CORE, "tlsCaFile", true, core.tlsCaFile),
    TEXT(SA_CORE, "tlsCertFile", true, core.tlsCertFile),
    TEXT(SA_CORE, "tlsKeyFile", true, core.tlsKeyFile),
    NUMBER(SA_CORE, "trustOptionsServer", true, core.trustOptionsServer),
    TEXT(SA_CORE, "tlsMinVersion", true, core.tlsMinVersion),
    TEXT(SA_LOG, "logFileName", false, log.logFileName),
    NUMBER(SA_LOG, "logLevel", false, log.logLevel),
    NUMBER(SA_LOG, "logToFile", false, log.logToFile),
    NUMBER(SA_LOG, "maxLogFileSize", false, log.maxLogFileSize),
    NUMBER(SA_LOG, "logCertInfo", false, log.logCertInfo),
    NUMBER(SA_SYSTEM, "syncEnabled", false, system.syncEnabled),
    NUMBER(SA_SYSTEM, "syncPolicy", false, system.syncPolicy),
    NUMBER(SA_SYSTEM, "createHomeDir", false, system.createHomeDir),
    NUMBER(SA_SYSTEM, "changeHomeDirPermission", false, system.changeHomeDirPermission),
    NUMBER(SA_SYSTEM, "homeDirPermissionMask", false, system.homeDirPermissionMask),
    NUMBER(SA_SYSTEM, "disableEqualGroupMapping", false, system.disableEqualGroupMapping),
    NUMBER(SA_SYSTEM, "createGroups", false, system.createGroups),
    TEXT(SA_SYSTEM, "cmdUserAdd", false, system.cmdUserAdd),
    TEXT(SA_SYSTEM, "cmdUserMod", false, system.cmdUserMod),
    TEXT(SA_SYSTEM, "cmdUserDel", false, system.cmdUserDel),
    TEXT(SA_SYSTEM, "exceptGroups", false, system.exceptGroups),
    TEXT(SA_SYSTEM, "minGid", false, system.minGid),
    NUMBER(SA_SAMBA, "syncEnabled", false, samba.syncEnabled),
};

#undef NUMBER
#undef TEXT

// The commands of this file run as root: anyone who may change it may run anything.
void warnIfWritableByOthers(FILE* file, const std::string& path) {
  struct stat st;
  // fstat on the open descriptor checks the very file being read; when fstat fails, nothing is
  // reported and reading goes on.
  if (fstat(fileno(file), &st) != 0) return;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    SysLogger::log(
        6, "WARNING: %s is writable by group or others or not owned by root; its commands run as root",
        path.c_str());
}

}  // namespace

// The memset leaves absent keys zero or empty; the two list pointers are set only after it,
// because the memset would otherwise wipe them.
SyncConfig::SyncConfig() : section_(NO_SECTION), acceptList_(new ConfigList), groupMapping_(new ConfigList) {
  memset(&data_, 0, sizeof data_);
  memset(fqdn, 0, sizeof fqdn);
  memset(userHomeRoot, 0, sizeof userHomeRoot);
  acceptList_->count = 0;
  groupMapping_->count = 0;
  data_.acceptList = acceptList_.get();
  data_.groupMapping = groupMapping_.get();
}

SyncConfig::~SyncConfig() = default;

int SyncConfig::read() {
  // Reads from the working directory, without verbose output.
  int result = readConfigFile("./", 0);
  if (result != 0) SysLogger::log(7, "error reading config file");
  return result;
}

void SyncConfig::trim(char* text) { trimConfigText(text); }

int SyncConfig::readConfigFile(const char* prefix, CBOOL verbose) {
  // A null prefix counts as empty, which leaves the bare file name relative to the working
  // directory.
  const std::string path = std::string(prefix ? prefix : "") + CONFIG_FILE;
  section_ = NO_SECTION;
  // Lines before the first header fall under NO_SECTION, and a full list is reported once again on
  // each read.
  acceptListFull_ = groupMappingFull_ = false;
  // The first callback is handed the opened file, and the second is handed each line with its
  // number.
  const int result = readConfigLines(
      path, [&path](FILE* file) { warnIfWritableByOthers(file, path); },
      [this, verbose](char* line, int lineNr) { readLine(line, lineNr, verbose); });
  if (result == CONFIG_OPEN_FAILED) syslog(LOG_ERR, "error opening config-file\n");
  if (result == CONFIG_READ_FAILED) syslog(LOG_ERR, "error reading config-file\n");
  return result;
}

void SyncConfig::readLine(char* line, int lineNr, CBOOL verbose) {
  const ConfigLine parsed = splitConfigLine(line);
  switch (parsed.kind) {
    case ConfigLine::comment:
      if (verbose) printf("lineNr: %i comment '%s'\n", lineNr, line);
      return;
    case ConfigLine::section: {
      const int32_t found =
          findConfigSection(SECTIONS, sizeof SECTIONS / sizeof SECTIONS[0], parsed.name.c_str(), false);
      // An unknown header leaves section_ unchanged, so the keys under it go to the section before
      // it: after [SA_LOG] and then [FOO], logLevel=3 still sets log.logLevel.
      if (found >= 0) section_ = found;
      if (found < 0) syslog(LOG_ERR, "illegal section in config-file\n");
      if (verbose) printf("lineNr: %i section '%s' %i\n", lineNr, parsed.name.c_str(), section_);
      return;
    }
    case ConfigLine::pair:
      break;
  }
  // fc prints the line's first byte in hex.
  if (verbose)
    printf("lineNr: %i pn: '%s' pv: '%s' fc: %X\n", lineNr, parsed.name.c_str(), parsed.value.c_str(),
           unsigned(static_cast<unsigned char>(line[0])));
  // A key without a value changes nothing.
  if (parsed.name.empty() || !parsed.hasValue) return;
  applyKey(parsed.name.c_str(), parsed.value.c_str(), lineNr);
}

void SyncConfig::applyKey(const char* key, const char* value, int lineNr) {
  switch (section_) {
    case SA_ACCEPTLIST:
      // Only keys that begin with "PROXY" in capitals are kept, such as "PROXY1"; other keys in
      // this section are dropped without a message.
      if (strncmp(key, "PROXY", 5) == 0) addEntry(acceptList_.get(), &acceptListFull_, key, value, lineNr);
      return;
    case SA_GROUPMAPPING:
      addEntry(groupMapping_.get(), &groupMappingFull_, key, value, lineNr);
      return;
    default:
      break;
  }
  // Every other section, NO_SECTION included, goes through the KEYS table, which matches the
  // section as well as the key.
  applyConfigKey(KEYS, sizeof KEYS / sizeof KEYS[0], section_, &data_, key, value, lineNr);
}

void SyncConfig::addEntry(ConfigList* list, bool* fullReported, const char* key, const char* value,
                          int lineNr) {
  // Once the list is full, the first further entry is logged with its line number and later ones
  // are dropped silently; the flag belongs to one list and is cleared at each read.
  if (list->count >= ConfigList::MAX_ENTRIES) {
    if (!*fullReported)
      SysLogger::log(6, "more than %d entries in a list of config-file; line %d and later entries ignored",
                     ConfigList::MAX_ENTRIES, lineNr);
    *fullReported = true;
    return;
  }
  ConfigListEntry& entry = list->entries[list->count];
  entry.reserved = 0;
  copyConfigText(entry.name, sizeof entry.name, key, key, lineNr);
  copyConfigText(entry.value, sizeof entry.value, value, key, lineNr);
  // valueLength is taken from the copied text, so a value that was cut to fit gives the cut
  // length.
  entry.valueLength = CUINT4(strlen(entry.value));
  list->count++;
}
