// The account agent's settings, read once at start-up from "velktva_sys.conf" in the working
// directory and then only read, without a lock, by every thread.
//
// File format: "[NAME]" opens a section; other lines are key=value; lines beginning with "#" are
// comments. Section names and most keys compare exactly, the TLS keys and trustOptionsServer
// ignoring case. A second "=" ends the value (of a=b=c the value is b). Numbers read as atoi
// does. Absent keys leave their field zero or empty.
#pragma once

#include <cstdint>
#include <memory>

#include "Velk/Types.h"
#include "globals/ConfigList.h"
#include "globals/CoreConfig.h"
#include "globals/SyncLog.h"

// [SA_SYSTEM]: the account module.
struct SystemConfig {
  int32_t syncEnabled;
  int32_t syncPolicy;
  int32_t createHomeDir;
  int32_t disableEqualGroupMapping;  // 0: served groups one to one; else through the group mapping
  char exceptGroups[2048];           // comma list of groups never given to users
  int32_t createGroups;
  char minGid[32];  // lowest group id that may be given, read as a number where it is used
  int32_t changeHomeDirPermission;
  int32_t homeDirPermissionMask;  // written in decimal
  char cmdUserAdd[256];
  char cmdUserMod[256];
  char cmdUserDel[256];
};

// [SA_SAMBA]: the Samba module.
struct SambaConfig {
  int32_t syncEnabled;
};

// What SyncConfig::getData hands out.
struct SyncConfigData {
  CoreConfig core;           // [SA_CORE]
  SyncLogConfig log;         // [SA_LOG]
  SystemConfig system;       // [SA_SYSTEM]
  SambaConfig samba;         // [SA_SAMBA]
  ConfigList* acceptList;    // [SA_ACCEPTLIST]: keys beginning with "PROXY", owned by SyncConfig
  ConfigList* groupMapping;  // [SA_GROUPMAPPING]: every key, owned by SyncConfig
};

class SyncConfig {
 public:
  enum Section : int32_t {
    NO_SECTION = 0,
    SA_CORE = 1,
    SA_LOG = 2,
    SA_SYSTEM = 3,
    SA_SAMBA = 4,
    SA_ACCEPTLIST = 6,
    SA_GROUPMAPPING = 7,
  };

  SyncConfig();
  virtual ~SyncConfig();
  SyncConfig(const SyncConfig&) = delete;
  SyncConfig& operator=(const SyncConfig&) = delete;

  // Reads "./velktva_sys.conf"; a result other than 0 is also reported to syslog.
  int read();
  // Reads "velktva_sys.conf" behind the prefix: 0 when read to its end, -2 when it cannot be
  // opened, -3 when reading it failed. Verbose prints one line per input line.
  int readConfigFile(const char* prefix, CBOOL verbose);
  SyncConfigData* getData() { return &data_; }
  // Removes blanks, TAB, CR and LF at both ends, in place.
  static void trim(char* text);

  // Filled by the application at start-up, not from the file.
  char fqdn[255];
  char userHomeRoot[258];

 private:
  void readLine(char* line, int lineNr, CBOOL verbose);
  void applyKey(const char* key, const char* value, int lineNr);
  void addEntry(ConfigList* list, bool* fullReported, const char* key, const char* value, int lineNr);

  SyncConfigData data_;
  int32_t section_;
  std::unique_ptr<ConfigList> acceptList_;
  std::unique_ptr<ConfigList> groupMapping_;
  bool acceptListFull_ = false;
  bool groupMappingFull_ = false;
};
