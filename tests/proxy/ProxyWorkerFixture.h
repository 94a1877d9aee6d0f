// One client worker of the proxy on a configuration read from a "velktvp.conf" of the test's own,
// with its trace log and user cache (the threaded tests add agents in the test process, FakeAgent); the
// client side speaks raw tokens so that every element of the answer can be checked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "Velk/Log/LogToSyncLog.h"
#include "globals/SyncLog.h"
#include "globals/net/SyncUserClient.h"
#include "proxy/ProxyAgentComm.h"
#include "proxy/SyncConfig.h"
#include "proxy/SyncUsersCache.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/net/FakeAgent.h"
#include "tests/support/net/TestPki.h"

namespace proxytest {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A SYNCUSER request of a Logon Client that the fixture's settings accept.
inline SyncUserRequest logonRequest(const std::string& user = "alice") {
  SyncUserRequest r;
  r.clientType = 1;
  r.clientName = "test-client";
  r.userName = user;
  r.password = "Secret-1";
  r.authDomain = "testdom";
  r.requestFlags = 1;
  return r;
}

// The request with a newPassword element in its user data.
inline Velk::DynToken::DynToken withNewPassword(const SyncUserRequest& request, const char* newPassword) {
  Velk::DynToken::DynToken token = buildSyncUserRequest(request);
  SyncUserTokenIDs s;
  UserTokenIDs u;
  Velk::DynToken::DynToken user = token.getDynToken(s.userData);
  user.setWString(u.newPassword, Velk::cwstring(newPassword));
  token.setDynToken(s.userData, user);
  return token;
}

// What a client got back: nothing, or the answer token.
struct Reply {
  bool answered = false;
  Velk::DynToken::DynToken token{0};
  std::string why;

  // The proxy status elements (message 3) and the domain statuses of the answer.
  CUINT4 pStatus() const { return status().getUINT4(ProxyStatusTokenIDs().PStatus, 1); }
  CUINT4 authStatus() const { return status().getUINT4(ProxyStatusTokenIDs().AuthStatus, 1); }
  bool hasDomainList() const { return token.hasType(SyncUserTokenIDs().domainStatusList); }
  std::vector<SyncDomainStatus> domains() const { return readSyncUserAnswer(token).domainStatusList; }
  bool hasUserData() const { return token.hasType(SyncUserTokenIDs().userData); }
  Velk::DynToken::DynToken userData() const { return token.getDynToken(SyncUserTokenIDs().userData); }

 private:
  Velk::DynToken::DynToken status() const { return token.getDynToken(SyncUserTokenIDs().proxyStatus); }
};

// One exchange as a client with identity.pem of the test PKI: connect, send, read what comes.
inline Reply clientExchange(CUINT4 port, const Velk::DynToken::DynToken& request, const std::string& identity,
                            CUINT4 waitMs = 10000) {
  Reply reply;
  auto socket = velktest::tlsSocket(identity);
  try {
    Velk::cwstring host("127.0.0.1");
    socket->connect(host, port, 5000);
    request.send(socket.get(), waitMs);
    reply.token.recv(socket.get(), waitMs);
    reply.answered = true;
  } catch (const Velk::Exception& e) {
    reply.why = describeException(e);
  }
  socket->close();
  return reply;
}

// The request the agent read last, as a token.
inline Velk::DynToken::DynToken lastRequest(const velktest::FakeAgent& agent) {
  Velk::DynToken::DynToken token(0);
  token.deserialize(agent.lastRequest());
  return token;
}

class ProxyWorkerTest : public ::testing::Test {
 protected:
  ~ProxyWorkerTest() override { worker_.reset(); }

  // The configuration text: the fixture's [SP_CORE] and [SP_LOG], then extra (more [SP_CORE]
  // keys override the ones before them; [SP_DOMAIN] sections follow).
  std::string configText(const std::string& core, const std::string& domains) const {
    return "[SP_CORE]\nrcvTimeout=5\nConnectTimeout=2\ntrustOptionsClient=2\ntrustOptionsServer=2\n"
           "UsrHoldTimeout=60\nSaProcessTimeout=30\nAuthDomain=TESTDOM\nAuthDomainType=0\n"
           "tlsCertFile=" +
           velktest::pkiFile("proxy.pem") + "\ntlsKeyFile=" + velktest::pkiFile("proxy.key") +
           "\ntlsCaFile=" + velktest::pkiFile("ca.pem") + "\n" + core +
           "[SP_LOG]\nlogFileName=" + dir_.file("trace.log") +
           "\nlogLevel=16\nlogToFile=1\nmaxLogFileSize=100000000\n" + domains;
  }

  // A domain section with one or two agents on 127.0.0.1.
  static std::string domain(const std::string& name, const std::string& allow, const std::string& deny,
                            std::vector<CUINT4> ports) {
    std::string text =
        "[SP_DOMAIN]\ndomainName=" + name + "\nSyncPolicyAllow=" + allow + "\nSyncPolicyDeny=" + deny + "\n";
    for (size_t i = 0; i < ports.size(); ++i) {
      std::string n = "Server" + std::to_string(i + 1);
      text += n + ".Name=127.0.0.1\n" + n + ".Port=" + std::to_string(ports[i]) + "\n" + n + ".Priority=1\n";
    }
    return text;
  }

  // Reads the settings and builds the trace log, the cache and the worker (the cache master).
  void start(const std::string& core = "", const std::string& domains = "") {
    velktest::writeFile(dir_.file("velktvp.conf"), configText(core, domains));
    config_ = std::make_unique<Proxy::SyncConfig>();
    ASSERT_EQ(0, config_->readConfigFile((dir_.path() + "/").c_str(), 0));
    config_->copyTo(&data_);
    log_ = std::make_unique<SyncLog>(data_.log);
    log_->configure(255, 0x3F, 0, 0);
    log_->setSyncWrite(1);
    log_dispatcher_ = std::make_unique<Velk::Log::SyncLogDispatcher>(log_.get(), CAT_LOGIC1);
    cache_.init(60);
    config_->firstWorker = 1;
    worker_ = std::make_unique<ProxyAgentComm>(nullptr, log_.get(), config_.get(), data_.domains, &cache_,
                                               CAT_LOGIC1);
    config_->firstWorker = 0;
  }

  // One connection from a client, served by the worker on the test's thread.
  Reply exchange(const Velk::DynToken::DynToken& request, const std::string& identity = "client") {
    velktest::TlsServer server("proxy");
    Reply reply;
    std::thread client([&] { reply = clientExchange(server.port(), request, identity); });
    auto socket = server.acceptOne(5000);
    EXPECT_NE(nullptr, socket) << "no connection came";
    if (socket) worker_->ServeConnection(socket.release(), log_dispatcher_->dispatcher);
    client.join();
    return reply;
  }
  Reply exchange(const SyncUserRequest& request, const std::string& identity = "client") {
    return exchange(buildSyncUserRequest(request), identity);
  }

  std::string trace() const { return velktest::readFile(dir_.file("trace.log")); }

  velktest::TempDir dir_;
  std::unique_ptr<Proxy::SyncConfig> config_;
  ProxyConfigData data_{};
  std::unique_ptr<SyncLog> log_;
  std::unique_ptr<Velk::Log::SyncLogDispatcher> log_dispatcher_;
  SyncUsersCache cache_;
  std::unique_ptr<ProxyAgentComm> worker_;
};

}  // namespace proxytest
