// The Samba step of a request: the user's Samba password follows the request's password.
//
// Sync first asks the local Samba server whether the user name and password already log on
// (SambaLogonCheck, agent/SMBLogonClient.h); only when they do not does it run
// "/usr/bin/smbpasswd -s -a <user>", the password twice on standard input. Because that check
// cannot see letter case or characters past the 14th, a password that the account step has just
// set is passed to smbpasswd without the check. The Samba password of root and of the other system
// accounts (agent/SystemAccount.h) is never set: such a request gets RESULT_ERROR and one trace line.
//
// One object per logic thread; nothing is shared and no lock is taken. Nothing throws: the outcome
// is RESULT_OK or RESULT_ERROR, and every failure has its line in the trace log.
#pragma once

#include <memory>
#include <string>

#include "Velk/DynToken/UserToken.h"
#include "Velk/Types.h"
#include "agent/SMBLogonClient.h"

class SyncConfig;
class SyncLog;

// Where the module finds smbpasswd, the Samba server and the account files. The defaults are the
// system's; tests point them at a recording command, a scripted server and files of their own.
struct SyncSambaPlatform {
  const char* smbpasswd = "/usr/bin/smbpasswd";
  SmbLogonTarget logonTarget;
  const char* passwdFile = nullptr;  // null: the system's account database (getpwnam_r)
  const char* loginDefs = "/etc/login.defs";
};

class SyncSamba {
 public:
  // What CheckPassword found.
  enum CheckState : int32_t {
    CHECK_NONE = 0,
    CHECK_AUTHENTICATED = 1,  // the password logs on: nothing to do
    CHECK_UPDATE_USER = 2,    // add the Samba account or set its password
    CHECK_SET_PASSWORD = 3,   // only set the password (nothing asks for it)
  };

  SyncSamba(SyncLog* log, SyncConfig* config, CUINT4 category);
  virtual ~SyncSamba();
  SyncSamba(const SyncSamba&) = delete;
  SyncSamba& operator=(const SyncSamba&) = delete;

  // Brings the Samba password of user.userName in line with user.password. accountResult holds the
  // account step's result flags for the same request (0 when it did not run); when they carry
  // RESULT_PASSWORD_CHANGED or RESULT_CREATED the password is set without the logon check.
  // Returns RESULT_OK or RESULT_ERROR.
  CUINT4 Sync(const user_Token& user, CUINT4 accountResult = 0);

  // The logon check for the record in hand: CHECK_AUTHENTICATED or CHECK_UPDATE_USER.
  int32_t CheckPassword();
  // "smbpasswd -s -a": adds the Samba account when needed and sets its password.
  CBOOL UpdateUser();
  // "smbpasswd -s": sets the password of an existing Samba account.
  CBOOL SetPassword();

  void setPlatform(const SyncSambaPlatform& platform) { platform_ = platform; }

 private:
  // True (after one trace line) when the record may not reach smbpasswd or the Samba server.
  bool refused();
  // Runs smbpasswd -s (with -a when add is set) for the user, the password twice on standard
  // input; returns its exit status, its error text in errorText.
  int runSmbpasswd(bool add, char* errorText, CUINT4 errorSize);

  SyncLog* log_;
  SyncConfig* config_;
  CUINT4 category_;
  std::unique_ptr<user_Token> user_;  // a copy of the request's record; large, so on the heap
  const char* clientName_;            // the module text of every trace line
  CUINT4 result_;
  int32_t checkState_;
  SyncSambaPlatform platform_;
};
