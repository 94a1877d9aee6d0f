/*
 * A worker thread that takes accepted sockets from a queue and serves one connection at a time: it
 * finishes the TLS handshake and the peer-certificate checks, reads one token, and sends it either
 * to the LDAP replicator handlers or down the SYNCUSER path. The SYNCUSER path checks the request,
 * authenticates the user against the domain list or by LDAP verification, inserts the user into
 * the shared cache, applies each domain's group sync policy, runs one job per allowed domain on a
 * thread pool, and answers with per-domain and proxy status. A Request holds one connection's
 * state and time budget. Domain jobs still running when a request ends are kept in leftBehind_ and
 * dropped once done, or all at once when the worker stops; a worker built with firstWorker set
 * also purges expired users from the cache.
 */
#include "proxy/ProxyAgentComm.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogToSyncLog.h"
#include "Velk/Net/SSLSocket.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "Velk/Time/Clock.h"
#include "Velk/Time/TTLTimer.h"
#include "globals/StringHelpers.h"
#include "globals/SyncLog.h"
#include "globals/net/PeerCertificateLog.h"
#include "globals/net/SocketAccptedQueue.h"
#include "proxy/AttributeMapping.h"
#include "proxy/DomainThreadPool.h"
#include "proxy/LdapVerify.h"
#include "Velk/DynToken/LdrTokenIDs.h"
#include "proxy/ProxyProcessDomainReq.h"
#include "proxy/ProxyTrace.h"
#include "proxy/ReplicatorRequests.h"
#include "proxy/SyncConfig.h"
#include "proxy/SyncUsersCache.h"

using Velk::cwstring;
using Velk::DynToken::DynToken;
using Velk::DynToken::DynTokenHelper;

namespace {

const char* const NL = "\n";

std::string hostName() {
  char host[256] = {};
  // Passing size - 1 keeps the last byte zero, so a truncated name is still terminated; a failed
  // call gives an empty name.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return host;
}

}  // namespace

// True at the first element that compares equal under the given case and wildcard options; an
// empty list gives false.
bool containsText(const std::vector<cwstring>& list, const cwstring& text, CBOOL ignoreCase, CBOOL wildcard) {
  for (const cwstring& e : list)
    if (e.compare(text, ignoreCase, wildcard) == 0) return true;
  return false;
}

struct ProxyAgentComm::Request {
  // receiveTimer is declared before overall and so is built first; overall starts with what
  // remains of the receive time until armBudget restarts it from the client's budget.
  explicit Request(CUINT4 receiveMs) : receiveTimer(receiveMs), overall(receiveTimer.remaining()) {}

  SyncUserTokenIDs token;
  UserTokenIDs userIds;
  CUINT4 pStatus = PSTATUS_OK;
  // The authentication status stays unset until authenticate runs, and sendProxyResponse reports
  // it as it stands.
  CUINT4 authStatus = AUTH_STATUS_UNSET;
  CUINT4 clientType = 0;
  cwstring userName;
  Velk::Time::TTLTimer receiveTimer;
  Velk::Time::TTLTimer overall;  // the request's time budget
  CUINT4 spent = 0;              // milliseconds between the connection's start and the budget's
  int descriptor = -1;
  // The domain threads of the request and what they share with the worker; null until forwarding.
  std::shared_ptr<DomainRequestContext> domains;
  // Indexed by domain position; an entry is set only for domains whose job was started.
  std::shared_ptr<ProxyProcessDomainReq> threads[ProxyAgentComm::MAX_DOMAINS];
};

ProxyAgentComm::ProxyAgentComm(SocketAccptedQueue* queue, SyncLog* log, Proxy::SyncConfig* config,
                               DomainTable* domains, SyncUsersCache* cache, CUINT4 category)
    : queue_(queue),
      log_(log),
      config_(config),
      configCopy_(new ProxyConfigData()),
      domains_(domains),
      cache_(cache),
      cacheMaster_(config->firstWorker != 0),
      category_(category),
      clientNameText_(nullptr),
      user_(new user_Token()) {
  // The helpers built below refer to this worker's copy of the configuration and to trace_, not to
  // the shared config_.
  config_->copyTo(configCopy_.get());
  trace_ = std::make_unique<ProxyTrace>(log_, category_);
  mapping_ = std::make_unique<AttributeMapping>(configCopy_->ldap, *trace_);
  ldapVerify_ = std::make_unique<LdapVerify>(configCopy_->ldap, *mapping_, *trace_);
  replicator_ = std::make_unique<ReplicatorRequests>(configCopy_->ldap, *mapping_, *trace_);
  // As many idle domain threads as a request can use at once are kept.
  const int count = domains_->count < 1 ? 1 : domains_->count > MAX_DOMAINS ? MAX_DOMAINS : domains_->count;
  pool_ = std::make_unique<DomainThreadPool>((size_t)count);
}

ProxyAgentComm::~ProxyAgentComm() {
  // The body uses this object's members, and the domain threads the tables it shares: both must
  // have ended before they go.
  setTerminate();
  join();
  releaseLeftBehind(true);
}

void ProxyAgentComm::setClientName(const cwstring& name) {
  clientName_ = name;
  // clientNameText_ points into clientName_'s storage, so it is refreshed on every assignment.
  clientNameText_ = clientName_.c_str();
  trace_->setModule(moduleText());
}

void ProxyAgentComm::runImpl() {
  // The OpenSSL per-thread setup here is paired with threadCleanup at the end of this body.
  Velk::Security::CryptoProviderOpenSSL::threadInit();
  Velk::Log::SyncLogDispatcher log(log_, category_);
  Velk::Time::TTLTimer purgeTimer(PURGE_INTERVAL_MS);
  CUINT4 pass = 0;

  while (!isTerminating()) {
    // Only a worker built with firstWorker set purges, so one worker purges the shared cache.
    if (cacheMaster_) purgeCache(++pass, purgeTimer);
    releaseLeftBehind(false);
    Velk::Net::Socket* socket = nullptr;
    // The wait is bounded by IDLE_WAIT_MS, so termination and leftover jobs are rechecked between
    // connections.
    if (queue_->popWait(&socket, IDLE_WAIT_MS)) ServeConnection(socket, log.dispatcher);
  }

  // Domain threads end on their own within their budget; none may outlive the worker.
  releaseLeftBehind(true);
  log_->write(category_, nullptr, 2, "Thread terminated successfully by request.%s", NL);
  Velk::Security::CryptoProviderOpenSSL::threadCleanup();
}

void ProxyAgentComm::purgeCache(CUINT4 pass, Velk::Time::TTLTimer& purgeTimer) {
  // The timer is consulted only on passes that are multiples of PURGE_CHECK_PASSES, and it is
  // restarted whether or not anything was removed.
  if (pass % PURGE_CHECK_PASSES != 0 || !purgeTimer.isExpired()) return;
  if (cache_->removeExpired())
    log_->write(category_, nullptr, 4, "Expired users removed successfully from cache%s", NL);
  purgeTimer.start(PURGE_INTERVAL_MS);
}

void ProxyAgentComm::ServeConnection(Velk::Net::Socket* socket, Velk::Log::LogDispatcher& dispatcher) {
  // The name is reset so that log lines about this connection do not carry the previous client's
  // name.
  setClientName(cwstring());
  Request r(secondsToMs(configCopy_->core.core.rcvTimeout));
  r.descriptor = socket->getSocket();
  auto* tls = dynamic_cast<Velk::Net::SSLSocket*>(socket);

  bool serve = true;
  bool handedOver = false;  // the socket belongs to attributesRequest, which closes and deletes it
  try {
    if (tls == nullptr) VELK_THROW(0, "Connection (Socket:%d) is not a TLS connection", r.descriptor);
    // The handshake gets only what remains of the receive time, which is the same timer the token
    // read uses after it.
    tls->postAccept(r.receiveTimer.remaining());
    logPeerCertificate(log_, category_, tls);

    std::vector<cwstring> purposes{tls->oidClientAuth, tls->oidClient};
    tls->setRequiredOIDs(purposes);
    const int32_t trust = configCopy_->core.core.trustOptionsClient;
    CUINT4 verifyFlags = 0;
    // Bit 0x100 of trustOptionsClient turns on the subject-name check, and bit 0x2 the
    // required-OID check; with neither bit set, verifyFlags is 0.
    if (trust & 0x100) verifyFlags |= Velk::Net::SSLSocket::VERIFY_SUBJECT_NAME;
    if (trust & 0x2) verifyFlags |= Velk::Net::SSLSocket::VERIFY_REQUIRED_OIDS;
    tls->verifyPeerCertificate(verifyFlags);
    log_->write(category_, nullptr, 4, "TLS handshake completed successfully (Socket:%d)%s", r.descriptor,
                NL);

    r.token.recv(socket, r.receiveTimer.remaining());
    const CUINT4 id = r.token.getTokenID();
    if (id == TOKEN_LDR_ATTRIBUTES_REQUEST) {
      LdrAttributesRequestIDs ids;
      armBudget(r, r.token.getUINT4(ids.timeBudget, 1));
      log_->write(category_, nullptr, 2,
                  "LDAP Directory Replicator request %u trusted on the client certificate of %s%s", id,
                  peerCertificateSubject(tls).c_str(), NL);
      // This is set before the call, so an exception thrown inside it makes the handlers return
      // without closing or deleting the socket a second time.
      handedOver = true;
      attributesRequest(tls, r.token, r.overall, r.spent);
      return;
    }
    if (id == TOKEN_LDR_SYNC_REQUEST) {
      LdrSyncRequestIDs ids;
      armBudget(r, r.token.getUINT4(ids.timeBudget, 1));
      // A directory entry that gives no user name ends the request without an answer.
      serve = ldapSyncRequest(r.token, r.overall, r.spent);
    }
    if (serve) {
      // Whatever its number, every other message is served as a SYNCUSER request.
      r.token.setTokenID(TOKEN_SYNCUSER);
      serveSyncUser(r, tls);
      sendProxyResponse(socket, r);
    }
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    if (handedOver) return;
    // With no client name known yet, the peer address identifies the connection in the log.
    if (clientName_.length() == 0) {
      cwstring peer = socket->getPeerAddressPort();
      log_->write(category_, nullptr, 1,
                  "Exception occured. Proxy response not sent to client: %s socket:%d (closing connection)%s",
                  peer.c_str(), r.descriptor, NL);
    } else {
      log_->write(category_, moduleText(), 1,
                  "Exception occured. Proxy response not sent to client: %s socket:%d (closing connection)%s",
                  clientNameText_, r.descriptor, NL);
    }
    if (e.isTimeout())
      log_->write(category_, moduleText(), 1, "Socket timeout for Client: %s (Socket:%d)%s", clientText(),
                  r.descriptor, NL);
  } catch (const std::exception& e) {
    // Storage ran out or the like: the request is abandoned as any other failed one.
    log_->write(
        category_, moduleText(), 1,
        "Exception occured (%s). Proxy response not sent to client: %s socket:%d (closing connection)%s",
        e.what(), clientText(), r.descriptor, NL);
    if (handedOver) return;
  }
  // Threads of a request that failed while they were being started are left behind, not lost.
  leaveBehind(r);

  // A failing close is only logged, so the socket is still deleted.
  try {
    socket->close();
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
  }
  delete socket;
  // The total is the time used before the budget was armed plus the time measured on the budget
  // timer since then.
  log_->write(category_, moduleText(), 4, "Sync time: %u ms for client: %s%s", r.spent + r.overall.elapsed(),
              clientText(), NL);
}

void ProxyAgentComm::armBudget(Request& r, CUINT4 timeBudget) {
  // For example, a budget of 5000 ms with 1200 ms already used leaves 3800 ms; a budget of 1000 ms
  // with 1200 ms used gives 0, which is already expired.
  r.spent = r.receiveTimer.elapsed();
  // A budget near 2^32 ms is a long one; only a budget the connection has already used up is spent.
  r.overall.start(r.spent < timeBudget ? timeBudget - r.spent : 0);
}

void ProxyAgentComm::serveSyncUser(Request& r, Velk::Net::SSLSocket* tls) {
  // The budget is armed again from the SYNCUSER token's own field; spent is measured from the
  // connection's start again, so a request that came through ldapSyncRequest has its earlier
  // budget replaced.
  armBudget(r, r.token.getUINT4(r.token.timeBudget, 1));
  if (r.overall.isExpired()) {
    r.pStatus = E_TIMEOUT;
    return;
  }

  r.clientType = r.token.getUINT4(r.token.clientType, 1);
  cwstring typeName = DynTokenHelper::getClientTypeName(r.token, r.token.clientType);
  cwstring clientVersion = r.token.getWString(r.token.clientVersion, 1);
  cwstring buildDate = r.token.getWString(r.token.buildDate, 1);
  DynToken user = r.token.getDynToken(r.token.userData);
  setClientName(user.getWString(r.userIds.clientName, 1));
  r.userName = user.getWString(r.userIds.userName, 1);
  const cwstring password = user.getWString(r.userIds.password, 1);
  // The value is discarded; the call is made only for its mandatory check.
  user.getWString(r.userIds.authDomain, 1);

  // Only the replicator client may send a blank password.
  if (r.clientType != Velk::DynToken::CLIENT_REPLICATOR && password.length() == 0) {
    log_->write(category_, moduleText(), 1, "E_SYNC_USER because of blank password from client %s%s",
                clientText(), NL);
    r.pStatus = E_SYNC_USER;
    return;
  }
  if (!r.token.isValidClientType(r.token.clientType)) {
    log_->write(category_, moduleText(), 1, "Unknown clientType: %s from client %s%s", typeName.c_str(),
                clientText(), NL);
    r.pStatus = E_TIMEOUT;
    return;
  }

  log_->write(
      category_, moduleText(), 2,
      "Proxy communication starting for Client: %s, Client Type: %s, version: '%s', buildDate: '%s'%s",
      clientText(), typeName.c_str(), clientVersion.c_str(), buildDate.c_str(), NL);
  r.authStatus = AUTH_STATUS_UNSET;
  // authenticate and the policy check read the user_ record converted here, not the token.
  DynTokenHelper::ConvertToUserToken(user, user_.get(), nullptr, DynTokenHelper::KeptRecord{});

  if (!authenticate(r, tls)) {
    r.pStatus = E_AUTHENTICATION;
    return;
  }
  forwardToDomains(r);
}

bool ProxyAgentComm::authenticate(Request& r, Velk::Net::SSLSocket* tls) {
  // A replicator request is accepted with authStatus 0, whatever the AuthDomainType.
  if (r.clientType == Velk::DynToken::CLIENT_REPLICATOR) {
    // No check of the request itself: the client certificate is the trust, so say whose it is.
    log_->write(category_, moduleText(), 2, "Client type 5 accepted on the client certificate of %s%s",
                peerCertificateSubject(tls).c_str(), NL);
    r.authStatus = 0;
    return true;
  }
  const ProxyCoreConfig& core = configCopy_->core;
  switch (core.AuthDomainType) {
    case 0: {
      if (r.clientType == Velk::DynToken::CLIENT_WEB) {
        log_->write(category_, moduleText(), 1, "AUTH_DOMAIN_NO_VERIFY is not supported for web clients%s",
                    NL);
        return false;
      }
      DynToken user = r.token.getDynToken(r.token.userData);
      cwstring authDomain = user.getWString(r.userIds.authDomain, 1);
      // The count is clamped to 0..AUTH_DOMAINS, so a negative count matches nothing and an
      // oversized one reads only the table's slots.
      const int slots = core.authDomainCount < 0                               ? 0
                        : core.authDomainCount > ProxyCoreConfig::AUTH_DOMAINS ? ProxyCoreConfig::AUTH_DOMAINS
                                                                               : core.authDomainCount;
      for (int i = 0; i < slots; ++i) {
        // The slot is bounded by strnlen because a full slot has no terminator.
        const std::string slot(core.AuthDomain[i],
                               strnlen(core.AuthDomain[i], ProxyCoreConfig::AUTH_DOMAIN_SIZE));
        log_->write(category_, moduleText(), 2, "spConfig.sp_core.AuthDomain[%d]: '%s'%s", i, slot.c_str(),
                    NL);
        // The comparison ignores case; the first matching slot accepts the request.
        if (StrICmp(authDomain.c_str(), slot.c_str()) == 0) return true;
      }
      log_->write(category_, moduleText(), 1,
                  "Client request authentication ERROR Authentication Domain: %s (NO VERIFY -> REG_CHECK)!%s",
                  authDomain.c_str(), NL);
      return false;
    }
    case 2: {
      DynToken user = r.token.getDynToken(r.token.userData);
      CUINT4 certificateSize = 0;
      if (user.hasType(r.userIds.clientCertificate))
        certificateSize = user.getByteBuffer(r.userIds.clientCertificate).size();
      // A non-empty client certificate marks an admin logon, which is passed on to the
      // verification.
      const CBOOL adminLogon = certificateSize > 0 ? 1 : 0;
      log_->write(category_, moduleText(), 2, "adminLogon: %d, clientCertificate.size: %u%s", (int)adminLogon,
                  certificateSize, NL);
      int32_t authStatus = (int32_t)AUTH_STATUS_UNSET;
      const bool verified = LDAPVerify(*user_, r.token, authStatus, r.overall, adminLogon);
      // The signed status is stored unsigned, so -1 (helper not run to its end in time) becomes
      // 0xFFFFFFFF.
      r.authStatus = (CUINT4)authStatus;
      return verified;
    }
    default:
      log_->write(category_, moduleText(), 1,
                  "E_AUTHENTICATION because of illegal 'AuthDomainType' (REG: %d)%s",
                  (int)core.AuthDomainType, NL);
      return false;
  }
}

void ProxyAgentComm::sendProxyResponse(Velk::Net::Socket* socket, Request& r) {
  SyncUserTokenIDs answer;
  answer.setTokenID(TOKEN_SYNCUSER);
  if (r.pStatus == PSTATUS_OK) {
    DomainStatusTokenIDs ids;
    std::vector<DynToken> list;
    const int count = domains_->count;
    for (int i = 0; i < count && i < MAX_DOMAINS; ++i) {
      // Without a domain context every domain counts as not allowed, so a request that never
      // reached forwarding sends an empty list.
      const int32_t status = r.domains ? r.domains->status(i) : STATUS_NOT_ALLOWED;
      if (status == STATUS_NOT_ALLOWED) continue;
      const DomainConfig& domain = domains_->domain[i];
      DynToken d(TOKEN_DOMAIN_STATUS);
      d.setWString(
          ids.domain,
          cwstring(
              std::string(domain.domainName, strnlen(domain.domainName, sizeof domain.domainName)).c_str()));
      cwstring agentName;
      // An agent name is looked up only for domains that got a reply; position is 1-based, and one
      // outside 1..MAX_AGENTS gives an empty name with an error line.
      if (status != (int32_t)RESULT_NO_REPLY && status != (int32_t)RESULT_NO_AGENT) {
        // The agent that took this request, not the one any request chose last.
        const CUINT4 position = r.domains->agentPosition(i);
        std::string served;
        if (position >= 1 && position <= DomainConfig::MAX_AGENTS) {
          const char* name = domain.agents[position - 1].name;
          served.assign(name, strnlen(name, AgentEntry::NAME_SIZE));
        }
        if (served.empty())
          log_->write(category_, moduleText(), 1, "ERROR DOMAIN lastprocessed < 0 client: %s socket:%d %s",
                      clientText(), r.descriptor, NL);
        agentName = cwstring(served.c_str());
      }
      d.setWString(ids.agentName, agentName);
      d.setUINT4(ids.AStatus, (CUINT4)status);
      list.push_back(d);
    }
    answer.setDynTokenVector(answer.domainStatusList, list);
  }

  // Once the budget is spent nothing is sent, even for a request that otherwise succeeded; its
  // pStatus becomes E_TIMEOUT.
  if (r.overall.isExpired()) {
    r.pStatus = E_TIMEOUT;
  } else {
    ProxyStatusTokenIDs ids;
    DynToken status(TOKEN_PROXY_STATUS);
    status.setWString(ids.proxyHost, cwstring(hostName().c_str()));
    status.setUINT4(ids.PStatus, r.pStatus);
    status.setUINT4(ids.AuthStatus, r.authStatus);
    answer.setDynToken(answer.proxyStatus, status);
    if (r.pStatus == PSTATUS_OK) {
      DynToken user = r.token.getDynToken(r.token.userData);
      // The user data is sent back only when the client set REQUEST_RETURNLOGONDATA in its
      // requestFlags.
      if (user.getUINT4(r.userIds.requestFlags, 0) & REQUEST_RETURNLOGONDATA) {
        // The client gets its logon data back, but no password of any kind.
        user.setWString(r.userIds.password, cwstring());
        if (user.exists(r.userIds.newPassword.id)) user.setWString(r.userIds.newPassword, cwstring());
        if (user.exists(r.userIds.webNewPassword.id)) user.setWString(r.userIds.webNewPassword, cwstring());
        answer.setDynToken(answer.userData, user);
        log_->write(category_, moduleText(), 4, "RETURNLOGONDATA added by request%s", NL);
      }
    }
  }

  if (r.pStatus == E_TIMEOUT) {
    log_->write(category_, moduleText(), 1,
                "ERROR timeout: Response TOKEN NOT sent to client: %s socket:%d %s", clientText(),
                r.descriptor, NL);
  } else {
    // The send timeout is derived from the budget's remaining time and rcvTimeout.
    answer.send(socket, answerTimeoutMs(r.overall.remaining(), configCopy_->core.core.rcvTimeout));
    log_->write(category_, moduleText(), 4, "Proxy response sent to client: %s socket:%d %s", clientText(),
                r.descriptor, NL);
  }
  if (r.pStatus != PSTATUS_OK)
    log_->write(category_, moduleText(), 1, "Sync user ERROR: PStatus = 0x%04X AuthStatus = 0x%04X%s",
                r.pStatus, r.authStatus, NL);
  else
    log_->write(category_, moduleText(), 2, "Sync user OK%s", NL);
}

bool ProxyAgentComm::checkSyncPolicy(const user_Token& user, const DomainConfig& domain) {
  const char* deny = domain.SyncPolicyDeny;
  const char* allow = domain.SyncPolicyAllow;
  bool denied = false;
  bool allowed = false;
  // Deny is checked across every stored group before allow is considered, so one denied group
  // refuses the user even when another group is allowed. For example, groups A and B with deny "B"
  // and allow "A" give false.
  if (user.groupCount > 0) {
    const CUINT4 stored = user.storedGroupCount();
    for (CUINT4 g = 0; g < stored && !denied; ++g) denied = matchPolicyList(deny, user.groups[g]);
    for (CUINT4 g = 0; g < stored && !denied && !allowed; ++g)
      allowed = matchPolicyList(allow, user.groups[g]);
  } else {
    // A user with no groups is matched under the NO_GROUP name instead.
    denied = matchPolicyList(deny, NO_GROUP);
    allowed = !denied && matchPolicyList(allow, NO_GROUP);
  }
  return allowed && !denied;
}

bool ProxyAgentComm::matchPolicyList(const char* policy, const char* group) {
  // The policy text is a list separated by ',' or ';' with wildcards, read at most POLICY_SIZE
  // bytes.
  return ListMatchWild(policy, DomainConfig::POLICY_SIZE, ",;", group);
}

void ProxyAgentComm::forwardToDomains(Request& r) {
  // Only a request that got this far may take a place in the cache.
  const std::string userName(r.userName.c_str());
  // A failed insert is only logged; forwarding still goes ahead.
  if (!cache_->insert(userName.c_str()))
    log_->write(category_, moduleText(), 1, "ERROR inserting User: %s into cache%s", userName.c_str(), NL);

  // The policy reads the user data as the authentication left it (LDAP verification may change it).
  DynToken user = r.token.getDynToken(r.token.userData);
  // The user data is converted again because LDAP verification may have changed it since
  // serveSyncUser converted it.
  DynTokenHelper::ConvertToUserToken(user, user_.get(), nullptr, DynTokenHelper::KeptRecord{});
  // The domains see the request as coming from the proxy, except for the replicator, which keeps
  // its own type.
  if (r.clientType != Velk::DynToken::CLIENT_REPLICATOR)
    r.token.setUINT4(r.token.clientType, Velk::DynToken::CLIENT_PROXY);
  // A new password reaches the agents as the password.
  if (user.hasType(r.userIds.newPassword)) {
    cwstring newPassword = user.getWString(r.userIds.newPassword, 0);
    if (newPassword.length() > 0) {
      user.setWString(r.userIds.password, newPassword);
      user.setWString(r.userIds.newPassword, cwstring());
      r.token.setDynToken(r.token.userData, user);
    }
  }

  // The domain jobs get a deadline derived from the budget's remaining time, together with the
  // token and names carried in the shared context.
  const int64_t deadline = DomainRequestContext::deadlineIn(r.overall.remaining());
  r.domains = std::make_shared<DomainRequestContext>(r.token, r.userName, clientName_, deadline);
  const int count = domains_->count < MAX_DOMAINS ? domains_->count : MAX_DOMAINS;
  // Every refused domain is marked before any job starts, and only the remaining domains get a
  // job.
  for (int i = 0; i < count; ++i) {
    if (!checkSyncPolicy(*user_, domains_->domain[i])) {
      r.domains->setStatus(i, STATUS_NOT_ALLOWED);
      const DomainConfig& d = domains_->domain[i];
      log_->write(category_, moduleText(), 2, "Sync to domain '%s' not allowed by policy!%s",
                  std::string(d.domainName, strnlen(d.domainName, sizeof d.domainName)).c_str(), NL);
    }
  }
  for (int i = 0; i < count; ++i)
    if (r.domains->status(i) != STATUS_NOT_ALLOWED) StartProcessDomainReqThrd(r, i);

  // The threads end by the budget's deadline; the grace covers their last step.
  const int living = r.domains->waitFinished(deadline + WAIT_GRACE_MS);
  if (living > 0) {
    log_->write(category_, moduleText(), 1,
                "E_SYNC_USER because of thread termination problem: client %s Threads living: %d%s",
                clientText(), living, NL);
    r.pStatus = E_SYNC_USER;
  }
}

void ProxyAgentComm::StartProcessDomainReqThrd(Request& r, int domainIndex) {
  auto job =
      std::make_shared<ProxyProcessDomainReq>(log_, *configCopy_, cache_, domainIndex, category_, r.domains);
  // When no thread takes it, the job goes here and settles its domain.
  pool_->run([job] { job->serve(); });
  // The pool's task and r.threads share the job, so it lives for as long as either still holds it.
  r.threads[domainIndex] = std::move(job);
}

void ProxyAgentComm::leaveBehind(Request& r) {
  for (int i = 0; i < MAX_DOMAINS; ++i) {
    std::shared_ptr<ProxyProcessDomainReq>& t = r.threads[i];
    if (!t) continue;
    // One still at work keeps its context alive.
    if (t->done())
      t.reset();
    else
      leftBehind_.push_back(std::move(t));
  }
}

void ProxyAgentComm::releaseLeftBehind(bool stop) {
  // Every domain request ends by its own deadline: stopping waits for the threads in hand.
  if (stop) pool_->stop();
  leftBehind_.erase(std::remove_if(leftBehind_.begin(), leftBehind_.end(),
                                   [stop](const std::shared_ptr<ProxyProcessDomainReq>& t) {
                                     return stop || t->done();
                                   }),
                    leftBehind_.end());
}

size_t ProxyAgentComm::leftBehindCount() const {
  // Counts only the leftover jobs that have not finished yet.
  return (size_t)std::count_if(leftBehind_.begin(), leftBehind_.end(),
                               [](const std::shared_ptr<ProxyProcessDomainReq>& t) { return !t->done(); });
}

bool ProxyAgentComm::LDAPVerify(user_Token& user, DynToken& request, int32_t& authStatus,
                                Velk::Time::TTLTimer& overall, CBOOL adminLogon) {
  // Converts the helper's CBOOL result to bool.
  return ldapVerify_->LDAPVerify(user, request, authStatus, overall, adminLogon) != 0;
}

void ProxyAgentComm::attributesRequest(Velk::Net::Socket* socket, DynToken& request,
                                       Velk::Time::TTLTimer& overall, CUINT4 spent) {
  // The replicator also receives rcvTimeout; the socket and its closing pass to it.
  replicator_->attributesRequest(socket, request, overall, spent, configCopy_->core.core.rcvTimeout);
}

bool ProxyAgentComm::ldapSyncRequest(DynToken& request, Velk::Time::TTLTimer& overall, CUINT4 spent) {
  return replicator_->ldapSyncRequest(request, overall, spent) != 0;
}
