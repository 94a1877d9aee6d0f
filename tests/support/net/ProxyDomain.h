// The set-up a proxy worker hands its domain threads, for the tests and the benchmark of the domain
// forwarding: the worker's configuration copy (the test PKI's proxy certificate, short time-outs),
// the shared domain table with one domain "DOM1", the user cache and a trace log in a fresh
// directory. Agents are added by the test; forward() serves one request as a worker would.
// Header-only: only programs that link the proxy library include it.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "Velk/Time/Clock.h"
#include "globals/GlobalClock.h"
#include "globals/net/SyncUserClient.h"
#include "proxy/ProxyProcessDomainReq.h"
#include "proxy/SyncUsersCache.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/TextField.h"
#include "tests/support/TraceLog.h"
#include "tests/support/net/TestPki.h"

namespace velktest {

class ProxyDomain {
 public:
  struct Result {
    int32_t status;
    CUINT4 agent;  // the position the thread reports
    int64_t elapsedMs;
  };

  ProxyDomain() : config_(std::make_unique<ProxyConfigData>()), table_(std::make_unique<DomainTable>()) {
    GlobalClock::init();
    GlobalClock::refresh();
    GlobalClock::resetStart();
    log_ = makeTraceLog(dir_.file("velktvp.log"));
    CoreConfig& core = config_->core.core;
    setText(core.tlsCertFile, pkiFile("proxy.pem"));
    setText(core.tlsKeyFile, pkiFile("proxy.key"));
    setText(core.tlsCaFile, pkiFile("ca.pem"));
    core.ConnectTimeout = 1;
    config_->core.SaProcessTimeout = 60;
    config_->core.UsrHoldTimeout = 60;
    table_->count = 1;
    setText(table_->domain[0].domainName, "DOM1");
    config_->domains = table_.get();
    cache_.init(config_->core.UsrHoldTimeout);
  }

  void addAgent(const std::string& name, CUINT4 port, CUINT4 priority,
                const std::string& address = "127.0.0.1") {
    DomainConfig& d = domain();
    AgentEntry& a = d.agents[d.agentCount++];
    setText(a.name, name);
    setText(a.address, address);
    a.port = (int32_t)port;
    a.priority = priority;
  }
  // Back to the state after start-up: no agent chosen yet, no marks.
  void resetChoice() {
    domain().lastprocessed = 0;
    for (AgentEntry& a : domain().agents) a.processTimeoutUntil = 0;
  }
  uint64_t markOf(int position) { return domain().agents[position - 1].processTimeoutUntil.load(); }

  DomainConfig& domain() { return table_->domain[0]; }
  ProxyConfigData& config() { return *config_; }
  SyncUsersCache& cache() { return cache_; }
  SyncLog* log() { return log_.get(); }
  std::string trace() const { return readFile(dir_.file("velktvp.log")); }
  // How often the trace log holds the text.
  int traced(const std::string& text) const {
    const std::string all = trace();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }

  static Velk::DynToken::DynToken requestFor(const std::string& user, CUINT4 budgetMs) {
    SyncUserRequest r;
    r.clientType = 4;
    r.timeBudgetMs = budgetMs;
    r.clientName = "client1";
    r.userName = user;
    r.password = "secret";
    r.authDomain = "AUTH";
    r.groups = {"staff"};
    return buildSyncUserRequest(r);
  }

  // One request for the user, as a worker serves it: the user goes into the cache, one domain
  // thread runs, and the worker waits up to the budget plus 5 s.
  Result forward(const std::string& user, CUINT4 budgetMs = 3000) {
    return forward(requestFor(user, budgetMs), user, budgetMs);
  }
  Result forward(const Velk::DynToken::DynToken& request, const std::string& user, CUINT4 budgetMs) {
    cache_.insert(user.c_str());
    const int64_t start = Velk::Time::monotonicMs();
    auto context = std::make_shared<DomainRequestContext>(request, Velk::cwstring(user.c_str()),
                                                          Velk::cwstring("client1"),
                                                          DomainRequestContext::deadlineIn(budgetMs));
    {
      ProxyProcessDomainReq thread(log_.get(), *config_, &cache_, 0, CAT_LOGIC1, context);
      thread.run();
      context->waitFinished(context->deadlineMs() + 5000);
    }
    return {context->status(0), context->agentPosition(0), Velk::Time::monotonicMs() - start};
  }

 private:
  TempDir dir_;
  std::unique_ptr<SyncLog> log_;
  std::unique_ptr<ProxyConfigData> config_;
  std::unique_ptr<DomainTable> table_;
  SyncUsersCache cache_;
};

}  // namespace velktest
