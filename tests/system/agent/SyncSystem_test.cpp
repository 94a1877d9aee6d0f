// The account module against the real PAM stack of the shipped service file, pam_unix and the
// shadow tools, inside the sandbox.
#include "agent/SyncSystem.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "agent/SyncConfig.h"
#include "globals/CommandLine.h"
#include "globals/SyncLog.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/TextField.h"
#include "tests/support/TraceLog.h"

namespace {

// Short names for the result bits, so the expected results read as combinations such as CR | PW |
// OK.
const CUINT4 OK = RESULT_OK, ERR = RESULT_ERROR, PW = RESULT_PASSWORD_CHANGED, EN = RESULT_ENABLED,
             CR = RESULT_CREATED;

using velktest::setText;

// std::system runs the command through the shell; any non-zero status fails this helper fatally
// and shows the command.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Gives user the password through chpasswd (standard input, as the tools expect).
void setPassword(const std::string& user, const std::string& password) {
  // chpasswd reads "user:password" lines from standard input. The pair is quoted as one shell
  // word, so blanks and quotes in the password reach chpasswd unchanged.
  run("printf '%s\\n' " + quoteShellWord((user + ":" + password).c_str()) + " | /usr/sbin/chpasswd");
}

// What the shipped service answers for user and password: pam_authenticate, then pam_acct_mgmt.
int pamCheck(const std::string& user, const std::string& password) {
  // The conversation hands PAM this password, as the module itself would.
  PamConversationData data{password.c_str(), "test", 0, nullptr, 0};
  pam_conv conv{PamConversation, &data};
  pam_handle_t* handle = nullptr;
  // The service name velktva_sys selects the shipped PAM service file. A failed start is returned
  // as it is.
  int rc = pam_start("velktva_sys", user.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) return rc;
  rc = pam_authenticate(handle, 0);
  // Account checks run only after a successful authentication, so expiry shows up only with the
  // right password. The first failing code is both passed to pam_end and returned.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, 0);
  pam_end(handle, rc);
  return rc;
}

bool accountExists(const std::string& user) { return getpwnam(user.c_str()) != nullptr; }

// Only gr_mem is searched, which lists supplementary members; a user whose primary group this is,
// and who is not listed, counts as no member.
bool isMember(const std::string& group, const std::string& user) {
  struct group* g = getgrnam(group.c_str());
  if (g == nullptr) return false;
  for (char** m = g->gr_mem; *m != nullptr; ++m) {
    if (user == *m) return true;
  }
  return false;
}

class AccountsInSandbox : public ::testing::Test {
 protected:
  // Every test gets sync switched on, real shadow-tool commands (userdel -r also removes the home)
  // and a default request for velkanna.
  void SetUp() override {
    log = velktest::makeTraceLog(dir.file("trace.log"));
    SystemConfig& system = config.getData()->system;
    system.syncEnabled = 1;
    setText(system.cmdUserAdd, "/usr/sbin/useradd -s /bin/sh");
    setText(system.cmdUserMod, "/usr/sbin/usermod");
    setText(system.cmdUserDel, "/usr/sbin/userdel -r");
    setText(config.userHomeRoot, "/home");
    user = request("velkanna", "Tr0ub4dor&3");
  }

  std::unique_ptr<user_Token> request(const std::string& name, const std::string& password) {
    auto r = std::make_unique<user_Token>();
    setText(r->clientName, "client7");
    setText(r->userName, name);
    setText(r->password, password);
    setText(r->firstName, "Anna");
    // The apostrophe in the surname has to reach the GECOS field intact: "Anna
    // O'Berg,SERV_TMP_USER".
    setText(r->surname, "O'Berg");
    return r;
  }
  // Each call builds a new module; all of them share one log, one configuration and one
  // serverMutex.
  std::unique_ptr<SyncSystem> module() {
    return std::make_unique<SyncSystem>(log.get(), &config, &serverMutex, CAT_LOGIC1);
  }
  void setGroups(user_Token& r, const std::vector<std::string>& groups) {
    // groupCount tells the module how many entries of groups to read; an empty vector leaves the
    // count at 0.
    r.groupCount = static_cast<CUINT4>(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) setText(r.groups[i], groups[i]);
  }
  std::string trace() const { return velktest::readFile(dir.file("trace.log")); }

  velktest::TempDir dir;
  std::unique_ptr<SyncLog> log;
  SyncConfig config;
  pthread_mutex_t serverMutex = PTHREAD_MUTEX_INITIALIZER;
  std::unique_ptr<user_Token> user;
};

// The codes the shipped service file gives the module's decisions.
TEST_F(AccountsInSandbox, PamCodesOfTheShippedService) {
  // The account starts with a known password, so each PAM code below follows from one change.
  run("/usr/sbin/useradd velkpam");
  setPassword("velkpam", "right-1");
  EXPECT_EQ(pamCheck("velkpam", "right-1"), PAM_SUCCESS);
  EXPECT_EQ(pamCheck("velkpam", "wrong-1"), PAM_AUTH_ERR);
  EXPECT_EQ(pamCheck("velknobody", "any-1"), PAM_USER_UNKNOWN);
  // A date long past makes pam_acct_mgmt report the account as expired.
  run("/usr/sbin/usermod -e 2000-01-01 velkpam");
  EXPECT_EQ(pamCheck("velkpam", "right-1"), PAM_ACCT_EXPIRED);
  // With its shadow line removed, pam_unix cannot check the password and reports
  // PAM_AUTHINFO_UNAVAIL, not PAM_USER_UNKNOWN.
  run("sed -i '/^velkpam:/d' /etc/shadow");
  EXPECT_EQ(pamCheck("velkpam", "right-1"), PAM_AUTHINFO_UNAVAIL);
}

TEST_F(AccountsInSandbox, NewUserIsCreatedWithMarkerHomeModeAndPassword) {
  SystemConfig& system = config.getData()->system;
  system.createHomeDir = 1;
  system.changeHomeDirPermission = 1;
  // The mask is written as the decimal digits 750, and the directory must end up with mode 0750.
  system.homeDirPermissionMask = 750;
  auto sys = module();
  // A new user gets created, password changed and OK together.
  ASSERT_EQ(sys->Sync(*user), CR | PW | OK) << trace();

  struct passwd* pw = getpwnam("velkanna");
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->pw_gecos, "Anna O'Berg,SERV_TMP_USER");
  struct stat st;
  ASSERT_EQ(stat(pw->pw_dir, &st), 0) << pw->pw_dir;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(pamCheck("velkanna", "Tr0ub4dor&3"), PAM_SUCCESS);
  EXPECT_EQ(pamCheck("velkanna", "other-1"), PAM_AUTH_ERR);

  // The same request again finds everything in place.
  EXPECT_EQ(sys->Sync(*user), OK);
}

// Each case gets its own account velkchg0, velkchg1, velkchg2. A changed password adds PW, an
// expired account adds EN, and both together add both.
TEST_F(AccountsInSandbox, ChangedPasswordIsSetAndExpiredAccountReEnabled) {
  struct Case {
    const char* what;
    const char* oldPassword;
    bool expired;
    CUINT4 result;
  } cases[] = {
      {"other password", "old-pass-1", false, PW | OK},
      {"same password, expired", "Tr0ub4dor&3", true, EN | OK},
      {"other password, expired", "old-pass-1", true, PW | EN | OK},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "velkchg" + std::to_string(n++);
    // -e 2000-01-01 gives the new account an expiry date already past.
    run("/usr/sbin/useradd " + name + (c.expired ? " -e 2000-01-01" : ""));
    setPassword(name, c.oldPassword);
    auto r = request(name, "Tr0ub4dor&3");
    EXPECT_EQ(module()->Sync(*r), c.result) << trace();
    EXPECT_EQ(pamCheck(name, "Tr0ub4dor&3"), PAM_SUCCESS);
    struct spwd* sp = getspnam(name.c_str());
    ASSERT_NE(sp, nullptr);
    // getspnam reports an empty expiry field as -1, so re-enabling must clear the date rather than
    // move it forward.
    EXPECT_EQ(sp->sp_expire, -1);
  }
}

TEST_F(AccountsInSandbox, ExistingAccountIsNeverDeletedWhenCreationFails) {
  // Without its shadow line pam_unix cannot check the account (PAM_AUTHINFO_UNAVAIL), which the
  // module once took for an absent one: create, fail, delete.
  for (int policy : {0, 0x8}) {
    // Policy 0 and policy 0x8 both have to leave the account in place.
    SCOPED_TRACE(policy);
    config.getData()->system.syncPolicy = policy;
    const std::string name = "velkkeep" + std::to_string(policy);
    run("/usr/sbin/useradd -m " + name);
    run("sed -i '/^" + name + ":/d' /etc/shadow");
    auto r = request(name, "Tr0ub4dor&3");
    // The module answers ERR, and neither the account nor its home directory made by useradd -m
    // may disappear.
    EXPECT_EQ(module()->Sync(*r), ERR);
    EXPECT_TRUE(accountExists(name));
    EXPECT_EQ(access(("/home/" + name).c_str(), F_OK), 0);
  }
}

TEST_F(AccountsInSandbox, SystemAccountsAreLeftAlone) {
  // A snapshot of /etc/shadow taken before any request; it must be byte for byte the same after
  // all four.
  const std::string before = velktest::readFile("/etc/shadow");
  for (const char* name : {"root", "daemon", "bin", "nobody"}) {
    SCOPED_TRACE(name);
    auto r = request(name, "Tr0ub4dor&3");
    // Asking for the users group would put a system account into it if group sync did not refuse.
    setGroups(*r, {"users"});
    auto sys = module();
    EXPECT_EQ(sys->Sync(*r), ERR);
    EXPECT_EQ(sys->SyncGroups(*r), ERR);
    EXPECT_FALSE(isMember("users", name));
  }
  EXPECT_EQ(velktest::readFile("/etc/shadow"), before);
}

TEST_F(AccountsInSandbox, GroupsAreAddedRemovedAndCreated) {
  run("/usr/sbin/groupadd velkg1 && /usr/sbin/groupadd velkg2 && /usr/sbin/groupadd velkg3");
  // -r makes a system group, whose gid lies below the minGid of 1000 set next, so the module must
  // not add the user to it.
  run("/usr/sbin/groupadd -r velklow");
  run("/usr/sbin/useradd -G velkg1,velkg2 velkgrp");
  SystemConfig& system = config.getData()->system;
  setText(system.minGid, "1000");
  auto sys = module();
  user = request("velkgrp", "Tr0ub4dor&3");

  setGroups(*user, {"velkg2", "velkg3", "velklow", "velkmissing"});
  // velkg3 is added and velkg1 removed, while velkg2 stays; velklow is below minGid and
  // velkmissing does not exist, with group creation off, so both are skipped without error.
  EXPECT_EQ(sys->SyncGroups(*user), RESULT_GROUPS_ADDED | RESULT_GROUPS_REMOVED) << trace();
  EXPECT_FALSE(isMember("velkg1", "velkgrp"));
  EXPECT_TRUE(isMember("velkg2", "velkgrp"));
  EXPECT_TRUE(isMember("velkg3", "velkgrp"));
  EXPECT_FALSE(isMember("velklow", "velkgrp"));
  EXPECT_EQ(getgrnam("velkmissing"), nullptr);

  // Nothing changes the second time; a missing group is created when the settings say so.
  EXPECT_EQ(sys->SyncGroups(*user), 0u);
  system.createGroups = 1;
  // Only velkmissing is still missing; it is created and the user joins it.
  EXPECT_EQ(sys->SyncGroups(*user), RESULT_GROUPS_ADDED);
  EXPECT_TRUE(isMember("velkmissing", "velkgrp"));

  // An empty request takes the user out of every supplementary group.
  setGroups(*user, {});
  // An empty list removes velkg2, velkg3 and velkmissing.
  EXPECT_EQ(sys->SyncGroups(*user), RESULT_GROUPS_REMOVED);
  for (const char* g : {"velkg2", "velkg3", "velkmissing"}) EXPECT_FALSE(isMember(g, "velkgrp")) << g;
}

TEST_F(AccountsInSandbox, TwoRequestsForOneNewUserCreateItOnce) {
  // Policy 0x8 also ran in the creation test above; here two modules race on the same new user.
  config.getData()->system.syncPolicy = 0x8;
  user = request("velktwo", "Tr0ub4dor&3");
  auto first = module();
  auto second = module();
  CUINT4 a = 0, b = 0;
  // Both threads use one token and one serverMutex through their own modules, so only one of them
  // may create the account.
  std::thread t1([&] { a = first->Sync(*user); });
  std::thread t2([&] { b = second->Sync(*user); });
  t1.join();
  t2.join();
  EXPECT_EQ(a | b, CR | PW | OK) << trace();
  // CR is a single bit, so the sum equals CR only when exactly one result holds it; two would give
  // 2 × CR.
  EXPECT_EQ((a & CR) + (b & CR), CR) << "created twice";
  // A failed create must never be undone by deleting the account the other thread made.
  EXPECT_EQ((a | b) & RESULT_DELETED, 0u);
  EXPECT_TRUE(accountExists("velktwo"));
  EXPECT_EQ(pamCheck("velktwo", "Tr0ub4dor&3"), PAM_SUCCESS);
}

}  // namespace
