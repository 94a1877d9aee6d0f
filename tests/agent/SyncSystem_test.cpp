/*
 * Drives SyncSystem::Sync and SyncGroups for one user against a scripted PAM module and recording
 * account tools from the fixture, then checks the result bits, how often each PAM phase and each
 * tool ran, the arguments the tools got, the pauses taken and the trace text. Most table-driven
 * tests call fresh() at the top of each row, so the calls and files of one row do not leak into
 * the next. The rows cover each PAM answer, retries of creation and of PAM, conversation replies,
 * argument passing, name and UID limits and an unconfigured add command.
 */
#include "agent/SyncSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/agent/SyncSystemFixture.h"

namespace {

using velktest::recordedPauses;
using velktest::setText;
using velktest::SyncSystemTest;
using Args = std::vector<std::string>;

// Short names for the result bits, so the tables stay on one line; Sync returns them OR-ed
// together, e.g. CR | PW | OK for an account that was created and given its password.
const CUINT4 OK = RESULT_OK, ERR = RESULT_ERROR, PW = RESULT_PASSWORD_CHANGED, EN = RESULT_ENABLED,
             CR = RESULT_CREATED, DEL = RESULT_DELETED;

// Each row gives the PAM script, whether anna already has an entry, the usermod exit status, the
// expected result, and the counts of auth and password PAM calls and of useradd and usermod runs.
// For example, in "other password" the first auth answer is not 0, so one password change runs and
// a second auth succeeds: 2 auths, 1 password call and PW | OK.
TEST_F(SyncSystemTest, ActsOnEachPamAnswer) {
  struct Case {
    const char* what;
    const char* script;
    bool existing;  // the account stands in the password file
    // Exit status that usermod reports; the nonzero value in "expired, re-enabling fails" turns
    // the result into ERR.
    int modStatus;
    CUINT4 result;
    size_t auths, passwords, adds, mods;
  } cases[] = {
      {"same password", "auth 0\naccount 0", true, 0, OK, 1, 0, 0, 0},
      {"other password", "auth 7\nauth 0\naccount 0\npassword 0", true, 0, PW | OK, 2, 1, 0, 0},
      {"other password, expired", "auth 7\nauth 0\naccount 13\npassword 0", true, 0, PW | EN | OK, 2, 1, 0,
       1},
      {"same password, expired", "auth 0\naccount 13", true, 0, EN | OK, 1, 0, 0, 1},
      {"expired, re-enabling fails", "auth 0\naccount 13", true, 1, ERR, 1, 0, 0, 1},
      {"other password, change refused", "auth 7\npassword 20", true, 0, ERR, 1, 1, 0, 0},
      {"other password, still refused", "auth 7\npassword 0", true, 0, PW | ERR, 2, 1, 0, 0},
      {"new password required", "auth 0\naccount 12", true, 0, ERR, 1, 0, 0, 0},
      {"unknown user", "auth 10\nauth 0\naccount 0\npassword 0", false, 0, CR | PW | OK, 2, 1, 1, 0},
      {"credentials insufficient", "auth 8\nauth 0\naccount 0\npassword 0", false, 0, CR | PW | OK, 2, 1, 1,
       0},
      {"authentication info unavailable", "auth 9\nauth 0\naccount 0\npassword 0", false, 0, CR | PW | OK, 2,
       1, 1, 0},
      {"system error, no error text", "auth 4", true, 0, ERR, 1, 0, 0, 0},
      // PAM cannot read an account that exists (no shadow entry): it is neither created nor deleted.
      {"existing account PAM cannot check", "auth 9\nauth 0\naccount 0\npassword 0", true, 0, ERR, 1, 0, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // Without this entry anna is unknown, and the rows expect the useradd path instead: one add
    // and CR in the result.
    if (c.existing) addAccount("anna", 1500);
    pam.setScript(c.script);
    // Only rows with an expired account run usermod, so the other rows never read this status.
    usermod.setStatuses({c.modStatus});

    EXPECT_EQ(sys->Sync(*user), c.result);
    EXPECT_EQ(pam.calls("auth").size(), c.auths);
    EXPECT_EQ(pam.calls("password").size(), c.passwords);
    EXPECT_EQ(useradd.calls().size(), c.adds);
    EXPECT_EQ(usermod.calls().size(), c.mods);
    // No row deletes anything, and anna exists at the end of every row, whether she was found or
    // created.
    EXPECT_TRUE(userdel.calls().empty());
    EXPECT_TRUE(hasAccount("anna"));
    // The only usermod call allowed is the re-enabling one: an empty expiry date for anna.
    for (const Args& call : usermod.calls()) EXPECT_EQ(call, (Args{"-e", "", "anna"}));
  }
}

// With policy bit 0x8, a creation whose password does not take is deleted and tried again: the
// second row shows three adds, each followed by a delete, so anna is gone at the end and DEL joins
// the result. Without the bit, or when the delete fails, one add is all.
TEST_F(SyncSystemTest, RetriesCreationOnlyWithPolicyBit) {
  struct Case {
    int policy;
    int deleteStatus;
    size_t adds, deletes;
    CUINT4 result;
    bool remains;
  } cases[] = {
      {0, 0, 1, 0, CR | PW | ERR, true},
      {0x8, 0, 3, 3, CR | DEL | PW | ERR, false},
      // An account that cannot be deleted is not created again.
      {0x8, 6, 1, 1, CR | PW | ERR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.policy << " " << c.deleteStatus);
    fresh();
    config.getData()->system.syncPolicy = c.policy;
    userdel.setStatuses({c.deleteStatus});
    // A no-op effect for userdel, so that a failing delete really leaves anna in the password
    // file.
    if (c.deleteStatus != 0) userdel.setEffect("true");
    // anna is unknown, so each attempt creates her; the second auth answer is not 0, so each
    // creation ends as a failure.
    pam.setScript("auth 10\nauth 7\npassword 0");

    EXPECT_EQ(sys->Sync(*user), c.result);
    EXPECT_EQ(useradd.calls().size(), c.adds);
    EXPECT_EQ(userdel.calls().size(), c.deletes);
    for (const Args& call : userdel.calls()) EXPECT_EQ(call, Args{"anna"});
    EXPECT_EQ(hasAccount("anna"), c.remains);
    EXPECT_NE(trace().find("FATAL ERROR creating User: anna Client: client7"), std::string::npos);
    size_t deletePauses = 0;
    // Each delete comes with two pauses of 250 ms, so three deletes give 6 such pauses and no
    // delete gives none.
    for (CUINT4 ms : recordedPauses()) deletePauses += ms == 250;
    EXPECT_EQ(deletePauses, 2 * c.deletes);
  }
}

// useradd's exit status and whether it leaves an entry decide the clean-up. A failed add that made
// nothing needs no userdel. A failed add that left an entry, or an add whose password step fails,
// is undone by exactly one userdel.
TEST_F(SyncSystemTest, FailedCreationDeletesOnlyWhatItCreated) {
  struct Case {
    const char* what;
    std::vector<int> addStatus;
    bool addLeavesAccount;
    const char* script;
    CUINT4 result;
    size_t deletes;
  } cases[] = {
      {"add fails, nothing made", {9}, false, "auth 10", ERR, 0},
      {"add fails half-way", {12}, true, "auth 10", DEL | ERR, 1},
      {"password cannot be set", {0}, true, "auth 10\npassword 20", CR | DEL | ERR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    useradd.setStatuses(c.addStatus);
    // Only the first row makes useradd change nothing, so its nonzero status leaves nothing to
    // delete.
    if (!c.addLeavesAccount) useradd.setEffect("true");
    pam.setScript(c.script);
    EXPECT_EQ(sys->Sync(*user), c.result);
    EXPECT_EQ(userdel.calls().size(), c.deletes);
    EXPECT_FALSE(hasAccount("anna"));
  }
}

// An answer with error text, or the busy-lock answer, is retried for up to three calls in all,
// with a 500 ms pause before each retry. "change busy once" succeeds on its second password call,
// and its pauses are 500 then 25. A plain failure without error text is neither retried nor
// paused.
TEST_F(SyncSystemTest, RetriesPamOnErrorTextOrBusyLock) {
  struct Case {
    const char* what;
    const char* script;
    const char* phase;
    size_t calls;
    CUINT4 result;
    std::vector<CUINT4> pauses;
  } cases[] = {
      {"busy lock every time", "auth 22", "auth", 3, ERR, {500, 500}},
      {"error text every time", "auth 4 error=locked", "auth", 3, ERR, {500, 500}},
      {"change with error text", "auth 7\npassword 20 error=weak", "password", 3, ERR, {500, 500}},
      {"change busy once",
       "auth 7\nauth 0\naccount 0\npassword 22\npassword 0",
       "password",
       2,
       PW | OK,
       {500, 25}},
      {"no error text, no retry", "auth 20", "auth", 1, ERR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    addAccount("anna", 1500);
    pam.setScript(c.script);
    EXPECT_EQ(sys->Sync(*user), c.result);
    EXPECT_EQ(pam.calls(c.phase).size(), c.calls);
    // The pauses are compared in order, so the empty list of the last row proves there was neither
    // a retry nor a pause.
    EXPECT_EQ(recordedPauses(), c.pauses);
  }
  // The error text of the "change with error text" row reaches the trace behind the PAM ERROR
  // prefix.
  EXPECT_NE(trace().find("PAM ERROR: weak"), std::string::npos);
}

// The words after the auth answer tell the scripted module how to use the conversation function.
// seen is appended to the recorded call and shows what came back, with replies joined by '/' and
// '-' for no reply text. "many=2" therefore gets the same reply twice.
TEST_F(SyncSystemTest, ConversationThroughPam) {
  struct Case {
    const char* talk;
    const char* seen;  // what the module's conversation call got back
  } cases[] = {
      {"prompt", " conv:0:secret-1"},
      {"many=2", " conv:0:secret-1/secret-1"},
      {"info=hello", " conv:0:-"},
      {"style=7", " conv:19:-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.talk);
    fresh();
    addAccount("anna", 1500);
    pam.setScript(std::string("auth 0 ") + c.talk + "\naccount 0");
    EXPECT_EQ(sys->Sync(*user), OK);
    ASSERT_EQ(pam.calls("auth").size(), 1u);
    EXPECT_EQ(pam.calls("auth")[0], std::string("auth 0") + c.seen);
  }
  // The message of the "info=hello" row is logged as PAM INFO.
  EXPECT_NE(trace().find("PAM INFO: hello"), std::string::npos);
}

// Calls the conversation function directly. A count outside 1..32 or an unknown style gives
// PAM_CONV_ERR and leaves replies null. On success each prompt, echoed or not, gets its own copy
// of the password from data, and the other styles get a null reply; the caller frees each reply
// and the array.
TEST(PamConversation, Limits) {
  PamConversationData data{"pw", "client", 0, nullptr, CAT_LOGIC1};
  struct Case {
    int count;
    int style;
    int rc;
  } cases[] = {
      {0, PAM_PROMPT_ECHO_OFF, PAM_CONV_ERR},  {-1, PAM_PROMPT_ECHO_OFF, PAM_CONV_ERR},
      {33, PAM_PROMPT_ECHO_OFF, PAM_CONV_ERR}, {32, PAM_PROMPT_ECHO_OFF, PAM_SUCCESS},
      {1, PAM_PROMPT_ECHO_ON, PAM_SUCCESS},    {3, PAM_TEXT_INFO, PAM_SUCCESS},
      {2, PAM_ERROR_MSG, PAM_SUCCESS},         {1, PAM_RADIO_TYPE, PAM_CONV_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " of style " << c.style);
    // Forty messages, so that even the row with count 33 reads only entries that exist.
    std::vector<pam_message> messages(40, pam_message{c.style, "text\n"});
    std::vector<const pam_message*> pointers;
    for (const pam_message& m : messages) pointers.push_back(&m);
    pam_response* replies = nullptr;
    // Reset for each row: only the error-message style sets convError, and to 1 even for two such
    // messages.
    data.convError = 0;
    EXPECT_EQ(PamConversation(c.count, pointers.data(), &replies, &data), c.rc);
    if (c.rc != PAM_SUCCESS) {
      EXPECT_EQ(replies, nullptr);
      continue;
    }
    ASSERT_NE(replies, nullptr);
    const bool prompt = c.style == PAM_PROMPT_ECHO_OFF || c.style == PAM_PROMPT_ECHO_ON;
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(replies[i].resp_retcode, 0);
      if (prompt) {
        EXPECT_STREQ(replies[i].resp, "pw");
      } else {
        EXPECT_EQ(replies[i].resp, nullptr);
      }
      free(replies[i].resp);
    }
    free(replies);
    EXPECT_EQ(data.convError, c.style == PAM_ERROR_MSG ? 1 : 0);
  }

  // An unknown style after a prompt: the reply already made is discarded, nothing is handed back.
  pam_message prompt{PAM_PROMPT_ECHO_OFF, "Password: "}, odd{PAM_BINARY_PROMPT, ""};
  const pam_message* mixed[] = {&prompt, &odd};
  pam_response* replies = nullptr;
  EXPECT_EQ(PamConversation(2, mixed, &replies, &data), PAM_CONV_ERR);
  EXPECT_EQ(replies, nullptr);
}

// A user name and name fields full of quotes, semicolons and command substitution must reach
// useradd and chmod as single argument words. The comment is passed verbatim after -c, and the
// file that the embedded touch commands would create never appears.
TEST_F(SyncSystemTest, HostileNamesReachTheToolsAsPlainWords) {
  const std::string name = "o'n;$(id)`x`*";
  setText(user->userName, name);
  setText(user->firstName, "Jean \"Luc\"");
  setText(user->surname, "O'Neil; touch " + dir.file("pwned") + " $(touch " + dir.file("pwned") + ")");
  SystemConfig& system = config.getData()->system;
  system.createHomeDir = 1;
  system.changeHomeDirPermission = 1;
  system.homeDirPermissionMask = 750;
  setText(config.userHomeRoot, "/home");
  // The account's home is where the add command put it, not the configured home root.
  useradd.setEffect("printf '%s:x:1500:1500::/srv/homes/%s:/bin/sh\\n' \"$1\" \"$1\" >>" +
                    quoteShellWord(passwdFile.c_str()));
  pam.setScript("auth 10\nauth 0\naccount 0\npassword 0");

  EXPECT_EQ(sys->Sync(*user), CR | PW | OK);
  EXPECT_EQ(useradd.calls(), (std::vector<Args>{{name,
                                                 "-cJean \"Luc\" O'Neil; touch " + dir.file("pwned") +
                                                     " $(touch " + dir.file("pwned") + "),SERV_TMP_USER",
                                                 "-m"}}));
  // chmod gets the mask as configured (750) and the home from anna's password-file line,
  // /srv/homes/..., rather than the configured root /home.
  EXPECT_EQ(chmodTool.calls(), (std::vector<Args>{{"750", "/srv/homes/" + name}}));
  // access() fails because no file named pwned exists, so no shell ran the surname's commands.
  EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0);
}

// The -c comment is the first and last name joined by a space, with an empty part dropped,
// followed by ",SERV_TMP_USER". -m appears only with createHomeDir, and chmod runs only when both
// home creation and the mode change are on, as in the third row.
TEST_F(SyncSystemTest, CommentAndHomeOptions) {
  struct Case {
    const char* first;
    const char* last;
    int createHome;
    int changeMode;
    Args add;
    size_t chmods;
  } cases[] = {
      {"Anna", "Berg", 0, 1, {"anna", "-cAnna Berg,SERV_TMP_USER"}, 0},
      {"", "Berg", 1, 0, {"anna", "-cBerg,SERV_TMP_USER", "-m"}, 0},
      {"Anna", "", 1, 1, {"anna", "-cAnna,SERV_TMP_USER", "-m"}, 1},
      {"", "", 0, 0, {"anna", "-c,SERV_TMP_USER"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "|" << c.last);
    fresh();
    setText(user->firstName, c.first);
    setText(user->surname, c.last);
    config.getData()->system.createHomeDir = c.createHome;
    config.getData()->system.changeHomeDirPermission = c.changeMode;
    config.getData()->system.homeDirPermissionMask = 700;
    pam.setScript("auth 10\nauth 0\naccount 0\npassword 0");
    EXPECT_EQ(sys->Sync(*user), CR | PW | OK);
    EXPECT_EQ(useradd.calls(), std::vector<Args>{c.add});
    EXPECT_EQ(chmodTool.calls().size(), c.chmods);
  }
}

// Every listed name is refused with ERR by both Sync and SyncGroups. There is no fresh() between
// names, so the emptiness checks at the end cover every attempt: none reached PAM, useradd or
// usermod.
TEST_F(SyncSystemTest, RefusesNamesBeforePamAndCommands) {
  const char* names[] = {"", "-rf", "a b", "..", "x:y", "a,b", "a/b", "tab\there", "del\x7f"};
  pam.setScript("auth 10\nauth 0\naccount 0\npassword 0");
  setGroups({"staff"});
  for (const char* name : names) {
    SCOPED_TRACE(name);
    setText(user->userName, name);
    EXPECT_EQ(sys->Sync(*user), ERR);
    EXPECT_EQ(sys->SyncGroups(*user), ERR);
  }
  // A name the record could not hold whole is refused too, though its cut form would pass.
  setText(user->userName, "anna");
  // Marks the stored name as cut to fit the record; the stored "anna" would pass on its own.
  user->unfit = UNFIT_USER_NAME_LENGTH;
  EXPECT_EQ(sys->Sync(*user), ERR);
  EXPECT_TRUE(pam.trace().empty());
  EXPECT_TRUE(useradd.calls().empty());
  EXPECT_TRUE(usermod.calls().empty());
}

// The UID limits come from login.defs; a tab, extra blanks and comment lines are allowed. uid 0 is
// always refused. Without a valid UID_MIN the limit is 1000, and without a valid UID_MAX it is
// 60000, as in the last row, whose values "6000x" and "-1" are both passed over. The trace names
// the limit that refused the account.
TEST_F(SyncSystemTest, LeavesSystemAccountsAlone) {
  const char* const below = "below UID_MIN 1000 or root";
  const char* const above = "above UID_MAX 60000";
  struct Case {
    unsigned uid;
    const char* loginDefs;
    const char* limit;  // the limit the trace line names; null: the account is changed
  } cases[] = {
      {0, "UID_MIN 1000\n", below},
      {999, "UID_MIN 1000\n", below},
      {1000, "UID_MIN\t1000\n", nullptr},
      {999, "UID_MIN 500\n", nullptr},
      {0, "UID_MIN 0\n", "below UID_MIN 0 or root"},
      {999, "# UID_MIN 10\n", below},
      {999, "", below},
      // nobody, as the system's own login.defs has it.
      {65534, "# login.defs\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n", above},
      {60000, "UID_MIN 1000\nUID_MAX 60000\n", nullptr},
      {60001, "UID_MIN 1000\n", above},
      {60001, "UID_MAX 70000\n", nullptr},
      {70001, "UID_MAX 70000\n", "above UID_MAX 70000"},
      {65534, "UID_MAX 6000x\nUID_MAX -1\n", above},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid << " " << c.loginDefs);
    fresh();
    // An empty password file, so anna is the only entry and has this row's uid.
    velktest::writeFile(passwdFile, "");
    addAccount("anna", c.uid);
    velktest::writeFile(loginDefs, c.loginDefs);
    pam.setScript("auth 7\nauth 0\naccount 0\npassword 0");
    setGroups({"staff"});
    const bool refused = c.limit != nullptr;
    EXPECT_EQ(sys->Sync(*user), refused ? ERR : PW | OK);
    // Group sync is refused by the same limit.
    EXPECT_EQ(sys->SyncGroups(*user), refused ? ERR : RESULT_GROUPS_ADDED);
    // A refused account is not even asked about.
    EXPECT_EQ(pam.trace().empty(), refused);
    EXPECT_EQ(usermod.calls().empty(), refused);
    if (refused) {
      const std::string uid = std::to_string(c.uid);
      EXPECT_NE(trace().find("User anna is a system account (uid " + uid + " " + c.limit +
                             "): no account (Client: client7)\n"),
                std::string::npos)
          << trace();
    }
  }
}

// Command text of blanks alone counts as unconfigured: Sync fails with ERR and names the setting
// in the trace.
TEST_F(SyncSystemTest, UnconfiguredCommandRunsNothing) {
  setText(config.getData()->system.cmdUserAdd, "  ");
  pam.setScript("auth 10");
  EXPECT_EQ(sys->Sync(*user), ERR);
  EXPECT_NE(trace().find("cmdUserAdd is not configured"), std::string::npos);
}

}  // namespace
