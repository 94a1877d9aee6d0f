// The SYNCUSER sender against a scripted TLS peer on loopback: what the request carries, how each
// kind of ending is told apart, and the test client program built on it.
#include "globals/net/SyncUserClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"
#include "tests/support/net/TestPki.h"

using Velk::cwstring;
using Velk::DynToken::DynElementID;
using Velk::DynToken::DynToken;

namespace {

// Builds a std::string from the first length() characters at c_str(), so that expectations can
// compare against plain literals.
std::string narrow(cwstring s) { return std::string(s.c_str(), s.length()); }

// One connection served by a script: it gets the accepted socket after the handshake.
using Script = std::function<void(Velk::Net::SSLSocketOpenSSL&)>;

// Serves exactly one TLS connection on a background task: it accepts a client, finishes the
// handshake, runs the script and closes. The destructor waits for that task, so variables the
// script captures by reference stay valid until it is done.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& identity, Script script) : server_(identity) {
    // This task reads server_ through this; server_ is constructed before the constructor body
    // runs, so it is ready here.
    done_ = std::async(std::launch::async, [this, script] {
      // If no client arrives, s is empty and the script never runs; the client's own result then
      // shows the failure.
      auto s = server_.acceptOne(10000);
      if (!s) return;
      // A failure here shows on the client's side, which is what the tests look at.
      try {
        // postAccept completes the handshake before the script reads anything; a failure throws
        // and ends in the catch below.
        s->postAccept(5000);
        script(*s);
      } catch (const Velk::Exception&) {
      }
      // Closing after the script is what lets "closed after reading" end with no answer at all.
      s->close();
    });
  }
  // Without this wait, a test could check received or password while the script is still writing
  // them.
  ~ScriptedPeer() { done_.wait(); }
  CUINT4 port() const { return server_.port(); }

 private:
  velktest::TlsServer server_;
  // Held only so the destructor can wait for the script to finish.
  std::future<void> done_;
};

// Each client uses the proxy's certificate and key and trusts the test CA; peer tells the client
// which kind of peer to expect, Agent by default.
SyncUserClient::Settings settingsFor(CUINT4 port, SyncUserClient::Peer peer = SyncUserClient::Peer::Agent) {
  SyncUserClient::Settings s;
  s.port = port;
  s.certFile = velktest::pkiFile("proxy.pem");
  s.keyFile = velktest::pkiFile("proxy.key");
  s.caFile = velktest::pkiFile("ca.pem");
  s.peer = peer;
  return s;
}

// An agent's answer: message 1 holding a message-4 status.
DynToken agentAnswer(CUINT4 aStatus, const char* agentName) {
  DomainStatusTokenIDs d;
  DynToken status(TOKEN_DOMAIN_STATUS);
  status.setWString(d.domain, cwstring());
  status.setWString(d.agentName, cwstring(agentName));
  status.setUINT4(d.AStatus, aStatus);
  SyncUserTokenIDs s;
  // Only domainStatus is set, which is why the client reports hasDomainStatus true and
  // hasProxyStatus false.
  DynToken answer(TOKEN_SYNCUSER);
  answer.setDynToken(s.domainStatus, status);
  return answer;
}

// velk_syncuser with the proxy's certificate towards 127.0.0.1:port, then the options.
std::vector<std::string> syncUserArgs(CUINT4 port, const std::vector<std::string>& options) {
  // Connection options come first, so each caller appends only its own options.
  std::vector<std::string> a = {
      VELK_BINARY_DIR "/velk_syncuser", "--port", std::to_string(port),           "--cert",
      velktest::pkiFile("proxy.pem"),   "--key",  velktest::pkiFile("proxy.key"), "--ca",
      velktest::pkiFile("ca.pem")};
  a.insert(a.end(), options.begin(), options.end());
  return a;
}

// A proxy's status (message 3) with PStatus 0.
DynToken proxyStatus(const char* host, CUINT4 authStatus) {
  ProxyStatusTokenIDs ids;
  DynToken status(TOKEN_PROXY_STATUS);
  status.setWString(ids.proxyHost, cwstring(host));
  status.setUINT4(ids.PStatus, 0);
  status.setUINT4(ids.AuthStatus, authStatus);
  return status;
}

TEST(SyncUserClient, RequestCarriesTheUserDataAndTheAnswerIsRead) {
  // Every field gets a distinct value so that it can be found again in what the peer received.
  SyncUserRequest r;
  r.clientType = 5;
  r.timeBudgetMs = 7000;
  r.requestFlags = 0x201;
  r.clientName = "demo client";
  r.userName = "Alice";
  r.password = "p\xE4ss word;$x";
  r.firstName = "Alice";
  r.surname = "Liddell";
  r.groups = {"staff", "video"};

  // Token id 0 makes the TOKEN_SYNCUSER check below fail if the script never stored a request.
  DynToken received(0);
  ScriptedPeer peer("agent", [&](Velk::Net::SSLSocketOpenSSL& s) {
    SyncUserTokenIDs ids;
    ids.recv(&s, 5000);
    // After recv, ids holds the request the client sent, so it is copied out for checks after the
    // exchange.
    received = ids;
    agentAnswer(0x1000A, "agent1").send(&s, 5000);
  });
  SyncUserAnswer answer;
  std::string why;
  // exchange fills why on failure; streaming why into the assertion prints the reason whenever the
  // result is not None.
  ASSERT_EQ(SyncUserClient::Failure::None,
            SyncUserClient(settingsFor(peer.port())).exchange(buildSyncUserRequest(r), 5000, &answer, &why))
      << why;
  EXPECT_TRUE(answer.hasDomainStatus);
  EXPECT_FALSE(answer.hasProxyStatus);
  EXPECT_EQ(0x1000Au, answer.domainStatus.aStatus);
  EXPECT_EQ("agent1", answer.domainStatus.agentName);

  SyncUserTokenIDs s;
  UserTokenIDs u;
  ASSERT_EQ(TOKEN_SYNCUSER, received.getTokenID());
  EXPECT_EQ(5u, received.getUINT4(s.clientType, 1));
  EXPECT_EQ(7000u, received.getUINT4(s.timeBudget, 1));
  // r sets neither of these, so the client adds them to every request.
  EXPECT_TRUE(received.hasType(s.clientVersion));
  EXPECT_TRUE(received.hasType(s.buildDate));
  DynToken user = received.getDynToken(s.userData);
  ASSERT_EQ(TOKEN_USER, user.getTokenID());
  EXPECT_EQ(0x201u, user.getUINT4(u.requestFlags, 1));
  EXPECT_EQ("demo client", narrow(user.getWString(u.clientName, 1)));
  EXPECT_EQ("Alice", narrow(user.getWString(u.userName, 1)));
  // Compared with r.password itself, so the non-ASCII byte, the blank and the punctuation must all
  // come through unchanged.
  EXPECT_EQ(r.password, narrow(user.getWString(u.password, 1)));
  EXPECT_EQ("Liddell", narrow(user.getWString(u.surname, 1)));
  std::vector<cwstring> groups = user.getWStringVector(u.groups, 1);
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ("video", narrow(groups[1]));
  // Texts that were not given are left out, as a client leaves them out.
  EXPECT_FALSE(user.exists(u.profilePath.id));
  EXPECT_FALSE(user.exists(u.homeDirDrive.id));
}

// Each script ends the connection in a different way; the test checks the Failure kind and also a
// phrase from why.
TEST(SyncUserClient, EndingsWithoutAnAnswerAreToldApart) {
  struct Case {
    const char* what;
    const char* peerIdentity;
    Script script;
    SyncUserClient::Failure expected;
    const char* inWhy;
  };
  // Reads the whole request and returns, so the peer closes without answering.
  auto readRequest = [](Velk::Net::SSLSocketOpenSSL& s) {
    SyncUserTokenIDs ids;
    ids.recv(&s, 5000);
  };
  const Case cases[] = {
      {"closed after reading", "agent", readRequest, SyncUserClient::Failure::NoAnswer, "no answer from"},
      {"bytes that are no token", "agent",
       [&](Velk::Net::SSLSocketOpenSSL& s) {
         readRequest(s);
         Velk::ByteBuffer junk;
         // Forty raw bytes that are not framed as a token give the client input it cannot parse.
         for (int i = 0; i < 40; i++) junk.append((const unsigned char*)"\x11", 1);
         s.writeBytes(junk, 40, 5000);
       },
       SyncUserClient::Failure::BadAnswer, "unreadable answer"},
      {"a token without any status", "agent",
       [&](Velk::Net::SSLSocketOpenSSL& s) {
         readRequest(s);
         DynToken empty(TOKEN_SYNCUSER);
         SyncUserTokenIDs ids;
         // timeBudget is set only so the token is not empty; it holds neither proxyStatus nor
         // domainStatus.
         empty.setUINT4(ids.timeBudget, 1);
         empty.send(&s, 5000);
       },
       SyncUserClient::Failure::BadAnswer, "neither a domain status nor a proxy status"},
      // A peer whose certificate lacks the agent's purpose is not sent the password.
      {"peer without the agent purpose", "proxy", [](Velk::Net::SSLSocketOpenSSL&) {},
       SyncUserClient::Failure::Connect, "1.3.6.1.4.1.47951.1.3.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The peer is destroyed at the end of each iteration, after its script has finished, before
    // the next case starts.
    ScriptedPeer peer(c.peerIdentity, c.script);
    SyncUserRequest r;
    r.userName = "bob";
    SyncUserAnswer answer;
    std::string why;
    EXPECT_EQ(
        c.expected,
        SyncUserClient(settingsFor(peer.port())).exchange(buildSyncUserRequest(r), 3000, &answer, &why));
    // why is matched on a phrase, not on its full text.
    EXPECT_NE(std::string::npos, why.find(c.inWhy)) << why;
  }

  SyncUserAnswer answer;
  std::string why;
  // With no ScriptedPeer at all, the exchange towards closedPort() must end as Connect.
  EXPECT_EQ(SyncUserClient::Failure::Connect,
            SyncUserClient(settingsFor(velktest::closedPort()))
                .exchange(buildSyncUserRequest(SyncUserRequest()), 3000, &answer, &why));
}

TEST(SyncUserClient, ProxyAnswerWithDomainList) {
  // A proxy's answer nests its own status and a list of domain statuses; the two entries carry
  // different flags, so each entry must be read separately.
  ScriptedPeer peer("proxy", [](Velk::Net::SSLSocketOpenSSL& s) {
    SyncUserTokenIDs ids;
    ids.recv(&s, 5000);
    // AuthStatus uses all 32 bits, which checks that the value comes back whole and unsigned.
    DynToken status = proxyStatus("proxy1", 0xFFFFFFFF);
    DomainStatusTokenIDs d;
    std::vector<DynToken> list;
    for (auto [domain, flags] :
         {std::pair<const char*, CUINT4>{"EAST", 0x10000}, {"WEST", RESULT_NO_AGENT}}) {
      DynToken one(TOKEN_DOMAIN_STATUS);
      one.setWString(d.domain, cwstring(domain));
      one.setWString(d.agentName, cwstring());
      one.setUINT4(d.AStatus, flags);
      list.push_back(one);
    }
    DynToken answer(TOKEN_SYNCUSER);
    answer.setDynToken(ids.proxyStatus, status);
    answer.setDynTokenVector(ids.domainStatusList, list);
    answer.send(&s, 5000);
  });
  SyncUserRequest r;
  r.clientType = 1;
  r.userName = "carol";
  SyncUserAnswer answer;
  std::string why;
  ASSERT_EQ(SyncUserClient::Failure::None,
            SyncUserClient(settingsFor(peer.port(), SyncUserClient::Peer::Proxy))
                .exchange(buildSyncUserRequest(r), 5000, &answer, &why))
      << why;
  ASSERT_TRUE(answer.hasProxyStatus);
  EXPECT_EQ("proxy1", answer.proxyHost);
  EXPECT_EQ(0u, answer.pStatus);
  EXPECT_EQ(0xFFFFFFFFu, answer.authStatus);
  ASSERT_EQ(2u, answer.domainStatusList.size());
  EXPECT_EQ("WEST", answer.domainStatusList[1].domain);
  EXPECT_EQ(RESULT_NO_AGENT, answer.domainStatusList[1].aStatus);
}

// A proxy's answer to a client: proxy status, the domain list and, on RETURNLOGONDATA, the user
// data, printed by the program line by line; a password would never be shown.
TEST(SyncUserClient, ProxyAnswerWithUserDataIsPrintedWithoutThePassword) {
  ScriptedPeer peer("proxy", [](Velk::Net::SSLSocketOpenSSL& s) {
    SyncUserTokenIDs ids;
    ids.recv(&s, 5000);
    DynToken status = proxyStatus("proxy", 0xFFFFFFFF);
    DomainStatusTokenIDs d;
    DynToken one(TOKEN_DOMAIN_STATUS);
    one.setWString(d.domain, cwstring("alpha"));
    one.setWString(d.agentName, cwstring("agent2"));
    one.setUINT4(d.AStatus, 0x1000A);
    // The request's user data comes back, here with a password the program must not show.
    UserTokenIDs u;
    // The user data is copied from the request, so every field comes back exactly as the program
    // sent it; only the password is replaced.
    DynToken user = ids.getDynToken(ids.userData);
    user.setWString(u.password, cwstring("not-for-eyes"));
    DynToken answer(TOKEN_SYNCUSER);
    answer.setDynToken(ids.proxyStatus, status);
    answer.setDynTokenVector(ids.domainStatusList, {one});
    answer.setDynToken(ids.userData, user);
    answer.send(&s, 5000);
  });
  std::vector<std::string> argv =
      syncUserArgs(peer.port(), {"--peer", "proxy", "--user", "erin", "--client-type", "1", "--client-name",
                                 "desk 7", "--auth-domain", "CORP", "--group", "staff", "--group", "dev",
                                 "--first-name", "Erin", "--return-logon-data"});
  // The password is given on standard input, never in argv. The printed count is 12, the length of
  // "not-for-eyes" that the peer put back, not the 9 characters of Erin-pw-1.
  velktest::ProgramRun run = velktest::runProgram(argv, "Erin-pw-1\n", 20000);
  EXPECT_EQ(0, run.status) << run.err;
  // Every user field is printed in a fixed order, empty ones with a blank value; the domain line
  // adds the names of its set flags after the hex value.
  EXPECT_EQ(
      "PStatus: 0x00000000 success\n"
      "AuthStatus: 0xFFFFFFFF\n"
      "proxyHost: proxy\n"
      "domainStatus: domain=alpha agentName=agent2 AStatus=0x0001000A RESULT_PASSWORD_CHANGED RESULT_CREATED "
      "RESULT_OK\n"
      "userData requestFlags: 0x00000101\n"
      "userData clientName: desk 7\n"
      "userData userName: erin\n"
      "userData authDomain: CORP\n"
      "userData firstName: Erin\n"
      "userData surname: \n"
      "userData homeDirPath: \n"
      "userData profilePath: \n"
      "userData orgUnit: \n"
      "userData homeDirDrive: \n"
      "userData agentHomeDirPath: \n"
      "userData password: (12 characters, not shown)\n"
      "userData groups: staff,dev\n",
      run.out);
}

// The replicator's messages: 300 asks for the attribute names, answered by 301; 302 carries one
// directory user's attribute values and is answered like a SYNCUSER request.
TEST(SyncUserClient, ReplicatorRequests) {
  // Both replicator runs talk to a proxy with a 6000 ms budget, and each request must carry that
  // budget as timeBudget.
  auto argsFor = [](CUINT4 port, std::vector<std::string> options) {
    options.insert(options.begin(), {"--peer", "proxy", "--budget", "6000"});
    return syncUserArgs(port, options);
  };
  {
    DynToken received(0);
    ScriptedPeer peer("proxy", [&](Velk::Net::SSLSocketOpenSSL& s) {
      // Reading into a plain DynToken accepts any token id, so the same script serves both message
      // 300 and message 302.
      received.recv(&s, 5000);
      DynToken answer(TOKEN_LDR_ATTRIBUTES_RESPONSE);
      LdrAttributesResponseIDs ids;
      answer.setWStringVector(ids.attributeNames, {cwstring("objectClass"), cwstring("uid")});
      answer.setUINT4(ids.groupTypes, 3);
      answer.send(&s, 5000);
    });
    // The version is given in hex and must arrive as 0x20.
    std::vector<std::string> argv = argsFor(peer.port(), {"--message", "300", "--ldr-version", "0x20"});
    velktest::ProgramRun run = velktest::runProgram(argv, "", 20000);
    EXPECT_EQ(0, run.status) << run.err;
    // The answer's attribute names are printed one per line, followed by groupTypes.
    EXPECT_EQ("attributeName: objectClass\nattributeName: uid\ngroupTypes: 3\n", run.out);
    ASSERT_EQ(300u, received.getTokenID());
    LdrAttributesRequestIDs ids;
    EXPECT_EQ(0x20u, received.getUINT4(ids.ldrVersion, 1));
    EXPECT_EQ(6000u, received.getUINT4(ids.timeBudget, 1));
  }
  {
    DynToken received(0);
    ScriptedPeer peer("proxy", [&](Velk::Net::SSLSocketOpenSSL& s) {
      received.recv(&s, 5000);
      DynToken status = proxyStatus("proxy", 0);
      DynToken answer(TOKEN_SYNCUSER);
      answer.setDynToken(SyncUserTokenIDs().proxyStatus, status);
      answer.send(&s, 5000);
    });
    std::vector<std::string> argv = argsFor(
        peer.port(), {"--message", "302", "--attribute", "uid=frank", "--attribute", "cn=Frank = Me"});
    velktest::ProgramRun run = velktest::runProgram(argv, "", 20000);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("PStatus: 0x00000000 success\nAuthStatus: 0x00000000\nproxyHost: proxy\n", run.out);
    ASSERT_EQ(302u, received.getTokenID());
    LdrSyncRequestIDs ids;
    EXPECT_EQ(6000u, received.getUINT4(ids.timeBudget, 1));
    std::vector<cwstring> values = received.getWStringVector(ids.attributeValues, 1);
    ASSERT_EQ(2u, values.size());
    EXPECT_EQ("cn=Frank = Me", narrow(values[1]));
  }
  // Messages 300 and 302 carry no user data.
  std::vector<std::string> argv = argsFor(1, {"--message", "302", "--user", "x"});
  // Exit status 2 is a usage error: --user is refused for message 302.
  EXPECT_EQ(2, velktest::runProgram(argv, "", 20000).status);
}

TEST(SyncUserClient, FlagNames) {
  // Known bits come out as names joined by blanks, and any leftover bits as one hex number:
  // 0x80010040 gives RESULT_OK for 0x10000 and 0x80000040 for the rest. A value of 0 gives an
  // empty text.
  const std::pair<CUINT4, const char*> cases[] = {
      {0, ""},
      {0x1000A, "RESULT_PASSWORD_CHANGED RESULT_CREATED RESULT_OK"},
      {0x10001, "RESULT_ENABLED RESULT_OK"},
      {0x2002C, "RESULT_DELETED RESULT_CREATED RESULT_GROUPS_REMOVED RESULT_ERROR"},
      {0x100000, "RESULT_NO_REPLY"},
      {0x80010040, "RESULT_OK 0x80000040"},
  };
  for (auto [flags, names] : cases) EXPECT_EQ(names, resultFlagNames(flags)) << std::hex << flags;
  EXPECT_EQ("E_AUTHENTICATION", proxyStatusName(0x13));
  // A status with no name falls back to eight hex digits.
  EXPECT_EQ("0x00000099", proxyStatusName(0x99));
}

// The program itself: the password arrives exactly as given on standard input or in a file and is
// never taken from the command line; the answer and the endings come out as the exit status says.
class SyncUserProgram : public ::testing::Test {
 protected:
  // Every run names user Dave with a 4000 ms budget before the test's own options.
  std::vector<std::string> args(CUINT4 port, std::vector<std::string> more) {
    std::vector<std::string> a = {"--user", "Dave", "--budget", "4000"};
    a.insert(a.end(), more.begin(), more.end());
    return syncUserArgs(port, a);
  }
};

// Only the first line is used, with a CR before the LF dropped. --password-file takes precedence
// over standard input, and --no-password sends an empty password.
TEST_F(SyncUserProgram, PasswordFromStandardInputOrFile) {
  velktest::TempDir dir;
  velktest::writeFile(dir.file("pw"), "from file\r\nsecond line\n");
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "s3cret with blanks\nnext line", "s3cret with blanks"},
      {{}, "crlf\r\n", "crlf"},
      {{}, "", ""},
      {{"--password-file", dir.file("pw")}, "not this", "from file"},
      {{"--no-password"}, "not this either\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // "(none)" remains only if no request arrived, so an empty expected password still tells an
    // empty value apart from no request.
    std::string password = "(none)";
    ScriptedPeer peer("agent", [&](Velk::Net::SSLSocketOpenSSL& s) {
      SyncUserTokenIDs ids;
      ids.recv(&s, 5000);
      UserTokenIDs u;
      password = narrow(ids.getDynToken(ids.userData).getWString(u.password, 1));
      agentAnswer(RESULT_OK, "agent1").send(&s, 5000);
    });
    velktest::ProgramRun run = velktest::runProgram(args(peer.port(), c.options), c.input, 20000);
    EXPECT_EQ(0, run.status) << run.err;
    // An agent's answer prints AStatus with its flag names, then agentName and domain; RESULT_OK
    // alone is 0x00010000.
    EXPECT_EQ("AStatus: 0x00010000 RESULT_OK\nagentName: agent1\ndomain: \n", run.out);
    EXPECT_EQ(c.expected, password);
  }
}

// Exit statuses: 1 for an answer flagged as an error, 3 for no answer, 4 for a failed connection
// and 2 for usage errors.
TEST_F(SyncUserProgram, ExitStatusTellsTheEnding) {
  {
    ScriptedPeer peer("agent", [](Velk::Net::SSLSocketOpenSSL& s) {
      SyncUserTokenIDs ids;
      ids.recv(&s, 5000);
      agentAnswer(RESULT_CREATED | RESULT_ERROR, "agent1").send(&s, 5000);
    });
    // An answer did arrive and is printed, yet its RESULT_ERROR flag makes the status 1.
    velktest::ProgramRun run = velktest::runProgram(args(peer.port(), {"--flags", "0x1"}), "pw\n", 20000);
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("AStatus: 0x00020008 RESULT_CREATED RESULT_ERROR\n"));
  }
  {
    ScriptedPeer peer("agent", [](Velk::Net::SSLSocketOpenSSL& s) {
      SyncUserTokenIDs ids;
      ids.recv(&s, 5000);
    });
    velktest::ProgramRun run = velktest::runProgram(args(peer.port(), {"--client-type", "1"}), "pw\n", 20000);
    // With no answer, nothing is printed on standard output.
    EXPECT_EQ(3, run.status) << run.err;
    EXPECT_EQ("", run.out);
  }
  velktest::ProgramRun run = velktest::runProgram(args(velktest::closedPort(), {}), "pw\n", 20000);
  EXPECT_EQ(4, run.status) << run.err;

  // Usage errors stop before any connection: a password as an argument, a bad number.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"s3cret"}, {"--budget", "12x"}, {"--peer", "x"}}) {
    // Towards a closed port, a usage error must stop before connecting, so run.err never mentions
    // connecting.
    run = velktest::runProgram(args(velktest::closedPort(), bad), "", 20000);
    // bad[0] names the case; a bare argument such as a password is refused, not sent.
    EXPECT_EQ(2, run.status) << bad[0];
    EXPECT_EQ(std::string::npos, run.err.find("connecting")) << run.err;
  }
}

}  // namespace
