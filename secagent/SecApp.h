// SecApp: the security agent's application object. It reads "velkseca_sys.conf", opens the trace
// log, prepares the user database module and parses the schedule; the daemon skeleton then calls
// SecurityCheck once a second, which runs the check of the user database when it is due.
//
// The check, over the accounts whose comment carries "SERV_TMP_USER":
//   - an account whose record is older than usrInactiveDisable units is expired (usermod -e, a date
//     one year back) and its Samba account disabled; the record becomes "1" with the time of this;
//   - a record of "1" older than usrInactiveDelete units, whose account is still expired, becomes
//     "2"; with SEC_POLICY_DELETE its Samba account and the account are deleted first, and a failed
//     deletion of the account leaves the record at "1" for the next check;
//   - an account without any record is disabled unless it has an expiry date already;
//   - a record without an account becomes "2" after usrInactiveDisable + usrInactiveDelete units.
// Records of "2" leave the file when it is written back. The database lock is held throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Velk/Types.h"
#include "globals/DaemonMain.h"
#include "secagent/SecPlatform.h"
#include "secagent/SyncConfig.h"

class SyncLog;

class SecApp : public DaemonApplication {
 public:
  enum : CUINT4 { COMMAND_STOP = 0, COMMAND_RUN = 3 };
  // The account that an agent installation keeps for itself: never disabled for want of a record.
  static constexpr char HUB_USER[] = "TavrinHubUser";
  // The marker the account agent writes into the comment field of the accounts it creates.
  static constexpr char ACCOUNT_MARKER[] = "SERV_TMP_USER";
  // The pause after locking the database, in which an agent update in progress comes to its end.
  static constexpr CUINT4 GRACE_MS = 16000;
  // A check that could not lock the database is tried again after this many seconds.
  static constexpr CUINT4 LOCK_RETRY_SECONDS = 60;

  // Uses the platform when given (not owned; it must outlive the object), else the real system.
  explicit SecApp(SecPlatform* platform = nullptr);
  ~SecApp() override;

  CBOOL SetWorkingDirectory() override { return 1; }
  CBOOL InitInstance() override;
  int CheckCommand() override;
  void SetStopCommand() override { SetCommandWord(COMMAND_STOP); }
  void OnLoopPass() override { SecurityCheck(); }
  int ExitInstance() override;

  int OnContinue();
  int OnPause();
  CUINT4 GetCommandWord() const { return command_.load(); }
  void SetCommandWord(CUINT4 word) { command_.store(word); }

  // Takes the configuration as read from the file: SEC_POLICY_DATABASE is forced on and
  // SEC_POLICY_USER_OBJECT off, and the active policies are written to the trace log.
  void SetConfiguration(const SecaConfigData& data);
  // Checks startTime and sets the next run: daily at HH:MM, or, with "99" for the hour, hourly
  // from the minute after the current one.
  CBOOL ParseStartTime();
  // Checks timeUnit and sets the length of one time unit.
  CBOOL ParseTimeUnit();
  // Refuses negative inactivity periods; warns about periods of 0.
  CBOOL CheckInactivityPeriods();

  // Runs the check when it is due (see the class comment).
  void SecurityCheck();
  // Fills the list of marked accounts.
  void CollectSystemUsers();
  CBOOL DisableSystemUser(const char* name);
  CBOOL DisableSambaUser(const char* name);
  CBOOL DeleteSystemUser(const char* name);
  CBOOL DeleteSambaUser(const char* name);
  // True when the user's shadow entry exists and carries an expiry date.
  CBOOL IsAccountExpired(const char* name);

  const SecaConfigData& configuration() const { return config_; }
  const std::vector<std::string>& osUsers() const { return osUsers_; }
  // Only the hour and the minute count.
  const SYSTEMTIME& nextRun() const { return nextRun_; }
  CBOOL hourly() const { return hourly_; }
  CUINT4 timeUnitSeconds() const { return timeUnit_; }
  // The moment (seconds since the epoch) from which the next check is due.
  int64_t nextDue() const { return due_; }

 private:
  void trace(int level, const char* format, ...) VELK_PRINTF(3, 4);
  void syslog(CUINT4 level, const char* format, ...) VELK_PRINTF(3, 4);
  // Both channels: syslog at level 9 and the trace log at level 1.
  void configError(const char* format, ...) VELK_PRINTF(2, 3);
  CBOOL runAccountCommand(const std::string& line, const char* stdinText, const char* name,
                          const char* doneFormat, const char* failedFormat);
  // The check itself, once it is due and the database is locked.
  void checkRecords(CUINT4 now);
  // The next moment after `after` whose local time shows the given hour (-1: any) and minute.
  static int64_t nextOccurrence(int64_t after, int hour, int minute);
  void scheduleNext();

  std::unique_ptr<SecPlatform> ownPlatform_;
  SecPlatform* platform_;
  std::atomic<CUINT4> command_;
  std::unique_ptr<SyncLog> log_;
  std::unique_ptr<Seca::SyncConfig> reader_;
  SecaConfigData config_;
  bool dbReady_;
  std::vector<std::string> osUsers_;
  SYSTEMTIME nextRun_;
  CBOOL hourly_;
  CUINT4 timeUnit_;
  int64_t due_;
};
