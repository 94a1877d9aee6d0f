/*
 * Brings a system account in line with a sync request through PAM and the configured account
 * commands. Sync copies the request and holds a per-name lock, so two threads never change one
 * account at once. It starts a PAM session whose conversation answers every prompt with the
 * request's password. A wrong password is changed, an expired account is re-enabled, and an
 * account PAM cannot check goes to createLoop. Account commands and pam_chauthtok run under the
 * server mutex; createdByRequest_ limits deletion to an account this request made.
 */
#include "agent/SyncSystem.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "agent/SyncConfig.h"
#include "agent/SystemAccount.h"
#include "globals/AccountName.h"
#include "globals/CommandLine.h"
#include "globals/CommandRunner.h"
#include "globals/Runtime.h"
#include "globals/SyncLog.h"

namespace {

// PAM service name given to pam_start, under which PAM looks up its configuration.
constexpr const char kPamService[] = "velktva_sys";
// Put after the name in the comment field of every account CreateUser makes.
constexpr const char kAccountMarker[] = "SERV_TMP_USER";
// Error text kept from an account command.
constexpr CUINT4 kCommandErrorSize = 250;
// The longest PAM message text that reaches the trace log.
constexpr size_t kPamTextMax = 511;

// The user names whose account changes are under way in this process.
class UserNameRegistry {
 public:
  // Blocks while another thread holds the same name; different names never wait on each other.
  void acquire(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [&] { return busy_.count(name) == 0; });
    busy_.insert(name);
  }
  void release(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_.erase(name);
    }
    // notify_all, because waiters wait for different names and any of them may be the one
    // released.
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> busy_;
};

UserNameRegistry& userNames() {
  // A function-local static, created on first use and shared by every SyncSystem in the process.
  static UserNameRegistry registry;
  return registry;
}

class ServerMutexHold {
 public:
  // A null mutex makes the hold do nothing, which runLine uses for commands that need no lock.
  explicit ServerMutexHold(pthread_mutex_t* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutexLock(mutex_);
  }
  ~ServerMutexHold() {
    if (mutex_ != nullptr) mutexUnlock(mutex_);
  }
  ServerMutexHold(const ServerMutexHold&) = delete;
  ServerMutexHold& operator=(const ServerMutexHold&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// A text field of the record, terminated within its width whatever the record holds.
template <size_t N>
void terminate(char (&field)[N]) {
  field[N - 1] = 0;
}

// The PAM message text as it is logged: at most kPamTextMax characters, one final line feed off.
std::string pamText(const char* text) {
  // Null text logs as empty. The cut comes before the line-feed test, so only a line feed within
  // the kept text is dropped.
  std::string s(text != nullptr ? text : "");
  if (s.size() > kPamTextMax) s.resize(kPamTextMax);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void discardReplies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp != nullptr) {
      // Each reply holds the password, so it is wiped before it is freed.
      explicit_bzero(replies[i].resp, strlen(replies[i].resp));
      free(replies[i].resp);
    }
  }
  free(replies);
}

}  // namespace

// A null name locks the empty name; the lock lasts until the object goes out of scope.
AccountNameLock::AccountNameLock(const char* userName) : name_(userName != nullptr ? userName : "") {
  userNames().acquire(name_);
}

AccountNameLock::~AccountNameLock() { userNames().release(name_); }

int PamConversation(int count, const struct pam_message** messages, struct pam_response** replies,
                    void* appData) {
  auto* data = static_cast<PamConversationData*>(appData);
  if (count < 1 || count > PAM_MAX_NUM_MSG || messages == nullptr || replies == nullptr || data == nullptr)
    return PAM_CONV_ERR;
  // calloc leaves resp null for every message that needs no answer, which discardReplies relies
  // on.
  auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (out == nullptr) {
    if (data->log != nullptr)
      data->log->write(data->category, data->clientName, 1, "PAM_BUF_ERR: Reply memory allocation error%s",
                       "\n");
    return PAM_BUF_ERR;
  }
  for (int i = 0; i < count; ++i) {
    const pam_message* message = messages[i];
    bool failed = message == nullptr;
    if (!failed) {
      switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON:
          // Every prompt, echoed or not, gets the request's password, so the new password and its
          // retyping in pam_chauthtok are the same text.
          out[i].resp = strdup(data->password != nullptr ? data->password : "");
          failed = out[i].resp == nullptr;
          break;
        case PAM_ERROR_MSG:
          if (data->log != nullptr)
            data->log->write(data->category, data->clientName, 1, "PAM ERROR: %s%s",
                             pamText(message->msg).c_str(), "\n");
          // Marks this attempt as having seen an error message, which retryPam takes as a reason
          // to repeat it.
          data->convError = 1;
          break;
        case PAM_TEXT_INFO:
          if (data->log != nullptr)
            data->log->write(data->category, data->clientName, 2, "PAM INFO: %s%s",
                             pamText(message->msg).c_str(), "\n");
          break;
        default:
          failed = true;
          break;
      }
    }
    if (failed) {
      // One failed message abandons all replies, wiping those already filled.
      discardReplies(out, count);
      return PAM_CONV_ERR;
    }
  }
  *replies = out;
  // On success the caller of the conversation owns the reply array.
  return PAM_SUCCESS;
}

// The conversation data starts with empty texts; PamStart fills in the request's values before
// each session.
SyncSystem::SyncSystem(SyncLog* log, SyncConfig* config, pthread_mutex_t* serverMutex, CUINT4 category)
    : config_(config),
      log_(log),
      configData_(config->getData()),
      user_(std::make_unique<user_Token>()),
      clientName_(""),
      result_(0),
      pamResult_(0),
      pamHandle_(nullptr),
      conversation_{PamConversation, &conversationData_},
      conversationData_{"", "", 0, log, category},
      serverMutex_(serverMutex),
      category_(category),
      createdByRequest_(false) {
  // Starts zeroed, so no field holds leftover bytes before the first Sync.
  memset(user_.get(), 0, sizeof(user_Token));
}

SyncSystem::~SyncSystem() = default;

CUINT4 SyncSystem::Sync(const user_Token& request) {
  *user_ = request;
  // Request fields need not end within their width, so each text field is cut at its last byte
  // before use.
  terminate(user_->clientName);
  terminate(user_->userName);
  terminate(user_->password);
  terminate(user_->firstName);
  terminate(user_->surname);
  clientName_ = user_->clientName;
  result_ = 0;
  pamResult_ = 0;
  createdByRequest_ = false;

  // Returns before the name lock and before PAM starts, so there is no session to end.
  if (refusedName()) return result_ |= RESULT_ERROR;
  // Held until Sync returns, after PamEnd, so requests for one user name run one after the other.
  AccountNameLock nameLock(user_->userName);
  if (refusesChanges("account")) return result_ |= RESULT_ERROR;

  if (!PamStart()) return result_ |= RESULT_ERROR;
  int code = Authenticate();
  switch (code) {
    case PAM_SUCCESS:
      result_ |= RESULT_OK;
      break;
    case PAM_AUTH_ERR:
      // A wrong password is replaced with the request's and checked again; an account then found
      // expired is re-enabled.
      if (!ChangePassword()) {
        result_ |= RESULT_ERROR;
        break;
      }
      code = Authenticate();
      if (code == PAM_SUCCESS) {
        result_ |= RESULT_OK;
      } else if (code == PAM_ACCT_EXPIRED) {
        result_ |= EnableUser() ? RESULT_OK : RESULT_ERROR;
      } else {
        result_ |= RESULT_ERROR;
      }
      break;
    // These codes do not prove the account missing; createLoop checks the account database before
    // acting.
    case PAM_CRED_INSUFFICIENT:
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_USER_UNKNOWN:
      result_ |= createLoop(code);
      break;
    case PAM_ACCT_EXPIRED:
      result_ |= EnableUser() ? RESULT_OK : RESULT_ERROR;
      break;
    default:
      result_ |= RESULT_ERROR;
      break;
  }
  PamEnd();
  return result_;
}

// Creates the account, and with syncPolicy bit 0x8 deletes and creates it again while PAM still
// refuses it, at most three creations in all. Returns RESULT_OK or RESULT_ERROR; the other flags go
// into result_ on the way.
CUINT4 SyncSystem::createLoop(int pamCode) {
  const char* user = user_->userName;
  // Example: with bit 0x8 set and every authentication failing, counters 0 and 1 delete and go
  // round again. Counter 2 deletes after the third creation and then breaks.
  for (int counter = 0;; ++counter) {
    // PAM's answer alone does not prove the account absent (no shadow entry gives
    // PAM_AUTHINFO_UNAVAIL): an existing account is neither created over nor deleted.
    AccountEntry before = lookupAccount(user, platform_.passwdFile);
    if (before.state == AccountEntry::LOOKUP_FAILED) {
      log_->write(category_, clientName_, 1, "ERROR reading the account of %s (Client: %s)%s", user,
                  clientName_, "\n");
      return RESULT_ERROR;
    }
    if (before.state == AccountEntry::PRESENT) {
      log_->write(
          category_, clientName_, 1,
          "User %s exists but PAM cannot check it (ERROR %d): not created, not deleted (Client: %s)%s", user,
          pamCode, clientName_, "\n");
      return RESULT_ERROR;
    }
    if (!CreateUser()) {
      // A failed add may still have left an account behind; it is removed only when CreateUser saw
      // one appear.
      if (createdByRequest_) DeleteUser();
      return RESULT_ERROR;
    }
    if (Authenticate() == PAM_SUCCESS) return RESULT_OK;
    if ((configData_->system.syncPolicy & 0x8) == 0) break;
    log_->write(category_, clientName_, 1, "Trying to delete User: %s Client: %s%s", user, clientName_, "\n");
    pause(250);
    const bool deleted = DeleteUser();
    pause(250);
    // An account that could not be deleted cannot be created again.
    if (!deleted || counter >= 2) break;
  }
  log_->write(category_, clientName_, 1, "FATAL ERROR creating User: %s Client: %s%s", user, clientName_,
              "\n");
  return RESULT_ERROR;
}

CBOOL SyncSystem::PamStart() {
  // The conversation reads the password straight from user_, which stays unchanged for the whole
  // session.
  conversationData_.password = user_->password;
  conversationData_.clientName = clientName_;
  conversationData_.convError = 0;
  conversationData_.log = log_;
  conversationData_.category = category_;
  pamHandle_ = nullptr;
  // A configured directory makes PAM read its configuration from there instead of the system's.
  int code =
      platform_.pamConfDir != nullptr
          ? pam_start_confdir(kPamService, user_->userName, &conversation_, platform_.pamConfDir, &pamHandle_)
          : pam_start(kPamService, user_->userName, &conversation_, &pamHandle_);
  if (code != PAM_SUCCESS) {
    logPamError("pam_start", code, pamHandle_);
    pamHandle_ = nullptr;
    return 0;
  }
  return 1;
}

int SyncSystem::Authenticate() {
  // Only authentication is retried. pam_acct_mgmt runs once after it succeeds, and its code, such
  // as PAM_ACCT_EXPIRED, is what Sync branches on.
  for (int retries = 0;;) {
    // Reset before each attempt, so retryPam judges only that attempt's messages.
    conversationData_.convError = 0;
    pamResult_ = pam_authenticate(pamHandle_, 0);
    if (pamResult_ == PAM_SUCCESS) break;
    if (pamResult_ == PAM_AUTH_ERR) {
      log_->write(category_, clientName_, 2, "User %s authentication ERROR (Client: %s)%s", user_->userName,
                  clientName_, "\n");
      return pamResult_;
    }
    if (pamResult_ == PAM_USER_UNKNOWN) {
      log_->write(category_, clientName_, 2, "User %s does not exist (Client: %s)%s", user_->userName,
                  clientName_, "\n");
      return pamResult_;
    }
    logPamError("pam_authenticate", pamResult_, pamHandle_);
    if (retryPam("pam_authenticate", &retries)) continue;
    return pamResult_;
  }
  pamResult_ = pam_acct_mgmt(pamHandle_, 0);
  if (pamResult_ != PAM_SUCCESS) {
    logPamError("pam_acct_mgmt", pamResult_, pamHandle_);
    return pamResult_;
  }
  log_->write(category_, clientName_, 4, "User %s is authenticated (Client: %s)%s", user_->userName,
              clientName_, "\n");
  return PAM_SUCCESS;
}

CBOOL SyncSystem::ChangePassword() {
  if (refusesChanges("password change")) return 0;
  for (int retries = 0;;) {
    conversationData_.convError = 0;
    {
      // Only the pam_chauthtok call holds the server mutex; the hold ends before any log line or
      // retry pause.
      ServerMutexHold hold(serverMutex_);
      pamResult_ = pam_chauthtok(pamHandle_, 0);
    }
    if (pamResult_ == PAM_SUCCESS) break;
    logPamError("pam_chauthtok", pamResult_, pamHandle_);
    if (retryPam("pam_chauthtok", &retries)) continue;
    return 0;
  }
  pause(25);
  log_->write(category_, clientName_, 2, "Password successfully changed for user %s (Client: %s)%s",
              user_->userName, clientName_, "\n");
  // The Samba step receives this flag and then sets its password without a logon check.
  result_ |= RESULT_PASSWORD_CHANGED;
  return 1;
}

CBOOL SyncSystem::CreateUser() {
  const SystemConfig& system = configData_->system;
  const char* user = user_->userName;
  if (!commandConfigured(system.cmdUserAdd, "cmdUserAdd")) return 0;

  // Example: first name A and surname B give "A B,SERV_TMP_USER"; with only a surname, no space is
  // added.
  std::string comment = user_->firstName;
  if (user_->firstName[0] != 0 && user_->surname[0] != 0) comment += ' ';
  comment += user_->surname;
  comment += ',';
  comment += kAccountMarker;

  CommandLine line(system.cmdUserAdd);
  line.arg(user).optionWithArg("-c", comment.c_str());
  if (system.createHomeDir != 0) line.option("-m");

  char errorText[kCommandErrorSize] = "";
  // true: the add command runs under the server mutex.
  int rc = runLine(line, true, errorText, sizeof errorText);
  // The caller saw no account before the command, so whatever stands now is this request's.
  createdByRequest_ = rc == 0 || lookupAccount(user, platform_.passwdFile).state == AccountEntry::PRESENT;
  if (rc != 0) {
    log_->write(category_, clientName_, 1, "Error creating user acount for %s (Client: %s)%s", user,
                clientName_, "\n");
    logCommandError(errorText);
    return 0;
  }
  pause(25);
  log_->write(category_, clientName_, 2, "User acount for %s created successfully (Client: %s)%s", user,
              clientName_, "\n");
  result_ |= RESULT_CREATED;
  if (system.createHomeDir != 0)
    log_->write(category_, clientName_, 2, "Home directory for %s created successfully (Client: %s)%s", user,
                clientName_, "\n");

  if (system.createHomeDir != 0 && system.changeHomeDirPermission != 0) {
    // The home directory the account really got, which the add command's own options may have
    // placed anywhere; a home that is not an absolute path is not guessed at.
    AccountEntry entry = lookupAccount(user, platform_.passwdFile);
    char chmodError[kCommandErrorSize] = "";
    int chmodRc = -1;
    // chmod runs only on an absolute home path read back from the account database; otherwise the
    // error text says why nothing ran.
    if (entry.state == AccountEntry::PRESENT && !entry.home.empty() && entry.home[0] == '/') {
      CommandLine chmodLine(platform_.chmod);
      chmodLine.number(system.homeDirPermissionMask).arg(entry.home.c_str());
      // false: chmod runs without the server mutex.
      chmodRc = runLine(chmodLine, false, chmodError, sizeof chmodError);
    } else {
      snprintf(chmodError, sizeof chmodError, "no home directory of %s in the account database", user);
    }
    if (chmodRc == 0) {
      log_->write(category_, clientName_, 2,
                  "Access rights for user's home directory (%s) successfully changed (Client: %s)%s", user,
                  clientName_, "\n");
    } else {
      log_->write(category_, clientName_, 1,
                  "Error changing access rights for user's home directory (%s) (Client: %s)%s", user,
                  clientName_, "\n");
      logCommandError(chmodError);
    }
  }
  // The new account gets the request's password. A failed change makes the creation fail, and
  // createLoop then deletes the account.
  return ChangePassword();
}

CBOOL SyncSystem::EnableUser() {
  const char* user = user_->userName;
  if (refusesChanges("re-enabling")) return 0;
  if (!commandConfigured(configData_->system.cmdUserMod, "cmdUserMod")) return 0;
  CommandLine line(configData_->system.cmdUserMod);
  // -e takes the empty argument as the expiry date.
  line.option("-e").arg("").arg(user);
  char errorText[kCommandErrorSize] = "";
  if (runLine(line, true, errorText, sizeof errorText) != 0) {
    log_->write(category_, clientName_, 1, "Error enabling user acount for %s (Client: %s)%s", user,
                clientName_, "\n");
    logCommandError(errorText);
    return 0;
  }
  pause(25);
  log_->write(category_, clientName_, 2, "User %s enabled successfully (Client: %s)%s", user, clientName_,
              "\n");
  result_ |= RESULT_ENABLED;
  return 1;
}

CBOOL SyncSystem::DeleteUser() {
  const char* user = user_->userName;
  // Only an account this request created may be deleted, so an account that existed before is
  // never removed here.
  if (!createdByRequest_) {
    log_->write(category_, clientName_, 1,
                "User %s was not created by this request and is not deleted (Client: %s)%s", user,
                clientName_, "\n");
    return 0;
  }
  if (!commandConfigured(configData_->system.cmdUserDel, "cmdUserDel")) return 0;
  CommandLine line(configData_->system.cmdUserDel);
  line.arg(user);
  char errorText[kCommandErrorSize] = "";
  if (runLine(line, true, errorText, sizeof errorText) != 0) {
    log_->write(category_, clientName_, 1, "Error deleting user acount for %s (Client: %s)%s", user,
                clientName_, "\n");
    logCommandError(errorText);
    return 0;
  }
  // Cleared so the same account is not deleted twice.
  createdByRequest_ = false;
  pause(25);
  log_->write(category_, clientName_, 2, "User acount for %s deleted successfully (Client: %s)%s", user,
              clientName_, "\n");
  result_ |= RESULT_DELETED;
  return 1;
}

CBOOL SyncSystem::PamEnd() {
  if (pamHandle_ == nullptr) return 0;
  // pam_end receives the last PAM result of the session.
  int code = pam_end(pamHandle_, pamResult_);
  pamHandle_ = nullptr;
  if (code != PAM_SUCCESS) {
    logPamError("pam_end", code, nullptr);
    return 0;
  }
  return 1;
}

bool SyncSystem::refusesChanges(const char* step) {
  return refusesSystemAccount(log_, category_, clientName_, user_->userName, step, platform_.passwdFile,
                              platform_.loginDefs);
}

int SyncSystem::runLine(const CommandLine& line, bool locked, char* errorText, CUINT4 errorSize) {
  // An overlong line is refused before the mutex is taken, with -1 and an explaining text.
  if (line.str().size() > MAX_COMMAND_LINE) {
    snprintf(errorText, errorSize, "command line of %zu bytes is longer than %zu bytes; not run",
             line.str().size(), MAX_COMMAND_LINE);
    return -1;
  }
  ServerMutexHold hold(locked ? serverMutex_ : nullptr);
  return runCommand(line.c_str(), nullptr, errorText, errorSize);
}

void SyncSystem::pause(CUINT4 ms) const {
  // Tests can replace the wait through platform_.pause.
  if (platform_.pause != nullptr) {
    platform_.pause(ms);
  } else {
    sleepMs(ms);
  }
}

bool SyncSystem::refusedName() {
  const char* why = user_->refusal();
  if (why == nullptr) why = accountNameRefusal(user_->userName, USER_NAME_MAX);
  if (why == nullptr) return false;
  log_->write(category_, clientName_, 1, "User name '%s' refused: %s (Client: %s)%s", user_->userName, why,
              clientName_, "\n");
  return true;
}

void SyncSystem::logPamError(const char* call, int code, pam_handle_t* handle) {
  log_->write(category_, clientName_, 1, "%s (ERROR %d) Client: %s User: %s%s", call, code, clientName_,
              user_->userName, "\n");
  log_->write(category_, clientName_, 4, "%s (ERROR %s) %s", call, pam_strerror(handle, code), "\n");
}

bool SyncSystem::retryPam(const char* call, int* retries) {
  // Only a conversation error or a busy token lock is repeated, up to PAM_RETRIES times and 500 ms
  // apart; other failures return at once.
  const bool worthRetrying = conversationData_.convError != 0 || pamResult_ == PAM_AUTHTOK_LOCK_BUSY;
  if (!worthRetrying || *retries >= PAM_RETRIES) return false;
  ++*retries;
  log_->write(category_, clientName_, 1, "%s retry: %d %s", call, *retries, "\n");
  pause(500);
  return true;
}

void SyncSystem::logCommandError(const char* errorText) {
  if (errorText[0] != 0)
    log_->write(category_, clientName_, 1, "Error message: %s (User: %s Client: %s)%s", errorText,
                user_->userName, clientName_, "\n");
}

bool SyncSystem::commandConfigured(const char* command, const char* key) {
  // A null, empty or blanks-only command counts as not configured and gets one error line.
  for (const char* p = command; p != nullptr && *p != 0; ++p) {
    if (*p != ' ' && *p != '\t') return true;
  }
  log_->write(category_, clientName_, 1, "ERROR: %s is not configured; no command for user %s (Client: %s)%s",
              key, user_->userName, clientName_, "\n");
  return false;
}
