// The real velktva_sys in the sandbox, started by absolute path from its own working directory and
// driven only from outside: its pid file, syslog and trace lines of start and stop, a request it
// answers, and the starts it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "globals/net/SyncUserClient.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/DaemonRun.h"
#include "tests/support/FileText.h"
#include "tests/support/Sandbox.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/UserDbRecord.h"
#include "tests/support/net/AgentWorkDir.h"

namespace {

using Velk::Testing::SyslogCapture;
using Velk::Testing::SyslogLine;
using velktest::AgentWorkDir;
using velktest::DaemonProcess;

const char kPidFile[] = "velktva_sys.pid";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A request of kind 2 (the user name only, answered without account work), sent as the proxy.
SyncUserClient::Failure askNameOnly(CUINT4 port, SyncUserAnswer* answer, std::string* why) {
  SyncUserRequest request;
  request.requestFlags = 2;
  request.clientName = "test-client";
  request.userName = "velkuser";
  return velktest::testClient(port).exchange(buildSyncUserRequest(request), 10000, answer, why);
}

// Waits until the agent says it has started (or gave up starting).
bool waitStarted(const SyslogCapture& syslog) {
  return syslog
      .waitFor(
          [](const SyslogLine& l) {
            return l.ident == "velktva_sys" && (contains(l.text, "daemon started successfully") ||
                                                contains(l.text, "Could not initialize application!"));
          },
          20000)
      .has_value();
}

// Runs the agent with one setting changed, has it serve one name-only request and stops it with SIGINT.
void serveOneRequest(AgentWorkDir& dir, const SyslogCapture& syslog, const char* section, const char* key,
                     const char* value) {
  dir.set(section, key, value);
  dir.writeConfig();
  DaemonProcess agent(AgentWorkDir::program(), dir.path(), kPidFile);
  ASSERT_TRUE(waitStarted(syslog));
  SyncUserAnswer answer;
  std::string why;
  EXPECT_EQ(SyncUserClient::Failure::None, askNameOnly(dir.port(), &answer, &why)) << why;
  ASSERT_TRUE(agent.interrupt());
  EXPECT_EQ(0, agent.waitForExit());
}

TEST(VelktvaSys, StartsAnswersAndStopsInOrderOnSigint) {
  SyslogCapture syslog;
  AgentWorkDir dir;
  dir.writeConfig();
  DaemonProcess agent(AgentWorkDir::program(), dir.path(), kPidFile);
  ASSERT_TRUE(waitStarted(syslog));
  ASSERT_TRUE(syslog.holds("velktva_sys daemon started successfully", "velktva_sys"));

  pid_t pid = agent.pid(0);
  ASSERT_GT(pid, 0);
  ASSERT_NO_FATAL_FAILURE(velktest::expectPidFile(dir.file(kPidFile), pid));
  velktest::expectStandardDescriptorsOnNull(pid);

  SyncUserAnswer answer;
  std::string why;
  ASSERT_EQ(SyncUserClient::Failure::None, askNameOnly(dir.port(), &answer, &why)) << why;
  ASSERT_TRUE(answer.hasDomainStatus);
  EXPECT_EQ(0u, answer.domainStatus.aStatus);
  EXPECT_EQ("agent1", answer.domainStatus.agentName);

  auto stopAsked = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.interrupt());
  EXPECT_EQ(0, agent.waitForExit());
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(5));
  EXPECT_FALSE(velktest::pathExists(dir.file(kPidFile)));

  std::vector<std::string> expected = {"velktva_sys VERSION: 1.2.42.11",
                                       "velktva_sys daemon started successfully", "SIGINT received",
                                       "velktva_sys daemon shutdown succeeded"};
  EXPECT_EQ(expected, syslog.texts("velktva_sys"));
  for (const SyslogLine& l : syslog.lines()) {
    if (l.ident != "velktva_sys") continue;
    EXPECT_EQ(LOG_LOCAL1, l.facility) << l.raw;
    EXPECT_EQ(LOG_INFO, l.severity) << l.raw;
    EXPECT_EQ(pid, l.pid) << l.raw;
  }

  velktest::expectRunInTrace(
      dir.trace(), "velktva_sys",
      {"velktva_sys VERSION: 1.2.42.11", "velktva_sys LOGGING STARTED", "Current Tavrin Agent user count: 0",
       "Listener thread started successfully", "velktva_sys service started successfully",
       "TLS handshake completed successfully",
       "Domain response successfully sent to: 127.0.0.1:", "Sync time: ", "Server-stop command received !"});
}

TEST(VelktvaSys, SingleLogicModeRunsOneLogicThreadAndWarns) {
  SyslogCapture syslog;
  AgentWorkDir dir;
  ASSERT_NO_FATAL_FAILURE(serveOneRequest(dir, syslog, "SA_CORE", "singleLogic", "1"));

  bool warned = false;
  for (const SyslogLine& l : syslog.lines())
    if (l.text == "WARNING: Single Logic Thread mode activated!") warned = l.severity == LOG_WARNING;
  EXPECT_TRUE(warned);
  std::string trace = dir.trace();
  EXPECT_TRUE(contains(trace, "WARNING: Single Logic Thread mode activated!"));
  // The listener and the first logic thread ran; the other three were never started.
  EXPECT_EQ(2u, velktest::countOf(trace, "Thread terminated successfully by request"));
}

const char kTooManyGroups[] =
    "velktva_sys configuration error: Too many groups (5001) in the GROUPMAPPING list!";

// A configuration that maps 5001 groups and asks for them to be counted.
void mapTooManyGroups(AgentWorkDir& d) {
  d.set("SA_SYSTEM", "disableEqualGroupMapping", "1");
  int n = 0;
  for (int e = 0; n < 5001; ++e) {
    std::string value;
    // A value line holds at most 255 characters: 40 pieces of up to 6.
    for (int i = 0; i < 40 && n < 5001; ++i, ++n) value += "g" + std::to_string(n) + ";";
    d.add("SA_GROUPMAPPING", "group" + std::to_string(e), value);
  }
  d.writeConfig();
}

TEST(VelktvaSys, RefusedStartsEndWithStatusZeroAndSayWhy) {
  struct Case {
    const char* name;
    void (*prepare)(AgentWorkDir& dir);  // runs after the default configuration was written
    std::vector<const char*> syslogTexts;
    const char* traceText;  // null: nothing particular in the trace log
  } cases[] = {
      {"no module",
       [](AgentWorkDir& d) {
         d.set("SA_SYSTEM", "syncEnabled", "0");
         d.writeConfig();
       },
       {"No module enabled"},
       "Current Tavrin Agent user count: 0"},  // the banner comes before the check
      {"no configuration",
       [](AgentWorkDir& d) { unlink(d.file("velktva_sys.conf").c_str()); },
       {"ERROR retrieving velktva_sys configuration"},
       nullptr},
      {"database locked by a running security agent",
       [](AgentWorkDir& d) { velktest::writeFile(d.file("syncuserdb_sys.lck"), std::to_string(getpid())); },
       {"velktva_sys database is locked by a SECURITY AGENT. PLEASE UNLOCK THE DATABASE !"},
       nullptr},
      {"no HOME line in the useradd defaults",
       [](AgentWorkDir&) { velktest::writeFile("/etc/default/useradd", "SHELL=/bin/sh\n# HOMEDIR\n"); },
       {"ERROR retrieving HOME variable from /etc/default/useradd"},
       nullptr},
      {"no useradd defaults",
       [](AgentWorkDir&) { unlink("/etc/default/useradd"); },
       {"ERROR opening /etc/default/useradd in GetUserHomeRoot()"},
       nullptr},
      {"host name without an address",
       [](AgentWorkDir&) {
         const char name[] = "velk-nowhere";
         ASSERT_EQ(0, sethostname(name, sizeof name - 1));
       },
       {"velktva_sys error retrieving Domain Name"},
       "velktva_sys error retrieving Domain Name"},
      {"too many mapped groups", mapTooManyGroups, {kTooManyGroups}, kTooManyGroups},
      // The logic threads have started when the listener fails: they are stopped again.
      {"certificate file missing",
       [](AgentWorkDir& d) { unlink(d.file("agent.pem").c_str()); },
       {"Initialisation ERROR velktva_sys terminates itself"},
       "Initialisation ERROR velktva_sys terminates itself"},
  };
  const std::string useradd = velktest::readFile("/etc/default/useradd");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogCapture syslog;
    AgentWorkDir dir;
    dir.writeConfig();
    c.prepare(dir);
    DaemonProcess agent(AgentWorkDir::program(), dir.path(), kPidFile);
    EXPECT_EQ(0, agent.waitForExit());
    ASSERT_TRUE(waitStarted(syslog));
    // Each message is a whole line of its own: none shows its own line end as a stand-in.
    const std::vector<std::string> texts = syslog.texts("velktva_sys");
    for (const char* text : c.syslogTexts) EXPECT_THAT(texts, testing::Contains(text));
    EXPECT_THAT(texts, testing::Contains("Could not initialize application!"));
    EXPECT_FALSE(syslog.holds("daemon started successfully", "velktva_sys"));
    EXPECT_FALSE(velktest::pathExists(dir.file(kPidFile)));
    if (c.traceText) {
      EXPECT_THAT(velktest::traceTexts(dir.trace()), testing::Contains(c.traceText)) << dir.trace();
    }
    EXPECT_EQ("", velktest::traceLineFault(dir.trace()));
    // A start that failed never reports an orderly stop, also where it stopped threads it had started.
    EXPECT_FALSE(contains(dir.trace(), "Terminating velktva_sys success")) << dir.trace();
    EXPECT_FALSE(contains(dir.trace(), "service started successfully")) << dir.trace();
    velktest::writeFile("/etc/default/useradd", useradd);
    sethostname(host, strlen(host));
  }
}

// The last record of a refused start ends its line, so the next start in the same folder, which
// continues the trace file, begins a line of its own.
TEST(VelktvaSys, NextStartContinuesTheTraceOnALineOfItsOwn) {
  SyslogCapture syslog;
  AgentWorkDir dir;
  mapTooManyGroups(dir);
  {
    DaemonProcess refused(AgentWorkDir::program(), dir.path(), kPidFile);
    EXPECT_EQ(0, refused.waitForExit());
  }
  ASSERT_TRUE(syslog.waitForText("Could not initialize application!", 20000).has_value());
  dir.set("SA_SYSTEM", "disableEqualGroupMapping", "0");
  dir.writeConfig();
  DaemonProcess agent(AgentWorkDir::program(), dir.path(), kPidFile);
  ASSERT_TRUE(syslog.waitForText("velktva_sys daemon started successfully", 20000).has_value());
  ASSERT_TRUE(agent.interrupt());
  EXPECT_EQ(0, agent.waitForExit());

  const std::string trace = dir.trace();
  EXPECT_EQ("", velktest::traceLineFault(trace)) << trace;
  const std::vector<std::string> texts = velktest::traceTexts(trace);
  EXPECT_THAT(texts, testing::Contains(kTooManyGroups));
  EXPECT_THAT(texts, testing::Contains("Database ./syncuserdb_sys.dat is empty"));
  EXPECT_THAT(texts, testing::Contains("velktva_sys service started successfully"));
}

TEST(VelktvaSys, LockFileOfAProcessThatIsGoneIsClearedAndTheAgentStarts) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
  SyslogCapture syslog;
  AgentWorkDir dir;
  dir.writeConfig();
  velktest::writeFile(dir.file("syncuserdb_sys.lck"), std::to_string(gone));
  DaemonProcess agent(AgentWorkDir::program(), dir.path(), kPidFile);
  ASSERT_TRUE(waitStarted(syslog));
  EXPECT_TRUE(syslog.holds("velktva_sys daemon started successfully", "velktva_sys"));
  EXPECT_FALSE(velktest::pathExists(dir.file("syncuserdb_sys.lck")));
  ASSERT_TRUE(agent.interrupt());
  EXPECT_EQ(0, agent.waitForExit());
}

TEST(VelktvaSys, LogonsHeldBackByTheSecurityAgentsLockAreRecordedOnceTheLockIsGone) {
  SyslogCapture syslog;
  AgentWorkDir dir;
  dir.writeConfig();
  DaemonProcess agent(AgentWorkDir::program(), dir.path(), kPidFile);
  ASSERT_TRUE(waitStarted(syslog));
  // The security agent (here: this process, which runs) takes its lock while the agent serves.
  velktest::writeFile(dir.file("syncuserdb_sys.lck"), std::to_string(getpid()));

  SyncUserRequest request;
  request.clientName = "test-client";
  request.userName = "velkdefer";
  request.password = "Defer-Pw-1";
  SyncUserAnswer answer;
  std::string why;
  ASSERT_EQ(SyncUserClient::Failure::None,
            velktest::testClient(dir.port()).exchange(buildSyncUserRequest(request), 20000, &answer, &why))
      << why;
  EXPECT_EQ((CUINT4)(RESULT_OK | RESULT_CREATED), answer.domainStatus.aStatus & (RESULT_OK | RESULT_CREATED));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(contains(velktest::readFile(dir.file("syncuserdb_sys.dat")), "velkdefer"));

  ASSERT_EQ(0, unlink(dir.file("syncuserdb_sys.lck").c_str()));
  std::string db;
  for (int i = 0; i < 500 && !contains(db, "velkdefer "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    db = velktest::readFile(dir.file("syncuserdb_sys.dat"));
  }
  ASSERT_TRUE(contains(db, "velkdefer ")) << db;
  EXPECT_EQ('0', db[db.find("velkdefer ") + 70]);  // status: active
  ASSERT_TRUE(agent.interrupt());
  EXPECT_EQ(0, agent.waitForExit());
}

// Logons that the lock holds back outlive the agent: stopped by SIGINT or killed while a live
// process holds the lock, the agent records them at its next start, before it serves anyone.
TEST(VelktvaSys, LogonsHeldBackByTheLockOutliveTheAgentsStopAndCrash) {
  struct Case {
    const char* what;
    int signal;
    const char* suffix;  // the cases share the sandbox's accounts
  };
  const Case cases[] = {{"stopped by SIGINT", SIGINT, "i"}, {"killed", SIGKILL, "k"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string known = std::string("velkknown") + c.suffix,
                      fresh = std::string("velkfresh") + c.suffix;
    SyslogCapture syslog;
    AgentWorkDir dir;
    dir.writeConfig();
    // The known user's record is old and disabled.
    velktest::writeFile(dir.file("syncuserdb_sys.dat"), velktest::userDbRecord(known, '1', 1238742309u));

    const CUINT4 before = (CUINT4)time(nullptr);
    {
      DaemonProcess agent(AgentWorkDir::program(), dir.path(), kPidFile);
      ASSERT_TRUE(waitStarted(syslog));
      ASSERT_TRUE(syslog.holds("velktva_sys daemon started successfully", "velktva_sys"));
      // A live process other than the agent (this one) takes the lock while the agent serves.
      velktest::writeFile(dir.file("syncuserdb_sys.lck"), std::to_string(getpid()));
      for (const std::string& name : {known, fresh}) {
        SyncUserRequest request;
        request.clientName = "test-client";
        request.userName = name;
        request.password = "Kept-Pw-1";
        SyncUserAnswer answer;
        std::string why;
        ASSERT_EQ(
            SyncUserClient::Failure::None,
            velktest::testClient(dir.port()).exchange(buildSyncUserRequest(request), 20000, &answer, &why))
            << why;
        EXPECT_EQ((CUINT4)RESULT_OK, answer.domainStatus.aStatus & RESULT_OK) << name;
      }
      ASSERT_TRUE(agent.signal(c.signal));
      EXPECT_EQ(c.signal == SIGINT ? 0 : 128 + SIGKILL, agent.waitForExit());
    }
    const CUINT4 after = (CUINT4)time(nullptr);
    EXPECT_FALSE(contains(velktest::readFile(dir.file("syncuserdb_sys.dat")), fresh));
    if (c.signal == SIGINT) {
      EXPECT_THAT(
          velktest::traceTexts(dir.trace()),
          testing::Contains("2 kept Database updates left in ./syncuserdb_sys.kept for the next start"));
    }

    ASSERT_EQ(0, unlink(dir.file("syncuserdb_sys.lck").c_str()));
    syslog.clear();
    DaemonProcess agent(AgentWorkDir::program(), dir.path(), kPidFile);
    ASSERT_TRUE(waitStarted(syslog));
    // Recorded before the agent serves anyone: at the moment it says it has started.
    const std::string db = velktest::readFile(dir.file("syncuserdb_sys.dat"));
    ASSERT_EQ(2u * 139u, db.size()) << db;
    for (const std::string& name : {known, fresh}) {
      const size_t at = db.find(name + " ");
      ASSERT_NE(std::string::npos, at) << db;
      EXPECT_EQ('0', db[at + 70]) << name;
      const CUINT4 seconds = (CUINT4)std::stoul(db.substr(at + 74, 10));
      EXPECT_LE(before, seconds) << name;
      EXPECT_GE(after, seconds) << name;
    }
    EXPECT_FALSE(velktest::pathExists(dir.file("syncuserdb_sys.kept")));
    ASSERT_TRUE(agent.interrupt());
    EXPECT_EQ(0, agent.waitForExit());
  }
}

TEST(VelktvaSys, RelativeProgramPathStartsNothing) {
  SyslogCapture syslog;
  AgentWorkDir dir;
  dir.writeConfig();
  DaemonProcess agent(AgentWorkDir::program(), dir.path(), kPidFile, "./velktva_sys");
  EXPECT_EQ(0, agent.waitForExit());
  ASSERT_TRUE(syslog.waitForText("ERROR: argv[0] starts with ./", 5000).has_value());
  EXPECT_EQ(std::vector<std::string>{"ERROR: argv[0] starts with ./"}, syslog.texts("velktva_sys"));
  EXPECT_FALSE(velktest::pathExists(dir.file(kPidFile)));
  EXPECT_FALSE(velktest::pathExists(dir.file("velktva_sys.log")));
}

TEST(VelktvaSys, CertificateLoggingServesAPeerWithoutAReverseName) {
  // The peer's address, 127.0.0.1, then has no reverse entry.
  const std::string hosts = Velk::Testing::dropLoopbackName("/etc/hosts");

  SyslogCapture syslog;
  AgentWorkDir dir;
  ASSERT_NO_FATAL_FAILURE(serveOneRequest(dir, syslog, "SA_LOG", "logCertInfo", "1"));
  velktest::writeFile("/etc/hosts", hosts);
  std::string trace = dir.trace();
  EXPECT_TRUE(contains(trace, "Peer FQDN:          unknown")) << trace;
  EXPECT_TRUE(contains(trace, "Subject:            CN = "));
}

}  // namespace
