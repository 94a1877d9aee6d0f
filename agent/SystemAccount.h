// The accounts the agent never changes: root and every account whose uid lies outside the range that
// useradd gives ordinary accounts, UID_MIN to UID_MAX of login.defs (1000 and 60000 when it names
// none), such as nobody at 65534. The account step, the group step and the Samba step all ask here
// before they touch an account's password, expiry, groups or Samba password.
#pragma once

#include <sys/types.h>

#include <string>

#include "Velk/Types.h"

class SyncLog;

// What the account database says about a name.
struct AccountEntry {
  enum State { ABSENT, PRESENT, LOOKUP_FAILED } state = ABSENT;
  uid_t uid = 0;
  std::string home;
};

// The entry of name in passwdFile, or in the system's account database (getpwnam_r) when
// passwdFile is null. LOOKUP_FAILED when the file or the database could not be read.
AccountEntry lookupAccount(const char* name, const char* passwdFile);

// The uids of ordinary accounts, both ends included.
struct UidRange {
  CUINT4 min = 1000;
  CUINT4 max = 60000;
};

// UID_MIN and UID_MAX of a login.defs file. A key that is absent, or whose value is no unsigned
// decimal number of 32 bits, keeps its default; so do both when the file cannot be read.
UidRange readUidRange(const char* loginDefs);

// True (after one trace line) when the account of userName must not be changed: its uid is 0, below
// UID_MIN or above UID_MAX, or its entry could not be read. A name without an account is no system
// account: it may be created. The line names the account, its uid and the limit it breaks, and what
// is left undone ("no <step>").
bool refusesSystemAccount(SyncLog* log, CUINT4 category, const char* clientName, const char* userName,
                          const char* step, const char* passwdFile, const char* loginDefs);
