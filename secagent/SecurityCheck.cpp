// The scheduled check of the user database against the system's marked accounts.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/userdb/UserDb.h"
#include "globals/AccountName.h"
#include "globals/CommandLine.h"
#include "globals/DaemonMain.h"
#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"
#include "secagent/SecApp.h"

namespace {

const char* const NL = "\n";
// runCommand's error text for the account commands.
const CUINT4 ERROR_TEXT_SIZE = 250;
const CUINT4 MINUTE_WAIT_PASSES = 60;

}  // namespace

void SecApp::CollectSystemUsers() {
  osUsers_.clear();
  std::unordered_set<std::string> seen;
  platform_->listAccounts([&](const char* name, const char* gecos) {
    if (strstr(gecos, ACCOUNT_MARKER) == nullptr) return;
    // Such a name could reach the account tools as an option or be matched cut against a record.
    if (const char* refusal = accountNameRefusal(name, USER_NAME_MAX)) {
      trace(1, "System user %s skipped: the name %s%s", name, refusal, NL);
      return;
    }
    if (seen.insert(name).second) osUsers_.push_back(name);
  });
  trace(2, "Tavrin Hub user count: %d%s", int(osUsers_.size()), NL);
}

CBOOL SecApp::runAccountCommand(const std::string& line, const char* stdinText, const char* name,
                                const char* doneFormat, const char* failedFormat) {
  char error[ERROR_TEXT_SIZE] = "";
  const int status = platform_->runCommand(line.c_str(), stdinText, error, sizeof error);
  if (status == 0) {
    trace(2, doneFormat, name, NL);
    return 1;
  }
  trace(1, failedFormat, name, NL);
  if (error[0] != 0) trace(1, "Error message %s (User: %s)%s", error, name, NL);
  return 0;
}

CBOOL SecApp::DisableSystemUser(const char* name) {
  SYSTEMTIME today;
  GlobalClock::copyTime(&today);
  // One year back; 29 February has no twin, the day before stands in.
  const int day = (today.wMonth == 2 && today.wDay == 29) ? 28 : today.wDay;
  char head[64];
  snprintf(head, sizeof head, "/usr/sbin/usermod -e%04d-%02d-%02d", today.wYear - 1, today.wMonth, day);
  return runAccountCommand(CommandLine(head).arg(name).str(), nullptr, name,
                           "System user acount for user %s successfullly disabled%s",
                           "Error disabling system user acount for user %s%s");
}

CBOOL SecApp::DisableSambaUser(const char* name) {
  return runAccountCommand(CommandLine("/usr/bin/smbpasswd -d").arg(name).str(), "", name,
                           "Samba user acount for user %s successfullly disabled%s",
                           "Error disabling samba user acount for user %s%s");
}

CBOOL SecApp::DeleteSystemUser(const char* name) {
  return runAccountCommand(CommandLine("/usr/sbin/userdel -r").arg(name).str(), nullptr, name,
                           "System user acount for user %s successfullly deleted%s",
                           "Error deleting system user acount for user %s%s");
}

CBOOL SecApp::DeleteSambaUser(const char* name) {
  return runAccountCommand(CommandLine("/usr/bin/smbpasswd -x").arg(name).str(), "", name,
                           "Samba user acount for user %s successfullly deleted%s",
                           "Error deleting samba user acount for user %s%s");
}

CBOOL SecApp::IsAccountExpired(const char* name) { return platform_->shadowExpiry(name) > 0; }

void SecApp::SecurityCheck() {
  const int64_t now = GlobalClock::seconds();
  const int64_t period = hourly_ ? 3600 : 86400;
  // The clock went back by more than a period (and a change of daylight saving time): count the
  // schedule from the new time.
  if (due_ - now > period + 3660) {
    const int64_t due = nextOccurrence(now, hourly_ ? -1 : nextRun_.wHour, nextRun_.wMinute);
    if (due != due_)
      trace(1, "Clock set back: next user Database security check at %02d:%02d%s", nextRun_.wHour,
            nextRun_.wMinute, NL);
    due_ = due;
  }
  if (now < due_) return;

  trace(2, "Starting user Database security check; updateDBOnly: %d%s", 1, NL);
  CollectSystemUsers();
  if (!LockDb()) {
    trace(1, "FATAL ERROR: User Database security check ended unsuccessfully%s", NL);
    // Still due: taken as soon as the lock can be had.
    due_ = now + LOCK_RETRY_SECONDS;
    return;
  }
  // An agent that tested the lock just before it was taken finishes its update meanwhile.
  platform_->pauseMs(GRACE_MS);

  GlobalClock::refresh();
  checkRecords(GlobalClock::seconds());

  UnlockDb();
  trace(2, "User Database security check completed%s", NL);
  trace(2, "%s", NL);

  // Leaving the scheduled minute; a stop request need not wait for that.
  for (CUINT4 pass = 0; pass < MINUTE_WAIT_PASSES && !daemonStopRequested(); pass++) {
    GlobalClock::refresh();
    SYSTEMTIME t;
    GlobalClock::copyTime(&t);
    if (t.wMinute != nextRun_.wMinute) break;
    platform_->pauseMs(1000);
  }
  scheduleNext();
}

void SecApp::checkRecords(CUINT4 now) {
  CountDbUsers();
  CUINT4 count = 0, active = 0;
  bool changed = false, error = false;
  if (LoadDb(&count, &active, true)) {
    const uint64_t unit = timeUnit_;
    const uint64_t disableAfter = uint64_t(uint32_t(config_.core.usrInactiveDisable)) * unit;
    const uint64_t deleteAfter = uint64_t(uint32_t(config_.core.usrInactiveDelete)) * unit;
    auto olderThan = [&](CUINT4 t, uint64_t age) { return age + t < now; };

    // The table, and the records of each name in table order.
    std::vector<char> table(size_t(count) * USERDB_RECORD_LENGTH);
    std::vector<int32_t> nextSameName(count, -1);
    struct Chain {
      int32_t first, last;
    };
    std::unordered_map<std::string_view, Chain> byName;
    byName.reserve(count);
    for (CUINT4 i = 0; i < count && !error; i++) {
      char* record = &table[size_t(i) * USERDB_RECORD_LENGTH];
      if (!GetDbRecord(i, record)) {
        trace(1, "FATAL ERROR retrieving record %d for from database%s", int(i), NL);
        error = true;
        break;
      }
      auto [it, added] = byName.try_emplace(GetDbRecordName(record), Chain{int32_t(i), int32_t(i)});
      if (!added) {
        nextSameName[it->second.last] = int32_t(i);
        it->second.last = int32_t(i);
      }
    }
    auto put = [&](CUINT4 index, const char* record, const char* name) {
      if (PutDbRecord(index, record)) {
        changed = true;
        return true;
      }
      trace(1, "FATAL ERROR updating record %d for user %s in database%s", int(index), name, NL);
      error = true;
      return false;
    };

    // Accounts, in the order of the account list.
    for (size_t u = 0; u < osUsers_.size() && !error; u++) {
      const char* name = osUsers_[u].c_str();
      auto chain = byName.find(osUsers_[u]);
      if (chain == byName.end()) {
        if (osUsers_[u] != HUB_USER && !IsAccountExpired(name)) {
          trace(2, "User %s not found in DB. Preparing to disable user%s", name, NL);
          DisableSystemUser(name);
          DisableSambaUser(name);
        }
        continue;
      }
      for (int32_t i = chain->second.first; i >= 0 && !error; i = nextSameName[i]) {
        char* record = &table[size_t(i) * USERDB_RECORD_LENGTH];
        const CUINT4 t = GetDbRecordSeconds(record);
        if (record[USERDB_OFFSET_STATUS] != USERDB_STATUS_DISABLED) {
          if ((disableAfter == 0 || olderThan(t, disableAfter)) && DisableSystemUser(name)) {
            DisableSambaUser(name);
            GlobalClock::refresh();
            SYSTEMTIME disabledAt;
            GlobalClock::copyTime(&disabledAt);
            SetDbRecordSeconds(record, GlobalClock::seconds());
            SetDbRecordDate(record, USERDB_OFFSET_LAST, disabledAt);
            record[USERDB_OFFSET_STATUS] = USERDB_STATUS_DISABLED;
            put(CUINT4(i), record, name);
          }
          continue;
        }
        if (deleteAfter == 0 || t == 0 || !olderThan(t, deleteAfter)) continue;
        // The agent re-enabled the account while the lock kept it from updating the record.
        if (!IsAccountExpired(name)) {
          trace(1, "Record %d for user %s not marked for deletion: the account is enabled again%s", int(i),
                name, NL);
          break;
        }
        if (config_.core.secPolicy & SEC_POLICY_DELETE) {
          // Samba first: smbpasswd finds the Samba account only through the system account.
          DeleteSambaUser(name);
          // The record stays until the account is gone, so that the next check tries again.
          if (!DeleteSystemUser(name)) break;
        }
        record[USERDB_OFFSET_STATUS] = USERDB_STATUS_DELETE;
        trace(1, "Record %d for user %s marked for deletion in database%s", int(i), name, NL);
        put(CUINT4(i), record, name);
        break;
      }
    }

    // Records without an account.
    if (!error) {
      std::unordered_set<std::string_view> accounts(osUsers_.begin(), osUsers_.end());
      for (CUINT4 i = 0; i < count && !error; i++) {
        char* record = &table[size_t(i) * USERDB_RECORD_LENGTH];
        const std::string_view name = GetDbRecordName(record);
        if (accounts.count(name) || !olderThan(GetDbRecordSeconds(record), disableAfter + deleteAfter))
          continue;
        const std::string text(name);
        record[USERDB_OFFSET_STATUS] = USERDB_STATUS_DELETE;
        trace(2, "Tavrin Hub user %s not found in the OS USER database file%s", text.c_str(), NL);
        trace(1, "Record %d for user %s marked for deletion in database%s", int(i), text.c_str(), NL);
        put(i, record, text.c_str());
      }
    }

    if (error)
      trace(1, "Internal database ERROR%s", NL);
    else if (!changed)
      trace(2, "No DB records matched%s", NL);
    else if (WriteDb())
      trace(2, "Database successfully updated%s", NL);
  }
  ResetDbTable(true);
  if (changed && !error) CountDbUsers();
}
