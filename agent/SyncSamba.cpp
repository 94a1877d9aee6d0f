/*
 * Keeps a user's Samba password in line with the request. Sync copies the record and refuses bad
 * names, passwords with line breaks and system accounts. It then either takes the account step's
 * fresh password as is or asks the Samba server through CheckPassword, and runs smbpasswd through
 * UpdateUser or SetPassword. The copied password is wiped at the end of each Sync and in the
 * destructor, and each temporary text that holds it is wiped after use.
 */
#include "agent/SyncSamba.h"

#include <cstring>
#include <string>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "agent/SystemAccount.h"
#include "globals/AccountName.h"
#include "globals/CommandLine.h"
#include "globals/CommandRunner.h"
#include "globals/SyncLog.h"

namespace {

// Room for smbpasswd's error text.
constexpr CUINT4 ERROR_TEXT_SIZE = 250;

// The password as it stands in its field (which always holds its terminator).
std::string passwordOf(const user_Token& user) {
  return std::string(user.password, strnlen(user.password, sizeof user.password));
}

}  // namespace

// clientName_ points into user_'s own record, so each Sync's copy renews the client name it shows
// without moving the pointer.
SyncSamba::SyncSamba(SyncLog* log, SyncConfig* config, CUINT4 category)
    : log_(log),
      config_(config),
      category_(category),
      user_(std::make_unique<user_Token>()),
      clientName_(user_->clientName),
      result_(0),
      checkState_(CHECK_NONE) {}

SyncSamba::~SyncSamba() { explicit_bzero(user_->password, sizeof user_->password); }

CUINT4 SyncSamba::Sync(const user_Token& user, CUINT4 accountResult) {
  // The whole record is copied, so the password lives in user_ until the wipe at the end.
  memcpy(user_.get(), &user, sizeof user);
  result_ = 0;
  checkState_ = CHECK_NONE;

  // The account step may have refused or not run at all: the Samba step holds system accounts
  // to the same rule on its own.
  if (refused() || refusesSystemAccount(log_, category_, clientName_, user_->userName, "SAMBA password",
                                        platform_.passwdFile, platform_.loginDefs)) {
    // refused() logs its own line and short-circuits the system-account check, so a refused record
    // gets one line.
    result_ = RESULT_ERROR;
  } else {
    if (accountResult & (RESULT_PASSWORD_CHANGED | RESULT_CREATED)) {
      log_->write(category_, clientName_, 2,
                  "SAMBA password of user %s set with the new account password (Client: %s)%s",
                  user_->userName, clientName_, "\n");
      checkState_ = CHECK_UPDATE_USER;
    } else {
      // Any check result other than a logon leads to UpdateUser, so an unreachable server also
      // ends in a smbpasswd run.
      checkState_ = CheckPassword();
    }
    switch (checkState_) {
      case CHECK_AUTHENTICATED:
        result_ = RESULT_OK;
        break;
      case CHECK_UPDATE_USER:
        result_ = UpdateUser() ? RESULT_OK : RESULT_ERROR;
        break;
      case CHECK_SET_PASSWORD:
        result_ = SetPassword() ? RESULT_OK : RESULT_ERROR;
        break;
      // CHECK_NONE and any unknown state count as failure.
      default:
        result_ = RESULT_ERROR;
        break;
    }
  }
  // Reached on every path, the refused one included.
  explicit_bzero(user_->password, sizeof user_->password);
  return result_;
}

bool SyncSamba::refused() {
  const char* why = user_->refusal();
  if (why == nullptr) why = accountNameRefusal(user_->userName, USER_NAME_MAX);
  if (why == nullptr && strpbrk(user_->password, "\r\n") != nullptr)
    why = "the password holds a line break, which smbpasswd would take as the end of it";
  if (why == nullptr) return false;
  log_->write(category_, clientName_, 1, "SAMBA user '%s' refused: %s (Client: %s)%s", user_->userName, why,
              clientName_, "\n");
  return true;
}

int32_t SyncSamba::CheckPassword() {
  std::string password = passwordOf(*user_);
  std::string detail;
  int rc = SambaLogonCheck(platform_.logonTarget, user_->userName, password.c_str(), &detail);
  // The password copy is wiped right after the check, whatever it returned.
  explicit_bzero(password.data(), password.size());
  if (rc == SMB_LOGON_OK) {
    log_->write(category_, clientName_, 2, "SAMBA user %s is authenticated (Client: %s)%s", user_->userName,
                clientName_, "\n");
    return CHECK_AUTHENTICATED;
  }
  log_->write(category_, clientName_, 1, "SAMBA authentication ERROR (%d) user %s (Client: %s)%s", rc,
              user_->userName, clientName_, "\n");
  log_->write(category_, clientName_, 2, "SAMBA logon check of user %s: %s (Client: %s)%s", user_->userName,
              detail.c_str(), clientName_, "\n");
  return CHECK_UPDATE_USER;
}

int SyncSamba::runSmbpasswd(bool add, char* errorText, CUINT4 errorSize) {
  CommandLine line(platform_.smbpasswd);
  line.option("-s");
  if (add) line.option("-a");
  line.arg(user_->userName);
  // New password and its confirmation, one line each.
  std::string input = passwordOf(*user_);
  input += '\n';
  // For a password abc the input becomes "abc\nabc\n".
  input += input;
  // Cleared first, because callers log errorText only when it is not empty and must never log a
  // stale text.
  errorText[0] = '\0';
  int rc = runCommand(line.c_str(), input.c_str(), errorText, errorSize);
  explicit_bzero(input.data(), input.size());
  return rc;
}

CBOOL SyncSamba::UpdateUser() {
  char errorText[ERROR_TEXT_SIZE];
  if (runSmbpasswd(true, errorText, sizeof errorText) == 0) {
    log_->write(category_, clientName_, 2, "SAMBA user acount for %s updated successfully (Client: %s)%s",
                user_->userName, clientName_, "\n");
    return true;
  }
  log_->write(category_, clientName_, 1, "Error updating SAMBA user acount for %s (Client: %s)%s",
              user_->userName, clientName_, "\n");
  if (errorText[0] != '\0')
    log_->write(category_, clientName_, 1, "Error message: %s (User: %s Client: %s)%s", errorText,
                user_->userName, clientName_, "\n");
  return false;
}

CBOOL SyncSamba::SetPassword() {
  char errorText[ERROR_TEXT_SIZE];
  if (runSmbpasswd(false, errorText, sizeof errorText) == 0) {
    log_->write(category_, clientName_, 2, "SAMBA password successfully changed for user %s (Client: %s)%s",
                user_->userName, clientName_, "\n");
    return true;
  }
  log_->write(category_, clientName_, 2, "ERROR setting SAMBA password for user %s (Client: %s)%s",
              user_->userName, clientName_, "\n");
  if (errorText[0] != '\0')
    log_->write(category_, clientName_, 1, "Error message: %s (User: %s Client: %s)%s", errorText,
                user_->userName, clientName_, "\n");
  return false;
}
