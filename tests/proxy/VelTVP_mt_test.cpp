// The proxy's application object in the test process, in a working directory of its own: the
// start reads "velktvp.conf" from there, serves a request through an agent, answers the command
// word and stops in order; a start that fails stops what it started.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "globals/GlobalClock.h"
#include "globals/net/SyncUserClient.h"
#include "globals/net/VelListener.h"
#include "proxy/ProxyServer.h"
#include "proxy/VelTVP.h"
#include "tests/proxy/ProxyWorkerFixture.h"
#include "tests/support/FileText.h"
#include "tests/support/WorkingDir.h"
#include "tests/support/net/TestPki.h"

namespace {

using proxytest::contains;
using Clock = std::chrono::steady_clock;

// Counts matches that may overlap, since each search restarts one character past the last hit:
// count("aaa", "aa") is 2, not 1.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test runs in its own working directory, entered before the global clock starts and left
// only after the clock is destroyed, so one test's configuration and log files never reach
// another.
class VelTVPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(dir_.enter());
    GlobalClock::init();
  }
  void TearDown() override {
    GlobalClock::destroy();
    dir_.leave();
  }

  // Writes the configuration the start reads; a listener port of 0 lets the system choose one,
  // which the first test reads back through boundPort, and the single domain server points at the
  // agent's port on the loopback address.
  void writeConfig(CUINT4 listenerPort, CUINT4 agentPort) {
    velktest::writeFile(
        "velktvp.conf",
        "[SP_CORE]\nlistenerPort=" + std::to_string(listenerPort) +
            "\nrcvTimeout=5\nConnectTimeout=2\ntrustOptionsClient=2\ntrustOptionsServer=2\n"
            "AuthDomain=TESTDOM\nAuthDomainType=0\nUsrHoldTimeout=60\nSaProcessTimeout=30\ntlsCertFile=" +
            velktest::pkiFile("proxy.pem") + "\ntlsKeyFile=" + velktest::pkiFile("proxy.key") +
            "\ntlsCaFile=" + velktest::pkiFile("ca.pem") +
            "\n[SP_LOG]\nlogFileName=velktvp.log\nlogLevel=16\nlogToFile=1\nmaxLogFileSize=10485760\n"
            "[SP_DOMAIN]\ndomainName=dom\nSyncPolicyAllow=*\nServer1.Name=127.0.0.1\nServer1.Port=" +
            std::to_string(agentPort) + "\nServer1.Priority=1\n");
  }
  // Reads the whole log each time, so a caller that wants only new lines takes the part after a
  // size it noted earlier.
  static std::string trace() { return velktest::readFile("velktvp.log"); }

  velktest::WorkingDir dir_;
};

TEST_F(VelTVPTest, StartsServesAndStopsInOrder) {
  // The agent's status word comes back in the answer's domain status checked below.
  velktest::FakeAgent agent(velktest::FakeAgent::Mode::Answer, RESULT_OK | RESULT_CREATED);
  writeConfig(0, agent.port());
  VelTVP app;
  ASSERT_TRUE(app.InitInstance()) << trace();
  ASSERT_NE(nullptr, app.server());
  EXPECT_EQ((CUINT4)ProxyServer::COMMAND_RUN, app.server()->GetCommandWord());
  // Of the first two workers, only the first is the cache master.
  EXPECT_TRUE(app.server()->workers[0]->isCacheMaster());
  EXPECT_FALSE(app.server()->workers[1]->isCacheMaster());

  SyncUserClient::Settings settings;
  settings.port = app.server()->listener->boundPort();
  settings.certFile = velktest::pkiFile("client.pem");
  settings.keyFile = velktest::pkiFile("client.key");
  settings.caFile = velktest::pkiFile("ca.pem");
  settings.peer = SyncUserClient::Peer::Proxy;
  SyncUserAnswer answer;
  std::string why;
  ASSERT_EQ(SyncUserClient::Failure::None,
            SyncUserClient(settings).exchange(buildSyncUserRequest(proxytest::logonRequest()), 10000, &answer,
                                              &why))
      << why;
  EXPECT_EQ(PSTATUS_OK, answer.pStatus);
  ASSERT_EQ(1u, answer.domainStatusList.size());
  EXPECT_EQ(RESULT_OK | RESULT_CREATED, answer.domainStatusList[0].aStatus);

  // Words other than run and stop are acted on and set back to run; unknown ones stay.
  struct Case {
    CUINT4 word;
    CUINT4 after;
    const char* line;
  } cases[] = {
      {VelTVP::COMMAND_PAUSE_CONTINUE, ProxyServer::COMMAND_RUN, "Server-pause command received !"},
      {VelTVP::COMMAND_CONTINUE, ProxyServer::COMMAND_RUN, "Server-continue command received !"},
      {VelTVP::COMMAND_HOOK, ProxyServer::COMMAND_RUN, nullptr},
      {9, 9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Only the log written by this case is searched, so a line from an earlier case cannot satisfy
    // it.
    const size_t before = trace().size();
    app.server()->SetCommandWord(c.word);
    // CheckCommand returns the word as it was set, whether or not the word is then set back to
    // run.
    EXPECT_EQ((int)c.word, app.CheckCommand());
    EXPECT_EQ(c.after, app.server()->GetCommandWord());
    if (c.line) {
      EXPECT_TRUE(contains(trace().substr(before), c.line));
    }
  }

  // After the stop word CheckCommand returns 0, and ExitInstance then drops the server.
  app.SetStopCommand();
  EXPECT_EQ(0, app.CheckCommand());
  app.ExitInstance();
  EXPECT_EQ(nullptr, app.server());
  const std::string t = trace();
  for (const char* line :
       {"VelkTVP VERSION: 1.2.42.11", "VelkTVP LOGGING STARTED", "VelkTVP service started successfully",
        "Server-stop command received !", "Terminating VelkTVP success"})
    EXPECT_TRUE(contains(t, line)) << line;
  // Four threads stop by request during the exit; the same count is expected when a failed start
  // stops its workers.
  EXPECT_EQ(4u, count(t, "Thread terminated successfully by request."));
  // The stop is logged before the closing success line.
  EXPECT_LT(t.find("Server-stop command received !"), t.find("Terminating VelkTVP success"));
}

// With no configuration file in the working directory the start fails, yet the server object
// stays, with no configuration attached.
TEST_F(VelTVPTest, WithoutItsConfigurationTheStartFails) {
  VelTVP app;
  EXPECT_FALSE(app.InitInstance());
  ASSERT_NE(nullptr, app.server());
  EXPECT_EQ(nullptr, app.server()->config);
}

// A silent server holds the listener port, so the bind fails, and the agent port is one with
// nothing listening.
TEST_F(VelTVPTest, AListenerThatCannotBindFailsTheStartAtOnceAndStopsTheWorkers) {
  velktest::SilentTcpServer taken;
  writeConfig(taken.port(), velktest::closedPort());
  VelTVP app;
  const auto began = Clock::now();
  EXPECT_FALSE(app.InitInstance());
  // Not the 20 s of the watchdog: the listener's end is seen at once (plus the stop's 2 s pause).
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(15));
  // Unlike the start without a configuration, a start that fails here leaves no server behind.
  EXPECT_EQ(nullptr, app.server());
  const std::string t = trace();
  EXPECT_TRUE(contains(t, "Initialisation ERROR VelkTVP terminates itself")) << t;
  EXPECT_EQ(4u, count(t, "Thread terminated successfully by request."));
  // The workers were stopped, but the start failed: nothing says it ended well.
  EXPECT_FALSE(contains(t, "Terminating VelkTVP success")) << t;
  EXPECT_FALSE(contains(t, "service started successfully")) << t;
}

}  // namespace
