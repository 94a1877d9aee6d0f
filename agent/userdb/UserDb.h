// The user database: one text file in the working directory that the account agent and the
// security agent share, with its temporary copy and its lock file, and the agent's kept file of
// the updates that the lock held back.
//
// Free functions over process-wide state (one open file, one record table, one mutex, the kept
// updates). Nothing here throws; every operation reports through its result and the trace log
// (category USR_DB). The functions marked "caller holds the mutex" are the steps the locked
// operations are built of.
#pragma once

#include <cstdint>
#include <string_view>

#include "Velk/Types.h"

class SyncLog;

// One record is one line of exactly USERDB_RECORD_LENGTH characters and a line feed:
//   0 name (blank-padded to 32) | 35 filler "X" | 70 status | 74 seconds, ten digits |
//   87 local time text | 114 last field (24 "X", or the security agent's date text)
// with " : " between the fields. The security agent reads and writes these offsets.
constexpr CUINT4 USERDB_RECORD_LENGTH = 138;
constexpr CUINT4 USERDB_NAME_FIELD = 32;
constexpr CUINT4 USERDB_OFFSET_STATUS = 70;
constexpr CUINT4 USERDB_OFFSET_SECONDS = 74;
constexpr CUINT4 USERDB_OFFSET_DATE = 87;
constexpr CUINT4 USERDB_OFFSET_LAST = 114;
constexpr CUINT4 USERDB_DATE_LENGTH = 24;
constexpr CUINT4 USERDB_MAX_RECORDS = 25000;

constexpr char USERDB_STATUS_ACTIVE = '0';
constexpr char USERDB_STATUS_DISABLED = '1';
constexpr char USERDB_STATUS_DELETE = '2';

extern const char USERDB_FILE[];       // "./syncuserdb_sys.dat"
extern const char USERDB_TEMP_FILE[];  // "./syncuserdb_sys.tmp"
extern const char USERDB_LOCK_FILE[];  // "./syncuserdb_sys.lck"
extern const char USERDB_KEPT_FILE[];  // "./syncuserdb_sys.kept": updates the lock held back

// Record field helpers, shared with the security agent so that both write the same bytes.
// The seconds are written unsigned as ten digits: the same text as before 2038, valid after it.
void SetDbRecordSeconds(char* record, CUINT4 seconds);
// The name of a record: its name field up to the first blank (the whole field without one).
std::string_view GetDbRecordName(const char* record);
// Digits at the seconds field up to the first other character (at most ten).
CUINT4 GetDbRecordSeconds(const char* record);
// The first 24 characters of the local time text with date (blank-padded if shorter).
void SetDbRecordDate(char* record, CUINT4 offset, const SYSTEMTIME& time);

// Module life: InitDb once per process before anything else, DestroyDbMutex once at the end.
// InitDb starts with no kept update in memory; a kept file of an earlier run is read the first
// time kept updates are applied. DestroyDbMutex closes the database file and lets go of the trace
// log; it does not touch kept updates (the agent's stop calls FlushDeferredDbUpdates before).
void InitDb(SyncLog* log);
void DestroyDbMutex();
// Has no effect.
bool DbInitHook();

// Lock file. True when the database is locked: the lock file exists and its owner runs, or it is
// empty, unreadable, or names no possible process. A lock file whose owner is gone is deleted
// ("DB unlock forced") and the database counts as unlocked; concurrent callers all see that.
bool IsDbLocked();
// True when the process exists (signal 0 reaches it, or it exists but belongs to another user).
bool IsLockOwnerAlive(int32_t pid);
// Writes the own process id into the lock file and keeps an advisory flock on it until
// UnlockDb, so that no stale-lock clean-up of another process can delete it meanwhile.
bool LockDb();
// Deletes the lock file (and releases the flock that LockDb took).
bool UnlockDb();

// Caller holds the mutex. Creates or empties the database file and opens it.
bool CreateDb();
// Caller holds the mutex. Opens the database file, creating it (mode 0600) when it is missing;
// a database missing beside a complete temporary file is first restored from it.
bool OpenDb();
// Caller holds the mutex. Closes the open file; false when the close failed.
bool CloseDb();
// Caller holds the mutex. Searches the well-formed records from the current position for the
// name; on success status and seconds (each when given) are filled and the record becomes the
// one UpdateDbLastLogon rewrites. Lines that are not records are passed over.
bool FindDbUser(const char* name, char* status = nullptr, CUINT4* seconds = nullptr);
// Caller holds the mutex. Appends a new active record with the cached clock's time, on a line
// of its own; a failed write leaves the file as it was.
bool AddDbUser(const char* name);
// Caller holds the mutex. Rewrites offsets 70 to 137 of the record that FindDbUser found or
// AddDbUser wrote last: active, the given seconds (0: the cached clock), last field "X".
bool UpdateDbLastLogon(const char* name, CUINT4 seconds);

// The account agent's add-or-refresh after a successful synchronisation; seconds 0 means now.
// Updates kept by DeferDbUpdate (and those of an earlier run's kept file) are applied first. The
// caller has tested IsDbLocked.
bool UpdateDbUser(const char* name, CUINT4 seconds);
// Keeps an update that the lock made the agent skip (the latest time per name; 0 means now) so
// that the next UpdateDbUser or ApplyDeferredDbUpdates applies it once the lock is gone. Each
// update that changes what is kept is also appended to the kept file (mode 0600, a record line of
// the database's format), so that it outlives the process; when that fails, or something other
// than a regular file stands in the file's place, the update is kept in memory only, and logged.
bool DeferDbUpdate(const char* name, CUINT4 seconds);
// Applies the kept updates, those of an earlier run's kept file with those in memory (the later
// time per name), unless the database is locked; once all are in, the kept file is removed. True
// when none is left.
bool ApplyDeferredDbUpdates();
// At the agent's stop, after its last request: applies the kept updates when the lock has gone;
// otherwise writes those that are in memory only into the kept file and logs how many are left
// for the next start. True when none is left.
bool FlushDeferredDbUpdates();
// Number of kept updates in memory.
CUINT4 CountDeferredDbUpdates();

// Reads every record into the table (at most USERDB_MAX_RECORDS; a larger database is refused
// rather than cut). False, without reading, when the table is not empty.
bool LoadDb(CUINT4* count, CUINT4* active, bool lock);
void ResetDbTable(bool lock);
// Copy a record (USERDB_RECORD_LENGTH characters, no line feed) out of or into a used slot.
bool GetDbRecord(CUINT4 index, char* record);
bool PutDbRecord(CUINT4 index, const char* record);
// Number of active records in the file (loads and empties the table).
CUINT4 CountDbUsers();
// Writes the table back without the records marked for deletion, crash-safely: a new file is
// written, synced and renamed over the database. The table is emptied.
bool WriteDb();

// Test hook: called between the steps of WriteDb (1 written, 2 synced and closed, 3 renamed).
void SetDbWriteStepHook(void (*hook)(int step));
