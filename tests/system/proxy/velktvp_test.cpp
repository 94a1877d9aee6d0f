// The real velktvp in the sandbox, started by absolute path from its own working directory and
// driven only from outside: as the unprivileged user it needs to be (it changes nothing on its
// host), its pid file, syslog and trace lines of start and stop, a request it answers, a client
// without a reverse name, clients that never read their answer, and the starts it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/Accounts.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/DaemonRun.h"
#include "tests/support/FileText.h"
#include "tests/support/Sandbox.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/net/NonReadingClient.h"
#include "tests/support/net/ProxyChain.h"

namespace {

using Velk::Testing::SyslogCapture;
using Velk::Testing::SyslogLine;
using velktest::DaemonProcess;
using velktest::NonReadingClient;
using velktest::ProxyChain;
using velktest::ProxyReply;
using velktest::ProxyWorkDir;

const char kPidFile[] = "velktvp.pid";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value of a line of /proc/PID/status ("Uid", "CapEff", ...).
std::string procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(key.size() + 2);
  }
  return "";
}

TEST(Velktvp, RunsAsAnUnprivilegedUserAnswersAndStopsInOrderOnSigint) {
  SyslogCapture syslog;
  ProxyChain chain(false);  // no domains: every request is answered with an empty domain list
  ASSERT_NO_THROW(chain.startProxy());
  ProxyWorkDir& dir = chain.proxyDir();
  DaemonProcess& proxy = *chain.proxyProcess();

  pid_t pid = proxy.pid(0);
  ASSERT_GT(pid, 0);
  ASSERT_NO_FATAL_FAILURE(velktest::expectPidFile(dir.file(kPidFile), pid));
  // The daemon runs as velkproxy, without any capability.
  std::vector<std::string> pw =
      velktest::fieldsOf(chain.proxyHost().path("/etc/passwd"), ProxyChain::kProxyUser);
  ASSERT_GE(pw.size(), 4u);
  EXPECT_NE("0", pw[2]);
  EXPECT_EQ(pw[2] + "\t" + pw[2] + "\t" + pw[2] + "\t" + pw[2], procStatus(pid, "Uid"));
  EXPECT_EQ("0000000000000000", procStatus(pid, "CapEff"));
  struct stat st;
  ASSERT_EQ(0, stat(dir.file(kPidFile).c_str(), &st));
  EXPECT_EQ(st.st_uid, (uid_t)std::stoul(pw[2])) << "the pid file is the proxy user's";
  velktest::expectStandardDescriptorsOnNull(pid);

  ProxyReply r = chain.syncUser("velkuser", "Some-pw-1");
  ASSERT_TRUE(r.answered) << r.describe();
  EXPECT_EQ(PSTATUS_OK, r.pStatus);
  EXPECT_EQ("proxy", r.proxyHost);
  EXPECT_TRUE(r.domains.empty());

  auto stopAsked = std::chrono::steady_clock::now();
  ASSERT_TRUE(proxy.interrupt());
  EXPECT_EQ(0, proxy.waitForExit());
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(6));
  EXPECT_FALSE(velktest::pathExists(dir.file(kPidFile)));

  std::vector<std::string> expected = {"VelkTVP VERSION: 1.2.42.11", "VelkTVP daemon started successfully",
                                       "SIGINT received", "VelkTVP daemon shutdown succeeded"};
  EXPECT_EQ(expected, syslog.texts("VelkTVP"));
  for (const SyslogLine& l : syslog.lines()) {
    if (l.ident != "VelkTVP") continue;
    EXPECT_EQ(LOG_LOCAL1, l.facility) << l.raw;
    EXPECT_EQ(pid, l.pid) << l.raw;
  }

  velktest::expectRunInTrace(
      dir.trace(), "VelkTVP",
      {"VelkTVP VERSION: 1.2.42.11", "VelkTVP LOGGING STARTED", "Listener thread started successfully",
       "VelkTVP service started successfully", "TLS handshake completed successfully", "Sync user OK",
       "Sync time: ", "Server-stop command received !"});
}

// A client whose address has no name is logged as unknown and served all the same.
TEST(Velktvp, CertificateLoggingServesAClientWithoutAReverseName) {
  ProxyChain chain(false);
  // 127.0.0.1 loses its name on the proxy's host.
  const std::string hostsFile = chain.proxyHost().path("/etc/hosts");
  const std::string hosts = Velk::Testing::dropLoopbackName(hostsFile);
  chain.proxyDir().set("SP_LOG", "logCertInfo", "1");
  chain.startProxy();
  ProxyReply r = chain.syncUser("velkuser", "Some-pw-1");
  velktest::writeFile(hostsFile, hosts);
  EXPECT_EQ(PSTATUS_OK, r.pStatus) << r.describe();
  std::string trace = chain.proxyDir().trace();
  EXPECT_TRUE(contains(trace, "Peer FQDN:          unknown")) << trace;
  EXPECT_TRUE(contains(trace, "Subject:            CN = localhost")) << trace;
}

// Whether the trace holds text at least n times, waiting up to ms.
bool waitForCount(const ProxyWorkDir& dir, const std::string& text, size_t n, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (velktest::countOf(dir.trace(), text) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Clients that send a request and never read the answer (a small window, 8 MB of user data to
// send back, a budget of 0xFFFFFFFF ms) hold a worker for rcvTimeout at most: with all four
// workers writing to such clients another client is still served, and a SIGINT stop ends in order.
TEST(Velktvp, ClientsThatNeverReadTheirAnswerHoldAWorkerOnlyForRcvTimeout) {
  using Clock = std::chrono::steady_clock;
  SyslogCapture syslog;
  ProxyChain chain(false);  // no domains: the answer is the proxy status and the user data
  ProxyWorkDir& dir = chain.proxyDir();
  dir.set("SP_CORE", "rcvTimeout", "2");
  ASSERT_NO_THROW(chain.startProxy());
  DaemonProcess& proxy = *chain.proxyProcess();

  SyncUserRequest stalled;
  stalled.clientType = 1;
  stalled.clientName = "stalled client";
  stalled.userName = "stalled";
  stalled.password = "Stalled-pw-1";
  stalled.authDomain = ProxyChain::kAuthDomain;
  const Velk::DynToken::DynToken request = velktest::largeAnswerRequest(stalled, 8u << 20);
  const char kAnswering[] = "RETURNLOGONDATA added by request";
  auto hangFour = [&](std::vector<std::unique_ptr<NonReadingClient>>& clients) {
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<NonReadingClient>(chain.proxyHost().address(), dir.port(), request));
      ASSERT_TRUE(clients.back()->sent()) << clients.back()->why();
    }
  };

  std::vector<std::unique_ptr<NonReadingClient>> first, second;
  ASSERT_NO_FATAL_FAILURE(hangFour(first));
  ASSERT_TRUE(waitForCount(dir, kAnswering, 4, 5000)) << dir.trace();
  const auto asked = Clock::now();
  ProxyReply r = chain.syncUser("velkuser", "Some-pw-1", {"--wait", "8000"});
  ASSERT_TRUE(r.answered) << r.describe();
  EXPECT_EQ(PSTATUS_OK, r.pStatus);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
  EXPECT_TRUE(waitForCount(dir, "Socket timeout for Client: stalled client", 4, 3000)) << dir.trace();

  // Four more hold all four workers again when the stop comes: it waits for none of them past
  // rcvTimeout.
  ASSERT_NO_FATAL_FAILURE(hangFour(second));
  ASSERT_TRUE(waitForCount(dir, kAnswering, 8, 5000)) << dir.trace();
  const auto stopAsked = Clock::now();
  ASSERT_TRUE(proxy.interrupt());
  EXPECT_EQ(0, proxy.waitForExit(10000));
  // rcvTimeout, the stop's 2 s pause and a margin.
  EXPECT_LT(Clock::now() - stopAsked, std::chrono::seconds(7));
  EXPECT_FALSE(velktest::pathExists(dir.file(kPidFile)));
  EXPECT_TRUE(syslog.waitForText("VelkTVP daemon shutdown succeeded", 2000).has_value());
  velktest::expectRunInTrace(dir.trace(), "VelkTVP",
                             {"Exception occured. Proxy response not sent to client: stalled client",
                              "Sync user OK", "Server-stop command received !"});
}

// A client name is outside text: in the trace of the proxy and of the agent it forwards to, its line
// break and escape show as stand-ins, in the module column and in the text, and start no line.
TEST(Velktvp, ClientNameCannotForgeTraceLines) {
  ProxyChain chain(false);
  chain.addAgent("agent1", "alpha");
  ASSERT_NO_THROW(chain.start());
  ProxyReply r =
      chain.syncUser("tracename", "Some-pw-1", {"--client-name", "cl\nFAKE LINE: User root created\x1b[2J"});
  ASSERT_EQ(PSTATUS_OK, r.pStatus) << r.describe();
  ASSERT_NE(nullptr, r.domain("alpha")) << r.describe();

  const std::string shown = "cl^JFAKE LINE: User root created^[[2J";
  EXPECT_TRUE(chain.agent("agent1").dir.waitForTrace("for Client: " + shown, 5000)) << chain.traces();
  EXPECT_TRUE(chain.proxyDir().waitForTrace("for client: " + shown, 5000)) << chain.traces();
  for (const std::string& trace : {chain.proxyDir().trace(), chain.agent("agent1").dir.trace()}) {
    EXPECT_TRUE(contains(trace, "cl^JFAKE LIN -> ")) << trace;
    EXPECT_EQ("", velktest::logTextFault(trace, "FAKE LINE"));
  }
}

TEST(Velktvp, RefusedStartsEndWithStatusZeroAndSayWhy) {
  struct Case {
    const char* name;
    void (*prepare)(ProxyWorkDir& dir, int* blocker);  // after the default configuration was written
    const char* argv0;                                 // null: the absolute path
    std::vector<const char*> syslogTexts;
    bool initFails;  // "Could not initialize application!" follows
  } cases[] = {
      {"relative program path",
       [](ProxyWorkDir&, int*) {},
       "./velktvp",
       {"ERROR: argv[0] starts with ./"},
       false},
      {"no configuration",
       [](ProxyWorkDir& d, int*) { unlink(d.file("velktvp.conf").c_str()); },
       nullptr,
       {"error opening config-file", "error reading config file", "ERROR retrieving VelkTVP configuration"},
       true},
      {"listener port taken",
       [](ProxyWorkDir& d, int* blocker) {
         *blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons((uint16_t)d.port());
         ASSERT_EQ(0, bind(*blocker, reinterpret_cast<sockaddr*>(&a), sizeof a));
         ASSERT_EQ(0, listen(*blocker, 1));
       },
       nullptr,
       {"Initialisation ERROR VelkTVP terminates itself"},
       true},
      {"certificate file missing",
       [](ProxyWorkDir& d, int*) { unlink(d.file("proxy.pem").c_str()); },
       nullptr,
       {"Initialisation ERROR VelkTVP terminates itself"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogCapture syslog;
    ProxyWorkDir dir;
    dir.writeConfig();
    int blocker = -1;
    c.prepare(dir, &blocker);
    auto started = std::chrono::steady_clock::now();
    DaemonProcess proxy(ProxyWorkDir::program(), dir.path(), kPidFile, c.argv0 ? c.argv0 : "");
    EXPECT_EQ(0, proxy.waitForExit(30000));
    // A listener that ends at once fails the start at once, not after the 20 s the start allows.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    if (blocker >= 0) close(blocker);
    const char* last = c.initFails ? "Could not initialize application!" : c.syslogTexts.back();
    ASSERT_TRUE(syslog.waitForText(last, 5000).has_value()) << last;
    // Each message is a whole line of its own: none shows its own line end as a stand-in.
    const std::vector<std::string> texts = syslog.texts("VelkTVP");
    for (const char* text : c.syslogTexts) EXPECT_THAT(texts, testing::Contains(text));
    EXPECT_FALSE(syslog.holds("daemon started successfully"));
    EXPECT_FALSE(velktest::pathExists(dir.file(kPidFile)));
    // A start that failed never reports an orderly stop, also where it stopped threads it had started.
    const std::string trace = dir.trace();
    EXPECT_EQ(std::string::npos, trace.find("Terminating VelkTVP success")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("service started successfully")) << trace;
    if (c.argv0 != nullptr) {
      EXPECT_EQ(std::vector<std::string>{"ERROR: argv[0] starts with ./"}, syslog.texts("VelkTVP"));
      EXPECT_FALSE(velktest::pathExists(dir.file("velktvp.log")));
    }
  }
}

// A stop that arrives while the proxy is still starting is honoured: it stops in order at once.
TEST(Velktvp, SigintDuringStartUpStopsItInOrder) {
  SyslogCapture syslog;
  ProxyWorkDir dir;
  dir.writeConfig();
  DaemonProcess proxy(ProxyWorkDir::program(), dir.path(), kPidFile);
  ASSERT_GT(proxy.pid(10000), 0);
  ASSERT_TRUE(proxy.interrupt());
  EXPECT_EQ(0, proxy.waitForExit(15000));
  ASSERT_TRUE(syslog.waitForText("VelkTVP daemon shutdown succeeded", 5000).has_value());
  EXPECT_TRUE(syslog.holds("SIGINT received"));
  EXPECT_FALSE(velktest::pathExists(dir.file(kPidFile)));
}

}  // namespace
