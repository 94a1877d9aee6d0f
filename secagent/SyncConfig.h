// The security agent's settings, read once at start-up from "velkseca_sys.conf" in the working
// directory.
//
// File format as the account agent's: "[NAME]" opens a section, other lines are key=value, lines
// beginning with "#" are comments, a second "=" ends the value, numbers read as atoi does. Section
// names and keys compare exactly (case-sensitive). Absent keys leave their field zero or empty.
#pragma once

#include <cstdint>

#include "Velk/Types.h"
#include "globals/SyncLog.h"

// Bits of SecaCoreConfig::secPolicy.
enum SecPolicy : CUINT4 {
  SEC_POLICY_DATABASE = 0x1,     // compare the accounts with the user database; always on
  SEC_POLICY_USER_OBJECT = 0x2,  // always off
  SEC_POLICY_DELETE = 0x4,       // records marked for deletion also lose their accounts
};

// [SECA_CORE].
struct SecaCoreConfig {
  char startTime[6];           // "HH:MM" (the first five characters of the value), or "99..." hourly
  int32_t timeUnit;            // 1 minutes, 2 hours, 3 days
  int32_t usrInactiveDisable;  // time units without a logon before an account is disabled
  int32_t usrInactiveDelete;   // time units after the disabling before it is marked for deletion
  CUINT4 secPolicy;            // SecPolicy bits
  char workingDirectory[256];  // read and kept, used by nothing: the daemon stays where it started
};

// What the reader fills and SyncConfig::copyTo hands out.
struct SecaConfigData {
  SecaCoreConfig core;  // [SECA_CORE]
  SyncLogConfig log;    // [SECA_LOG]
};

// Named apart from the account agent's reader of the same name: both may end up in one program.
namespace Seca {

class SyncConfig {
 public:
  enum Section : int32_t { NO_SECTION = 0, SECA_CORE = 1, SECA_LOG = 2 };

  // Everything zero, except the trace log's output flag, which is 1.
  SyncConfig();
  virtual ~SyncConfig();
  SyncConfig(const SyncConfig&) = delete;
  SyncConfig& operator=(const SyncConfig&) = delete;

  // Reads "./velkseca_sys.conf"; a result other than 0 is also reported to syslog.
  int read();
  // Reads "velkseca_sys.conf" behind the prefix: 0 when read to its end, -2 when it cannot be
  // opened, -3 when reading it failed.
  int readConfigFile(const char* prefix);
  void copyTo(SecaConfigData* out) const;
  const SecaConfigData& data() const { return data_; }

 private:
  void readLine(char* line, int lineNr);
  void applyKey(const char* key, const char* value, int lineNr);

  SecaConfigData data_;
  int32_t section_;
};

}  // namespace Seca
