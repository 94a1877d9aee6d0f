// The account module in a scratch directory: PAM answers from a script, the account tools are
// recording commands, and the password file, group file and login.defs are the test's own.
// useradd and userdel edit the scratch password file as the real tools would edit /etc/passwd.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/DynToken/UserToken.h"
#include "agent/SyncConfig.h"
#include "agent/SyncSystem.h"
#include "globals/CommandLine.h"
#include "globals/SyncLog.h"
#include "tests/support/FileText.h"
#include "tests/support/RecordingCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/TextField.h"
#include "tests/support/TraceLog.h"
#include "tests/support/pam/ScriptedPam.h"

namespace velktest {

// The pauses the module asked for, instead of waiting them out.
inline std::vector<CUINT4>& recordedPauses() {
  // One list shared by every test in the process; SetUp clears it. Pauses are recorded through a
  // plain function, so the test does not wait for them.
  static std::vector<CUINT4> pauses;
  return pauses;
}
inline void recordPause(CUINT4 ms) { recordedPauses().push_back(ms); }

class SyncSystemTest : public ::testing::Test {
 protected:
  SyncSystemTest()
      : pam(dir.path(), "velktva_sys"),
        useradd(dir.path(), "useradd"),
        usermod(dir.path(), "usermod"),
        userdel(dir.path(), "userdel"),
        groupadd(dir.path(), "groupadd"),
        chmodTool(dir.path(), "chmod"),
        passwdFile(dir.file("passwd")),
        groupFile(dir.file("group")),
        loginDefs(dir.file("login.defs")),
        traceFile(dir.file("trace.log")),
        user(std::make_unique<user_Token>()) {}

  void SetUp() override {
    recordedPauses().clear();
    // Every recorded call from the previous test or table row is forgotten.
    for (RecordingCommand* tool : {&useradd, &usermod, &userdel, &groupadd, &chmodTool}) tool->reset();
    pam.resetTrace();
    pam.setScript("");
    writeFile(passwdFile,
              "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
    writeFile(groupFile, "root:x:0:\nstaff:x:50:\n");
    writeFile(loginDefs, "# login.defs\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n");
    const std::string passwd = quoteShellWord(passwdFile.c_str());
    // useradd appends an account with uid 1500 for its first argument. "${2#-c}" strips a leading
    // "-c" from the second argument to get the comment field.
    useradd.setEffect("printf '%s:x:1500:1500:%s:/home/%s:/bin/sh\\n' \"$1\" \"${2#-c}\" \"$1\" >>" + passwd);
    // userdel writes every line except the named account to a new file and moves it over the old
    // one, so the scratch password file changes as the account file would.
    userdel.setEffect("awk -F: -v n=\"$1\" '$1 != n' " + passwd + " >" + passwd + ".new && mv " + passwd +
                      ".new " + passwd);

    log = makeTraceLog(traceFile);

    // The account tools are taken from the configuration, while groupadd and chmod come from the
    // platform set in makeModule.
    SystemConfig& system = config.getData()->system;
    system.syncEnabled = 1;
    setText(system.cmdUserAdd, useradd.path());
    setText(system.cmdUserMod, usermod.path());
    setText(system.cmdUserDel, userdel.path());

    setText(user->clientName, "client7");
    setText(user->userName, "anna");
    setText(user->password, "secret-1");
    setText(user->firstName, "Anna");
    setText(user->surname, "Berg");
    makeModule();
  }

  // Builds a new module with the current log and configuration. The platform holds c_str()
  // pointers into fixture strings, which live as long as the fixture.
  void makeModule() {
    sys = std::make_unique<SyncSystem>(log.get(), &config, &serverMutex, CAT_LOGIC1);
    SyncSystemPlatform platform;
    platform.pamConfDir = pam.confDir().c_str();
    platform.groupFile = groupFile.c_str();
    platform.loginDefs = loginDefs.c_str();
    platform.passwdFile = passwdFile.c_str();
    platform.groupAdd = groupadd.path().c_str();
    platform.chmod = chmodTool.path().c_str();
    platform.pause = recordPause;
    sys->setPlatform(platform);
  }

  // SetUp again, for the next case of a table.
  void fresh() { SetUp(); }

  // An account line for the scratch password file.
  void addAccount(const std::string& name, unsigned uid, const std::string& home = "") {
    // The uid is also used as the group id, and the comment field is left empty.
    std::ofstream(passwdFile, std::ios::app)
        << name << ":x:" << uid << ":" << uid << "::" << (home.empty() ? "/home/" + name : home)
        << ":/bin/sh\n";
  }
  bool hasAccount(const std::string& name) const {
    // Looks for the name at the start of a line after a line feed, so the first line of the file,
    // root's, is never found.
    return readFile(passwdFile).find("\n" + name + ":") != std::string::npos;
  }
  // Fills the groups in order and sets groupCount to their number.
  void setGroups(const std::vector<std::string>& groups) {
    user->groupCount = static_cast<CUINT4>(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) setText(user->groups[i], groups[i]);
  }
  std::string trace() const { return readFile(traceFile); }

  TempDir dir;
  ScriptedPam pam;
  RecordingCommand useradd, usermod, userdel, groupadd, chmodTool;
  std::string passwdFile, groupFile, loginDefs, traceFile;
  std::unique_ptr<SyncLog> log;
  SyncConfig config;
  // Statically initialised and never destroyed; SyncSystem receives its address in makeModule.
  pthread_mutex_t serverMutex = PTHREAD_MUTEX_INITIALIZER;
  std::unique_ptr<user_Token> user;
  std::unique_ptr<SyncSystem> sys;
};

}  // namespace velktest
