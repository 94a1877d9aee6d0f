// The real velkseca_sys beside a user database and real accounts with Samba passwords: one scheduled
// check, in the minute after the start, with minutes as the time unit.
#include <gtest/gtest.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "globals/CommandLine.h"
#include "tests/support/FileText.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/UserDbRecord.h"
#include "tests/support/WorkingDir.h"

namespace {

using Velk::Testing::SyslogCapture;
using velktest::readFile;

const char MARKER[] = ",SERV_TMP_USER";

// Output and status of a shell command.
int shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(("/bin/bash -c " + quoteShellWord(command.c_str()) + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
  if (out) *out = text;
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void addAccount(const std::string& name, const std::string& comment) {
  std::string out;
  ASSERT_EQ(shell("useradd -m -c " + quoteShellWord(comment.c_str()) + " " + name, &out), 0) << out;
  ASSERT_EQ(shell("printf 'Secret1\\nSecret1\\n' | smbpasswd -a -s " + name, &out), 0) << out;
}

// The account flags that Samba keeps for the user ("[U          ]"); empty without a Samba account.
std::string sambaFlags(const std::string& name) {
  std::string out;
  if (shell("pdbedit -L -w " + name, &out) != 0) return "";
  size_t open = out.find('['), close = out.find(']');
  return open == std::string::npos || close == std::string::npos ? "" : out.substr(open, close - open + 1);
}

long expiryOf(const std::string& name) {
  struct spwd* entry = getspnam(name.c_str());
  return entry ? entry->sp_expire : -2;
}

std::string record(const std::string& name, char status, time_t seconds) {
  return velktest::userDbRecord(name, status, CUINT4(seconds));
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Waits until the file holds the text.
bool waitForText(const std::string& path, const std::string& text, int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class SecurityAgentRun : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(workDir_.enter()); }
  void TearDown() override {
    if (daemon_ > 0) kill(daemon_, SIGKILL);
    workDir_.leave();
  }

  // Starts the daemon in the working directory and returns once it has written its pid file.
  void startDaemon() {
    const std::string binary = VELK_BINARY_DIR "/velkseca_sys";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl(binary.c_str(), binary.c_str(), (char*)nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (int i = 0; i < 100 && daemon_ <= 0; i++) {
      daemon_ = atoi(readFile("velkseca_sys.pid").c_str());
      if (daemon_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(daemon_, 0) << "no pid file";
  }

  velktest::WorkingDir workDir_;
  SyslogCapture syslog_;
  pid_t daemon_ = 0;
};

}  // namespace

TEST_F(SecurityAgentRun, DisablesInactiveAndDeletesLongInactiveAccounts) {
  addAccount("inactive", std::string("In Active") + MARKER);
  addAccount("longgone", std::string("Long Gone") + MARKER);
  addAccount("active", std::string("Still Here") + MARKER);
  addAccount("plain", "Plain User");
  // The long-inactive account was disabled by an earlier check.
  ASSERT_EQ(shell("usermod -e2000-01-01 longgone && smbpasswd -d longgone </dev/null"), 0);
  ASSERT_TRUE(exists("/home/longgone"));

  const time_t now = time(nullptr);
  velktest::writeFile("syncuserdb_sys.dat",
                      record("inactive", '0', now - 20 * 60) + record("longgone", '1', now - 20 * 60) +
                          record("active", '0', now - 60) + record("plain", '0', now - 20 * 60));
  // The check is due in the minute after this one.
  char startTime[8];
  time_t next = now + 60;
  struct tm local;
  strftime(startTime, sizeof startTime, "%H:%M", localtime_r(&next, &local));
  velktest::writeFile("velkseca_sys.conf", std::string("[SECA_CORE]\nstartTime=") + startTime +
                                               "\ntimeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=5\n"
                                               "secPolicy=5\n[SECA_LOG]\nlogFileName=trace.log\nlogLevel=3\n"
                                               "logToFile=1\nmaxLogFileSize=67108864\n");

  startDaemon();
  ASSERT_TRUE(syslog_.waitForText("velkseca_sys Daemon started successfully", 10000));
  ASSERT_TRUE(waitForText("trace.log", "User Database security check completed", 150))
      << readFile("trace.log");
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  EXPECT_TRUE(syslog_.waitForText("velkseca_sys Daemon shutdown succeeded", 10000));
  for (int i = 0; i < 100 && exists("velkseca_sys.pid"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(exists("velkseca_sys.pid"));
  EXPECT_FALSE(exists("syncuserdb_sys.lck"));
  daemon_ = 0;

  const std::string trace = readFile("trace.log");
  // Disabled on the system (an expiry date a year back) and in Samba.
  const long today = long(now / 86400);
  EXPECT_GT(expiryOf("inactive"), today - 367) << trace;
  EXPECT_LT(expiryOf("inactive"), today - 364);
  EXPECT_NE(sambaFlags("inactive").find('D'), std::string::npos) << sambaFlags("inactive");
  // Deleted with its home directory, on the system and in Samba.
  EXPECT_EQ(getpwnam("longgone"), nullptr) << trace;
  EXPECT_FALSE(exists("/home/longgone"));
  EXPECT_EQ(sambaFlags("longgone"), "");
  // Untouched: the active and the unmarked account.
  for (const char* name : {"active", "plain"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(expiryOf(name), -1);
    EXPECT_EQ(sambaFlags(name).find('D'), std::string::npos);
    EXPECT_TRUE(exists(std::string("/home/") + name));
  }

  // The database: the disabled record with the time of its disabling; the deleted one and the one
  // of the unmarked account are gone.
  const std::string db = readFile("syncuserdb_sys.dat");
  ASSERT_EQ(db.size(), 2 * 139u) << db;
  EXPECT_EQ(db.substr(0, 8), "inactive");
  EXPECT_EQ(db[70], '1');
  const long disabledAt = atol(db.substr(74, 10).c_str());
  EXPECT_GE(disabledAt, long(now));
  EXPECT_EQ(db.substr(139, 139), record("active", '0', now - 60));
}
