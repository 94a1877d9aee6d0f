// The account module: brings a local account in line with a request's user record through PAM
// (service "velktva_sys") and the configured account commands, and brings its supplementary groups
// in line with the request's groups (SyncGroups.cpp).
//
// Safety rules that hold for every request:
// - the user name and every group name pass accountNameRefusal before any command or PAM call;
// - the password travels only through the PAM conversation, never on a command line or in a log;
// - an account whose uid is 0, below UID_MIN or above UID_MAX (/etc/login.defs, 1000 and 60000
//   when absent) is never changed: the request gets RESULT_ERROR and one trace line;
// - an account is deleted only when the request in hand created it (absent before its add command,
//   present or reported created after it);
// - the requests for one user name run one after the other in the whole process, so two of them
//   never race into creating and deleting the same account.
#pragma once

#include <pthread.h>
#include <security/pam_appl.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Velk/DynToken/UserToken.h"
#include "Velk/Types.h"

class SyncConfig;
class SyncLog;
struct SyncConfigData;
class CommandLine;
struct GroupLine;

// Holds a user name for the account changes of one request, process-wide: a second holder of the
// same name waits until the first lets it go. Not re-entrant: SyncSystem::Sync and
// SyncSystem::SyncGroups each take it, so their caller must not hold the same name.
class AccountNameLock {
 public:
  explicit AccountNameLock(const char* userName);
  ~AccountNameLock();
  AccountNameLock(const AccountNameLock&) = delete;
  AccountNameLock& operator=(const AccountNameLock&) = delete;

 private:
  std::string name_;
};

// What the conversation function needs; PAM hands it back as its application data.
struct PamConversationData {
  const char* password;    // every prompt is answered with it
  const char* clientName;  // module text of the conversation's trace lines
  CBOOL convError;         // set when PAM sent an error text
  SyncLog* log;
  CUINT4 category;
};

// The conversation handed to PAM. Answers every echo-off and echo-on prompt with the request's
// password, logs error and information texts; more than PAM_MAX_NUM_MSG (32) or no message, or a
// message of any other style, gives PAM_CONV_ERR without replies.
int PamConversation(int count, const struct pam_message** messages, struct pam_response** replies,
                    void* data);

// Where the module finds the system's files and tools. The defaults are the system's; tests point
// them at their own files, a scripted PAM configuration and recording commands.
struct SyncSystemPlatform {
  const char* pamConfDir = nullptr;  // null: the system's PAM configuration
  const char* groupFile = "/etc/group";
  const char* loginDefs = "/etc/login.defs";
  const char* passwdFile = nullptr;  // null: the system's account database (getpwnam_r)
  const char* groupAdd = "/usr/sbin/groupadd";
  const char* chmod = "/bin/chmod";
  void (*pause)(CUINT4 ms) = nullptr;  // null: sleepMs
};

class SyncSystem {
 public:
  // A whole bash -c command line must fit one argument string of the kernel (MAX_ARG_STRLEN,
  // 32 pages of 4096 bytes, with its terminator); a longer line is not run.
  static constexpr size_t MAX_COMMAND_LINE = 32 * 4096 - 1;
  // Retries of a PAM call that failed with an error text or a busy password lock.
  static constexpr int PAM_RETRIES = 2;

  SyncSystem(SyncLog* log, SyncConfig* config, pthread_mutex_t* serverMutex, CUINT4 category);
  virtual ~SyncSystem();
  SyncSystem(const SyncSystem&) = delete;
  SyncSystem& operator=(const SyncSystem&) = delete;

  // The account step: asks PAM about the user and, by its answer, sets the password, creates the
  // account or re-enables it. Returns RESULT_OK or RESULT_ERROR with any of RESULT_ENABLED,
  // RESULT_PASSWORD_CHANGED, RESULT_DELETED and RESULT_CREATED. Never throws.
  CUINT4 Sync(const user_Token& request);
  // The group step: the user's supplementary groups become the request's groups that exist (or
  // could be created) and whose gid is not below minGid. Returns RESULT_GROUPS_ADDED,
  // RESULT_GROUPS_REMOVED and RESULT_ERROR, never RESULT_OK. Never throws.
  CUINT4 SyncGroups(const user_Token& request);

  void setPlatform(const SyncSystemPlatform& platform) { platform_ = platform; }

 protected:
  // One group of the request: its name, whether the group file (or groupadd) gave it, and whether
  // its gid is below minGid.
  struct RequestedGroup {
    std::string name;
    bool exists;
    bool dropped;
  };

  CBOOL PamStart();
  int Authenticate();
  CBOOL ChangePassword();
  CBOOL CreateUser();
  CBOOL EnableUser();
  CBOOL DeleteUser();
  CBOOL PamEnd();
  CBOOL ModifyGroups();
  CBOOL GetGroups(std::vector<std::string>* current);
  void DropLowGids(const GroupLine& line);

 private:
  CUINT4 createLoop(int pamCode);
  // True (after one trace line) when the account must not be changed: a system account, or one
  // whose entry could not be read (refusesSystemAccount, agent/SystemAccount.h).
  bool refusesChanges(const char* step);
  // Runs a command line, under the server mutex when locked is set. Lines longer than
  // MAX_COMMAND_LINE are not run: -1 and an error text.
  int runLine(const CommandLine& line, bool locked, char* errorText, CUINT4 errorSize);
  void pause(CUINT4 ms) const;
  // True (after one trace line) when the record's user name may not reach PAM or a command.
  bool refusedName();
  // Two trace lines for a failed PAM call: its code with client and user, then PAM's text for it.
  void logPamError(const char* call, int code, pam_handle_t* handle);
  // After a failed PAM call, true (after a trace line and a pause) when it is worth another attempt:
  // PAM sent an error text or the password lock was busy, and PAM_RETRIES are not used up.
  bool retryPam(const char* call, int* retries);
  // The trace line with a failed command's error text, when it left one.
  void logCommandError(const char* errorText);
  // False (after one trace line) when the configured command is empty: the line would start with
  // the user name.
  bool commandConfigured(const char* command, const char* key);

  SyncConfig* config_;
  SyncLog* log_;
  SyncConfigData* configData_;
  std::unique_ptr<user_Token> user_;
  const char* clientName_;
  CUINT4 result_;
  int pamResult_;
  pam_handle_t* pamHandle_;
  struct pam_conv conversation_;
  PamConversationData conversationData_;
  pthread_mutex_t* serverMutex_;
  CUINT4 category_;
  SyncSystemPlatform platform_;
  // Set when this request's add command made the account, so that only such an account is deleted.
  bool createdByRequest_;
  std::vector<RequestedGroup> requested_;
  // Names of requested_ to their places while the group file is read.
  std::unordered_map<std::string_view, std::vector<size_t>> requestedPlaces_;
};
