// The process skeleton, driven in this process: the platform calls (fork, setsid, close, syslog)
// are replaced, everything else (pid file, signal handling, the command loop) is real.
#include "globals/DaemonMain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

// A relative path, so the pid file lands in the temporary directory that SetUp switches to.
const char kPidFile[] = "./testd.pid";

// Level 9 is the one the tests expect on failure lines, and level 8 is expected on the version,
// SIGINT and shutdown lines.
const DaemonTexts kTexts = {
    "testd",
    kPidFile,
    "First fork() (TestApp) failed (ErrorCode: %d).",
    "Second fork() (TestApp) failed (ErrorCode: %d).",
    "Setsid failed",
    "Close(%d) failed",
    "Error opening ./testd.pid",
    9,
    "%s daemon started successfully",
    "%s daemon shutdown succeeded",
    "Illegal SIGNAL received; ignoring",
    8,
    1,
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

struct Line {
  CUINT4 level;
  std::string text;
  // Records whether the pid file existed at the moment the line was logged.
  bool pidFilePresent;
};

class FakePlatform : public DaemonPlatform {
 public:
  // Each forkProcess call takes the next entry. A positive entry plays the parent, 0 the child,
  // and a negative entry a failure with errno set to forkErrno. at() throws if the skeleton forks
  // more times than the list allows.
  std::vector<pid_t> forks{0, 0};  // results of the first and the second fork
  // EAGAIN appears as ErrorCode 11 in the expected fork messages.
  int forkErrno = EAGAIN;
  bool setsidFails = false;
  // The descriptor whose close fails; -1 means every close succeeds.
  int closeFails = -1;
  bool handlerFails = false;
  std::vector<Line> lines;
  std::string ident;

  void openSyslog(const char* id) override { ident = id; }
  void syslog(CUINT4 level, const char* text) override { lines.push_back({level, text, exists(kPidFile)}); }
  pid_t forkProcess() override {
    pid_t r = forks.at(forkCalls_++);
    if (r < 0) errno = forkErrno;
    return r;
  }
  pid_t newSession() override { return setsidFails ? -1 : getpid(); }
  int closeDescriptor(int fd) override { return fd == closeFails ? -1 : 0; }
  bool reopenOnNull(int) override { return true; }
  bool installSignalHandler() override {
    // The real handler is installed unless the test asks for an installation failure.
    return handlerFails ? false : DaemonPlatform::installSignalHandler();
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const Line& l : lines) t.push_back(l.text);
    return t;
  }

 private:
  size_t forkCalls_ = 0;
};

// What the fake application saw; it outlives the application, which the skeleton deletes.
struct AppRecord {
  // All fields stay readable after the skeleton has deleted the application.
  bool created = false;
  bool deleted = false;
  int inits = 0;
  int exits = 0;
  int passes = 0;
  int checks = 0;
  int stopCommands = 0;
  std::string pidText;
  mode_t pidMode = 0;
  bool stopSeenInInit = false;
};

struct AppScript {
  bool initResult = true;
  // Both stop flags raise SIGINT through raise(), so the process's own signal handling decides
  // what follows.
  bool stopInCreate = false;  // SIGINT while the handler is not yet installed
  bool stopInInit = false;    // SIGINT during InitInstance
  int stopAtCheck = 3;        // SIGINT raised at this CheckCommand (0: never)
  bool illegalInInit = false;
};

// Both globals are reset in SetUp, and again within tests that loop over cases.
AppRecord record;
AppScript script;

class FakeApp : public DaemonApplication {
 public:
  ~FakeApp() override { record.deleted = true; }
  CBOOL InitInstance() override {
    ++record.inits;
    // Captures the pid file's content and mode while InitInstance runs, since the file is removed
    // before daemonMain returns.
    record.pidText = readFile(kPidFile);
    struct stat st;
    if (stat(kPidFile, &st) == 0) record.pidMode = st.st_mode & 07777;
    if (script.stopInInit) raise(SIGINT);
    // Calls the handler directly with SIGUSR1, which produces the "Illegal SIGNAL" line in the
    // log.
    if (script.illegalInInit) daemonSignalHandler(SIGUSR1);
    record.stopSeenInInit = daemonStopRequested();
    return script.initResult;
  }
  int CheckCommand() override {
    if (++record.checks == script.stopAtCheck) raise(SIGINT);
    // Returns 3 until SetStopCommand has run, then 0.
    return word_;
  }
  void SetStopCommand() override {
    ++record.stopCommands;
    word_ = 0;
  }
  void OnLoopPass() override { ++record.passes; }
  int ExitInstance() override {
    ++record.exits;
    return 0;
  }

 private:
  int word_ = 3;
};

DaemonApplication* createApp() {
  record.created = true;
  if (script.stopInCreate) raise(SIGINT);
  return new FakeApp;
}

class DaemonMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(oldCwd_, sizeof oldCwd_));
    // Moves into the temporary directory so that ./testd.pid is created there.
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    record = AppRecord();
    script = AppScript();
  }
  void TearDown() override { ASSERT_EQ(0, chdir(oldCwd_)); }

  int run(FakePlatform& platform, const char* argv0 = "/usr/sbin/testd") {
    // argv[0] is an absolute path unless a test passes another one.
    char* argv[] = {const_cast<char*>(argv0), nullptr};
    return daemonMain(1, argv, kTexts, createApp, platform);
  }

  velktest::TempDir dir_;
  char oldCwd_[PATH_MAX];
};

TEST_F(DaemonMainTest, ProcessSetUpFailuresEndWithTheirStatusBeforeAnythingStarts) {
  struct Case {
    std::vector<pid_t> forks;
    bool setsidFails;
    int closeFails;
    int status;
    const char* message;  // null: no line at all
  } cases[] = {
      {{1234}, false, -1, 0, nullptr},  // the parent leaves at once
      {{-1}, false, -1, 0, "First fork() (TestApp) failed (ErrorCode: 11)."},
      {{0}, true, -1, 1, "Setsid failed"},
      {{0, 1234}, false, -1, 0, nullptr},  // the intermediate process leaves
      {{0, -1}, false, -1, 0, "Second fork() (TestApp) failed (ErrorCode: 11)."},
      {{0, 0}, false, 0, 3, "Close(0) failed"},
      {{0, 0}, false, 1, 4, "Close(1) failed"},
      {{0, 0}, false, 2, 5, "Close(2) failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "no message");
    record = AppRecord();
    FakePlatform platform;
    platform.forks = c.forks;
    platform.setsidFails = c.setsidFails;
    platform.closeFails = c.closeFails;
    EXPECT_EQ(c.status, run(platform));
    EXPECT_EQ("testd", platform.ident);
    if (c.message) {
      ASSERT_EQ(1u, platform.lines.size());
      EXPECT_EQ(c.message, platform.lines[0].text);
      EXPECT_EQ(9u, platform.lines[0].level);
    } else {
      EXPECT_TRUE(platform.lines.empty());
    }
    EXPECT_FALSE(record.created);
    // None of these failures creates the application or leaves a pid file behind.
    EXPECT_FALSE(exists(kPidFile));
  }
}

TEST_F(DaemonMainTest, RunsTheApplicationUntilSigintAndRemovesThePidFile) {
  // An old pid file with a line end and a wider mode is replaced, not appended to.
  {
    std::ofstream old(kPidFile);
    old << "999999\n";
  }
  ASSERT_EQ(0, chmod(kPidFile, 0644));
  script.illegalInInit = true;
  FakePlatform platform;
  EXPECT_EQ(0, run(platform));

  // The old "999999\n" is gone: the file holds the pid with no line end.
  EXPECT_EQ(std::to_string(getpid()), record.pidText);
  // The mode becomes 0600 even though the old file had 0644.
  EXPECT_EQ(0600u, record.pidMode);
  EXPECT_FALSE(exists(kPidFile));
  EXPECT_EQ(1, record.inits);
  EXPECT_EQ(1, record.exits);
  EXPECT_EQ(1, record.stopCommands);
  EXPECT_EQ(3, record.passes);  // the stop raised in the third check is seen before the fourth
  EXPECT_TRUE(record.deleted);
  std::vector<std::string> expected = {"testd VERSION: 1.2.42.11", "testd daemon started successfully",
                                       "Illegal SIGNAL received; ignoring", "SIGINT received",
                                       "testd daemon shutdown succeeded"};
  EXPECT_EQ(expected, platform.texts());
  ASSERT_EQ(expected.size(), platform.lines.size());
  EXPECT_EQ(8u, platform.lines[0].level);
  EXPECT_EQ(8u, platform.lines[3].level);
  EXPECT_EQ(8u, platform.lines[4].level);
}

// Whether SIGINT arrives during createApp or during InitInstance, the stop is visible by the end
// of InitInstance. It then leads to one SetStopCommand and ExitInstance with no loop pass.
TEST_F(DaemonMainTest, StopDuringStartUpIsHonouredAfterTheStart) {
  for (bool inCreate : {true, false}) {
    SCOPED_TRACE(inCreate ? "SIGINT before the handler exists" : "SIGINT during InitInstance");
    record = AppRecord();
    script = AppScript();
    script.stopInCreate = inCreate;
    script.stopInInit = !inCreate;
    script.stopAtCheck = 0;
    FakePlatform platform;
    EXPECT_EQ(0, run(platform));
    EXPECT_TRUE(record.stopSeenInInit);
    EXPECT_EQ(1, record.stopCommands);
    EXPECT_EQ(0, record.passes);
    EXPECT_EQ(1, record.exits);
    std::vector<std::string> expected = {"testd VERSION: 1.2.42.11", "testd daemon started successfully",
                                         "SIGINT received", "testd daemon shutdown succeeded"};
    EXPECT_EQ(expected, platform.texts());
  }
}

TEST_F(DaemonMainTest, FailedStartLogsAndDeletesTheApplicationWithoutExitInstance) {
  script.initResult = false;
  FakePlatform platform;
  EXPECT_EQ(0, run(platform));
  // When InitInstance returns false, ExitInstance is not called, the loop does not check commands,
  // and the application is still deleted.
  EXPECT_EQ(0, record.exits);
  EXPECT_EQ(0, record.checks);
  EXPECT_TRUE(record.deleted);
  EXPECT_FALSE(exists(kPidFile));
  std::vector<std::string> expected = {"testd VERSION: 1.2.42.11", "Could not initialize application!"};
  EXPECT_EQ(expected, platform.texts());
  EXPECT_EQ(9u, platform.lines[1].level);
}

TEST_F(DaemonMainTest, RelativeProgramPathStartsNothing) {
  FakePlatform platform;
  EXPECT_EQ(0, run(platform, "./testd"));
  EXPECT_FALSE(record.created);
  ASSERT_EQ(1u, platform.lines.size());
  EXPECT_EQ("ERROR: argv[0] starts with ./", platform.lines[0].text);
  EXPECT_EQ(9u, platform.lines[0].level);
  // The argv[0] error is logged while the pid file still exists, and the file is removed before
  // daemonMain returns.
  EXPECT_TRUE(platform.lines[0].pidFilePresent);
  EXPECT_FALSE(exists(kPidFile));
}

TEST_F(DaemonMainTest, PidFileIsNeverWrittenThroughASymbolicLink) {
  ASSERT_EQ(0, symlink("target", kPidFile));
  {
    std::ofstream target("target");
    target << "keep";
  }
  FakePlatform platform;
  EXPECT_EQ(0, run(platform));
  // The link's target keeps its content, so the pid was not written through the link.
  EXPECT_EQ("keep", readFile("target"));
  ASSERT_FALSE(platform.lines.empty());
  EXPECT_EQ("Error opening ./testd.pid", platform.lines[0].text);
  EXPECT_EQ(9u, platform.lines[0].level);
  EXPECT_EQ(1, record.inits);  // the start goes on without a pid file
  EXPECT_EQ(1, record.exits);
}

TEST_F(DaemonMainTest, SignalHandlerThatCannotBeInstalledStopsTheStart) {
  FakePlatform platform;
  platform.handlerFails = true;
  EXPECT_EQ(0, run(platform));
  // When the handler cannot be installed, the application is deleted without InitInstance ever
  // running.
  EXPECT_EQ(0, record.inits);
  EXPECT_TRUE(record.deleted);
  std::vector<std::string> expected = {"testd VERSION: 1.2.42.11", "Error installing signal handler"};
  EXPECT_EQ(expected, platform.texts());
}

}  // namespace
