#include "proxy/ProxyProcessDomainReq.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogToSyncLog.h"
#include "Velk/Net/SSLSocketOpenSSL.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "Velk/Time/Clock.h"
#include "Velk/Time/TTLTimer.h"
#include "globals/CoreConfig.h"
#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"
#include "proxy/SyncUsersCache.h"

using Velk::cwstring;
using Velk::DynToken::DynToken;
using Velk::Net::SSLSocket;
using Velk::Net::SSLSocketOpenSSL;

namespace {

const char* const NL = "\n";

// The result flags below RESULT_OK: what an agent changed.
constexpr CUINT4 CHANGE_FLAGS = 0xFFFF;

std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string narrow(const cwstring& text) {
  cwstring copy(text);
  return std::string(copy.c_str(), copy.length());
}

CUINT4 positionBit(CUINT4 position) { return 1u << (position - 1); }

DomainConfig* domainAt(const ProxyConfigData& config, int domainIndex) {
  if (config.domains == nullptr) VELK_THROW(0, "%s", "Domain thread without a domain table");
  if (domainIndex < 0 || domainIndex >= DomainTable::MAX_DOMAINS || domainIndex >= config.domains->count)
    VELK_THROW(0, "Domain index %d is outside the domain table (%d domains)", domainIndex,
               (int)config.domains->count);
  return &config.domains->domain[domainIndex];
}

}  // namespace

// ---- DomainRequestContext

DomainRequestContext::DomainRequestContext(const DynToken& request, const cwstring& userName,
                                           const cwstring& module, int64_t deadlineMs)
    : request_(request),
      userName_(narrow(userName)),
      module_(narrow(module)),
      deadlineMs_(deadlineMs),
      living_(0) {
  for (auto& s : status_) s.store(0, std::memory_order_relaxed);
  for (auto& a : agent_) a.store(0, std::memory_order_relaxed);
  finished_.fill(true);
}

int64_t DomainRequestContext::deadlineIn(CUINT4 ms) { return Velk::Time::monotonicMs() + ms; }

CUINT4 DomainRequestContext::remainingMs() const {
  const int64_t left = deadlineMs_ - Velk::Time::monotonicMs();
  if (left <= 0) return 0;
  return left > (int64_t)UINT32_MAX ? UINT32_MAX : (CUINT4)left;
}

int32_t DomainRequestContext::status(int domainIndex) const {
  return status_.at(domainIndex).load(std::memory_order_acquire);
}

void DomainRequestContext::setStatus(int domainIndex, int32_t status) {
  status_.at(domainIndex).store(status, std::memory_order_release);
}

CUINT4 DomainRequestContext::agentPosition(int domainIndex) const {
  return agent_.at(domainIndex).load(std::memory_order_acquire);
}

void DomainRequestContext::setAgentPosition(int domainIndex, CUINT4 position) {
  agent_.at(domainIndex).store(position, std::memory_order_release);
}

bool DomainRequestContext::finished(int domainIndex) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return finished_.at(domainIndex);
}

int DomainRequestContext::living() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return living_;
}

int DomainRequestContext::waitFinished(int64_t untilMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  while (living_ > 0) {
    const int64_t left = untilMs - Velk::Time::monotonicMs();
    if (left <= 0) break;
    changed_.wait_for(hold, std::chrono::milliseconds(left));
  }
  return living_;
}

void DomainRequestContext::enter(int domainIndex) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!finished_.at(domainIndex))
    VELK_THROW(0, "Domain %d already has a living thread for this request", domainIndex);
  finished_[domainIndex] = false;
  living_++;
}

void DomainRequestContext::leave(int domainIndex) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (finished_.at(domainIndex)) return;
    finished_[domainIndex] = true;
    living_--;
  }
  changed_.notify_all();
}

// ---- ProxyProcessDomainReq

ProxyProcessDomainReq::ProxyProcessDomainReq(SyncLog* log, const ProxyConfigData& config,
                                             SyncUsersCache* cache, int domainIndex, CUINT4 category,
                                             std::shared_ptr<DomainRequestContext> request)
    : log_(log),
      cache_(cache),
      request_(std::move(request)),
      core_(config.core),
      table_(config.domains),
      domain_(domainAt(config, domainIndex)),
      domainIndex_(domainIndex),
      category_(category | ((CUINT4)(domainIndex + 1) << 16)),
      markLengthMs_(config.core.SaProcessTimeout > 0 ? (uint64_t)config.core.SaProcessTimeout * 1000 : 0),
      domainName_(fieldText(domain_->domainName, sizeof domain_->domainName)),
      tried_(0),
      position_(0),
      settled_(false) {
  if (log_ == nullptr || cache_ == nullptr || request_ == nullptr)
    VELK_THROW(0, "Domain thread of domain %d without trace log, user cache or request", domainIndex);
  request_->enter(domainIndex_);
}

ProxyProcessDomainReq::~ProxyProcessDomainReq() {
  join();
  // A thread that never ran must not keep its domain living for the worker's wait.
  if (!settled_.load(std::memory_order_acquire)) request_->leave(domainIndex_);
}

void ProxyProcessDomainReq::runImpl() {
  Velk::Security::CryptoProviderOpenSSL::threadInit();
  serve();
  Velk::Security::CryptoProviderOpenSSL::threadCleanup();
}

void ProxyProcessDomainReq::serve() {
  Velk::Log::LogDispatcher dispatcher;
  Velk::Log::LogToSyncLog target(log_, category_);
  dispatcher.addLog(&target);
  try {
    choose(dispatcher);
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
  } catch (const std::exception& e) {
    // Storage ran out or the like: the domain keeps the status it has, as after any failure.
    log_->write(category_, request_->module(), 1, "Domain request ended by a failure (%s) (DOMAIN: %s)%s",
                e.what(), domainName_.c_str(), NL);
  }
  settled_.store(true, std::memory_order_release);
  request_->leave(domainIndex_);
  // The worker has the result: the answering agent's connection is closed off its path. This
  // object outlives the call (its owner waits for the thread, or holds it while it runs).
  if (answered_) closeSocket(*answered_, dispatcher);
  answered_.reset();
  dispatcher.removeLog(&target);
}

void ProxyProcessDomainReq::closeSocket(SSLSocketOpenSSL& socket, Velk::Log::LogDispatcher& dispatcher) {
  try {
    socket.close();
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
  }
}

void ProxyProcessDomainReq::choose(Velk::Log::LogDispatcher& dispatcher) {
  int entryIndex = -1;
  CUINT4 candidate = cachedAgent(&entryIndex);
  if (candidate != 0) {
    tried_ |= positionBit(candidate);
    position_ = candidate;
  }
  bool walkOn = false;  // the candidate in hand was not used: the next choice walks on
  bool failed = false;  // ... because its attempt failed, which earns it the mark
  for (;;) {
    if (failed && domain_->agentCount >= 2) mark(candidate);
    failed = false;
    if (walkOn || candidate == 0) {
      std::lock_guard<std::mutex> hold(table_->choiceMutex);
      candidate = nextAgent(walkOn);
    }
    if (candidate == 0) {
      request_->setStatus(domainIndex_, (int32_t)RESULT_NO_AGENT);
      return;
    }
    walkOn = true;
    if (skipMarked(candidate)) continue;
    if (request_->remainingMs() == 0) {
      // Whatever an agent would do now, the request's time is over: no attempt, and no mark
      // for an agent that was never asked.
      const AgentEntry& agent = domain_->agents[candidate - 1];
      log_->write(category_, request_->module(), 1,
                  "Time budget used up, SyncAgent not tried (%s DOMAIN: %s)%s",
                  fieldText(agent.name, sizeof agent.name).c_str(), domainName_.c_str(), NL);
      continue;
    }
    const Outcome outcome = attempt(candidate, entryIndex, dispatcher);
    if (outcome == Outcome::Final) return;
    failed = outcome == Outcome::WalkOn;
  }
}

bool ProxyProcessDomainReq::hasAddress(CUINT4 position) const {
  return domain_->agents[position - 1].address[0] != 0;
}

CUINT4 ProxyProcessDomainReq::nextAgent(bool walkOn) {
  const CUINT4 count = std::min<CUINT4>(domain_->agentCount, DomainConfig::MAX_AGENTS);
  // An agent whose name did not resolve at start-up (which logged it) can never be reached: it is
  // passed over as if this request had tried it.
  CUINT4 first = 0;
  for (CUINT4 p = 1; p <= count && first == 0; p++)
    if (hasAddress(p)) first = p;
  if (first == 0) return 0;
  CUINT4 chosen = 0;
  CUINT4 from = position_;
  if (!walkOn) {
    // Fresh requests rotate over the addressed agents that share the best priority among them
    // (the agents are sorted by priority, so the first addressed one has it): the next such agent
    // after lastprocessed, else the first.
    const CUINT4 last = domain_->lastprocessed.load(std::memory_order_relaxed);
    for (CUINT4 p = last + 1; p <= count && chosen == 0; p++) {
      if (!hasAddress(p)) continue;
      if (domain_->agents[p - 1].priority != domain_->agents[first - 1].priority) break;
      chosen = p;
    }
    if (chosen == 0) chosen = first;
    if (tried_ & positionBit(chosen)) {
      from = chosen;
      chosen = 0;
    }
  }
  if (chosen == 0) {
    // This request's own walk: the addressed positions after the one it had, wrapping to 1, each
    // once.
    for (CUINT4 step = 1; step <= count && chosen == 0; step++) {
      const CUINT4 p = (from + step - 1) % count + 1;
      if (!(tried_ & positionBit(p)) && hasAddress(p)) chosen = p;
    }
    if (chosen == 0) return 0;
  }
  tried_ |= positionBit(chosen);
  position_ = chosen;
  domain_->lastprocessed.store((uint8_t)chosen, std::memory_order_relaxed);
  return chosen;
}

CUINT4 ProxyProcessDomainReq::cachedAgent(int* entryIndex) {
  uint8_t agentIndex = 0;
  uint64_t holdUntil = 0;
  *entryIndex = -1;
  if (!cache_->find(request_->userName(), (uint8_t)domainIndex_, entryIndex, &agentIndex, &holdUntil))
    return 0;
  if (holdUntil == 0 || GlobalClock::msSinceStart64() >= holdUntil) return 0;
  if (agentIndex >= domain_->agentCount) return 0;
  if (!hasAddress((CUINT4)agentIndex + 1)) return 0;
  return (CUINT4)agentIndex + 1;
}

bool ProxyProcessDomainReq::skipMarked(CUINT4 position) {
  AgentEntry& agent = domain_->agents[position - 1];
  {
    std::lock_guard<std::mutex> hold(table_->choiceMutex);
    const uint64_t until = agent.processTimeoutUntil.load(std::memory_order_relaxed);
    if (until == 0) return false;
    if (GlobalClock::msSinceStart64() >= until) {
      agent.processTimeoutUntil.store(0, std::memory_order_relaxed);
      return false;
    }
  }
  log_->write(category_, request_->module(), 1,
              "Skipping SyncAgent bec. of PROCESS_TIMEOUT (%s DOMAIN: %s)%s",
              fieldText(agent.name, sizeof agent.name).c_str(), domainName_.c_str(), NL);
  return true;
}

void ProxyProcessDomainReq::mark(CUINT4 position) {
  AgentEntry& agent = domain_->agents[position - 1];
  std::lock_guard<std::mutex> hold(table_->choiceMutex);
  if (agent.processTimeoutUntil.load(std::memory_order_relaxed) == 0)
    agent.processTimeoutUntil.store(GlobalClock::msSinceStart64() + markLengthMs_, std::memory_order_relaxed);
}

ProxyProcessDomainReq::Outcome ProxyProcessDomainReq::attempt(CUINT4 position, int entryIndex,
                                                              Velk::Log::LogDispatcher& dispatcher) {
  const AgentEntry& agent = domain_->agents[position - 1];
  const std::string name = fieldText(agent.name, sizeof agent.name);
  const char* module = request_->module();
  log_->write(category_, module, 4, "Agent (%s:%u[%u]) communication starting (DOMAIN: %s)%s", name.c_str(),
              (unsigned)agent.port, (unsigned)agent.priority, domainName_.c_str(), NL);

  // Every wait below ends by the request's deadline.
  const Velk::Time::TTLTimer budget(request_->remainingMs());
  std::unique_ptr<SSLSocketOpenSSL> socket;
  auto close = [&] { closeSocket(*socket, dispatcher); };

  try {
    socket = std::make_unique<SSLSocketOpenSSL>(SSLSocket::MODE_DEFAULT);
    socket->setTlsMinVersion(fieldText(core_.core.tlsMinVersion, sizeof core_.core.tlsMinVersion).c_str());
    cwstring certFile(fieldText(core_.core.tlsCertFile, sizeof core_.core.tlsCertFile).c_str());
    cwstring keyFile(fieldText(core_.core.tlsKeyFile, sizeof core_.core.tlsKeyFile).c_str());
    cwstring caFile(fieldText(core_.core.tlsCaFile, sizeof core_.core.tlsCaFile).c_str());
    cwstring noCaPath;
    socket->setVerifyContext(certFile, keyFile, caFile, noCaPath);
    std::vector<cwstring> purposes{socket->oidServerAuth, socket->oidAgent};
    socket->setRequiredOIDs(purposes);
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    if (socket) close();
    return Outcome::WalkOn;
  }

  const uint32_t configuredMs = secondsToMs(core_.core.ConnectTimeout);
  bool budgetLimitsConnect = false;
  try {
    cwstring address(fieldText(agent.address, sizeof agent.address).c_str());
    // An empty host would make the connection to this very machine. nextAgent never chooses an
    // agent without address; should one get here all the same, it fails as a connection.
    if (address.isEmpty()) VELK_THROW(0, "Agent %s has no address: its name did not resolve", name.c_str());
    const uint32_t leftMs = budget.remaining();
    budgetLimitsConnect = leftMs < configuredMs;
    socket->connect(address, (CUINT4)agent.port, std::min(configuredMs, leftMs));
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    log_->write(category_, module, 1, "Connect problem (Error:%d) (%s DOMAIN: %s)%s", (int)e.code(),
                name.c_str(), domainName_.c_str(), NL);
    close();
    // The wait (TCP and TLS handshake alike) ended by the request's deadline before ConnectTimeout
    // was up: the agent may only have been slower than this request could wait.
    if (e.isTimeout() && budgetLimitsConnect && budget.isExpired()) return Outcome::OutOfTime;
    return Outcome::WalkOn;
  }

  try {
    // Only an agent may receive account changes: its purpose is required whatever the trust word
    // says; the host-name check follows the configuration.
    CUINT4 verifyFlags = SSLSocket::VERIFY_REQUIRED_OIDS;
    if (core_.core.trustOptionsServer & 0x100) verifyFlags |= SSLSocket::VERIFY_SUBJECT_NAME;
    socket->verifyPeerCertificate(verifyFlags);
    request_->request().send(socket.get(), budget);
    log_->write(category_, module, 2, "SYNCUSER TOKEN successfully sent to %s (DOMAIN: %s)%s", name.c_str(),
                domainName_.c_str(), NL);
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    if (e.systemError() == Velk::ERR_SOCKET_TIMEOUT) {
      if (e.code() == Velk::ERR_SOCKET_TIMEOUT)
        log_->write(category_, module, 1, "Socket timeout for Agent: %s (Socket:%d)%s", name.c_str(),
                    socket->getSocket(), NL);
      request_->setStatus(domainIndex_, (int32_t)RESULT_NO_REPLY);
    }
    close();
    // The send waits for nothing but the request's deadline: its time-out is the request's own.
    if (e.systemError() == Velk::ERR_SOCKET_TIMEOUT && budget.isExpired()) return Outcome::OutOfTime;
    return Outcome::WalkOn;
  }

  SyncUserTokenIDs answer;
  CUINT4 aStatus = 0;
  try {
    answer.recv(socket.get(), budget);
    if (answer.getTokenID() != TOKEN_SYNCUSER) {
      log_->write(category_, module, 1, "Illegal MESSAGE ID (%X) received from %s (DOMAIN: %s)%s",
                  answer.getTokenID(), name.c_str(), domainName_.c_str(), NL);
      close();
      return Outcome::WalkOn;
    }
    DomainStatusTokenIDs statusIds;
    aStatus = answer.getDynToken(answer.domainStatus).getUINT4(statusIds.AStatus, 1);
  } catch (const Velk::Exception& e) {
    // The agent has the request and may have acted on it: asking another one could change the
    // account twice. The domain keeps the status it has.
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    request_->setAgentPosition(domainIndex_, position);
    close();
    return Outcome::Final;
  }
  answered_ = std::move(socket);  // closed once the domain's result is out

  if (aStatus & RESULT_OK) {
    log_->write(category_, module, 2, "Proxy sync success for DOMAIN: %s%s", domainName_.c_str(), NL);
    if (aStatus & CHANGE_FLAGS) recordInCache(entryIndex, position);
  } else {
    log_->write(category_, module, 1, "Proxy sync error for DOMAIN: %s AStatus = %4x%s", domainName_.c_str(),
                aStatus, NL);
  }
  request_->setAgentPosition(domainIndex_, position);
  request_->setStatus(domainIndex_, (int32_t)aStatus);
  return Outcome::Final;
}

void ProxyProcessDomainReq::recordInCache(int entryIndex, CUINT4 position) {
  const char* user = request_->userName();
  if (cache_->update(entryIndex, user, (uint8_t)domainIndex_, (uint8_t)(position - 1)))
    log_->write(category_, request_->module(), 4,
                "USER CACHE (Idx: %d User %s Domain %s) updated successfully!%s", entryIndex, user,
                domainName_.c_str(), NL);
  else
    log_->write(category_, request_->module(), 1, "ERROR USER CACHE update (Idx: %d User %s Domain %s) !%s",
                entryIndex, user, domainName_.c_str(), NL);
}
