/*
 * Decides whether the agent may change an account. lookupAccount reads the name's passwd entry,
 * either from a given file or from the system database. readUidRange reads the ordinary-uid limits
 * from login.defs. refusesSystemAccount combines the two: it refuses, after one log line, when the
 * lookup failed or the uid is 0 or outside the range. A name with no account passes.
 */
#include "agent/SystemAccount.h"

#include <errno.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "globals/SyncLog.h"

namespace {

// The value of a login.defs key as a uid; false when it is no unsigned decimal number of 32 bits.
bool parseUid(const char* value, CUINT4* uid) {
  char* end = nullptr;
  errno = 0;
  unsigned long number = strtoul(value, &end, 10);
  // strtoul turns "-1" into the largest unsigned long, so a leading '-' is refused by hand. An
  // empty value, or trailing text as in "1000x", leaves end short of the terminator. With 64-bit
  // longs, a number above 0xFFFFFFFF would parse but not fit CUINT4.
  if (errno != 0 || end == value || *end != 0 || value[0] == '-' || number > 0xFFFFFFFFul) return false;
  *uid = static_cast<CUINT4>(number);
  return true;
}

}  // namespace

AccountEntry lookupAccount(const char* name, const char* passwdFile) {
  AccountEntry entry;
  struct passwd record;
  struct passwd* found = nullptr;
  // 16384 bytes hold the strings of one entry. The database branch doubles this on ERANGE: 16384,
  // 32768, and so on up to 1 MiB. The file branch keeps 16384.
  std::string buffer(16384, '\0');
  if (passwdFile != nullptr) {
    FILE* file = fopen(passwdFile, "re");
    if (file == nullptr) {
      entry.state = AccountEntry::LOOKUP_FAILED;
      return entry;
    }
    int rc;
    // found is reset on each mismatch, so running out of entries leaves it null. The end of the
    // file returns ENOENT, which counts as ABSENT rather than as a failure.
    while ((rc = fgetpwent_r(file, &record, buffer.data(), buffer.size(), &found)) == 0) {
      if (strcmp(found->pw_name, name) == 0) break;
      found = nullptr;
    }
    fclose(file);
    if (rc != 0 && rc != ENOENT) entry.state = AccountEntry::LOOKUP_FAILED;
  } else {
    int rc;
    // Growth stops at 1 << 20 bytes, and an ERANGE still returned there fails the lookup. An
    // unknown name gives 0 with found null, which is ABSENT.
    while ((rc = getpwnam_r(name, &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
      buffer.resize(buffer.size() * 2);
    if (rc != 0) entry.state = AccountEntry::LOOKUP_FAILED;
  }
  // Only a successful lookup that found a record fills uid and home; a null pw_dir becomes an
  // empty string.
  if (entry.state != AccountEntry::LOOKUP_FAILED && found != nullptr) {
    entry.state = AccountEntry::PRESENT;
    entry.uid = found->pw_uid;
    entry.home = found->pw_dir != nullptr ? found->pw_dir : "";
  }
  return entry;
}

UidRange readUidRange(const char* loginDefs) {
  UidRange range;
  FILE* file = fopen(loginDefs, "re");
  if (file == nullptr) return range;
  char* line = nullptr;
  size_t size = 0;
  while (getline(&line, &size, file) >= 0) {
    char key[16];
    char value[32];
    // "UID_MIN <number>", blanks or tabs around; comments begin with '#'.
    if (sscanf(line, " %15s %31s", key, value) != 2) continue;
    if (strcmp(key, "UID_MIN") == 0) {
      // A later line for the same key overrides an earlier one. An unparsable value keeps whatever
      // min or max held before.
      parseUid(value, &range.min);
    } else if (strcmp(key, "UID_MAX") == 0) {
      parseUid(value, &range.max);
    }
  }
  free(line);
  fclose(file);
  return range;
}

bool refusesSystemAccount(SyncLog* log, CUINT4 category, const char* clientName, const char* userName,
                          const char* step, const char* passwdFile, const char* loginDefs) {
  AccountEntry entry = lookupAccount(userName, passwdFile);
  if (entry.state == AccountEntry::LOOKUP_FAILED) {
    log->write(category, clientName, 1, "ERROR reading the account of %s: no %s (Client: %s)%s", userName,
               step, clientName, "\n");
    return true;
  }
  if (entry.state != AccountEntry::PRESENT) return false;
  const UidRange range = readUidRange(loginDefs);
  const unsigned uid = static_cast<unsigned>(entry.uid);
  // With the default range, uid 999 is refused here and 65534 at the next check. 1000 and 60000
  // both pass, because both ends are included.
  if (uid == 0 || uid < range.min) {
    log->write(category, clientName, 1,
               "User %s is a system account (uid %u below UID_MIN %u or root): no %s (Client: %s)%s",
               userName, uid, range.min, step, clientName, "\n");
    return true;
  }
  if (uid > range.max) {
    log->write(category, clientName, 1,
               "User %s is a system account (uid %u above UID_MAX %u): no %s (Client: %s)%s", userName, uid,
               range.max, step, clientName, "\n");
    return true;
  }
  return false;
}
