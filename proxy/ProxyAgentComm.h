// A client worker of the agent proxy: serves one accepted connection at a time, from the TLS
// handshake to the answer.
//
// Per connection: handshake within rcvTimeout; the client's certificate purposes as
// trustOptionsClient says; one request token. Message 300 (the replicator's attributes request) is
// answered on its own; message 302 (the replicator's sync request) becomes a SYNCUSER request of
// client type 5; every other message is served as a SYNCUSER request:
//   time budget -> user data -> blank password (not for type 5) -> client type 1 to 5 ->
//   authentication (type 5: none, the client certificate is the trust; else AuthDomainType 0: the
//   AuthDomain, 2: the LDAP helper) -> user cache -> client type 4 unless 5, newPassword as the
//   password -> one domain thread per domain whose sync policy admits the user -> the answer: the
//   proxy status (message 3), the per-domain statuses and, on RETURNLOGONDATA, the user data
//   without its passwords.
// A used-up budget or an unknown client type gets no answer at all, nor does a request that fails
// with an exception. An answer is written within what the budget has left, but never longer than
// rcvTimeout: a client that does not read it holds the worker no longer than it could by sending
// slowly. The connection is closed and deleted on every road.
//
// Domain threads share one context per request with the worker (ProxyProcessDomainReq.h): the
// worker waits for them up to the budget plus WAIT_GRACE_MS; threads still running then are left
// behind with the context they hold (PStatus E_SYNC_USER), deleted once they have ended, and asked
// to stop and joined before the worker's thread ends. So nothing a domain thread uses goes while
// it runs, and the next connection reuses nothing of theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Velk/DynToken/UserToken.h"
#include "Velk/Threading/Thread.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

class AttributeMapping;
class DomainThreadPool;
class LdapVerify;
class ProxyProcessDomainReq;
class ProxyTrace;
class ReplicatorRequests;
class SocketAccptedQueue;
namespace Proxy {
class SyncConfig;
}
class SyncLog;
class SyncUsersCache;
struct DomainConfig;
struct DomainTable;
struct ProxyConfigData;
namespace Velk {
namespace DynToken {
class DynToken;
}
namespace Log {
class LogDispatcher;
}
namespace Net {
class Socket;
class SSLSocket;
}  // namespace Net
namespace Time {
class TTLTimer;
}
}  // namespace Velk

// True when some element e of list gives 0 for e.compare(text, ignoreCase, wildcard).
bool containsText(const std::vector<Velk::cwstring>& list, const Velk::cwstring& text, CBOOL ignoreCase,
                  CBOOL wildcard);

class ProxyAgentComm : public Velk::Threading::Thread {
 public:
  static constexpr int MAX_DOMAINS = 100;
  // Longest wait on an empty queue before the stop request is looked at again.
  static constexpr CUINT4 IDLE_WAIT_MS = 10;
  // The cache master looks at its purge timer every PURGE_CHECK_PASSES passes.
  static constexpr CUINT4 PURGE_INTERVAL_MS = 30000;
  static constexpr CUINT4 PURGE_CHECK_PASSES = 10;
  // How much longer than the request's remaining budget the worker waits for its domain threads.
  static constexpr CUINT4 WAIT_GRACE_MS = 5000;
  // Status of a domain that the sync policy left out.
  static constexpr int32_t STATUS_NOT_ALLOWED = -1;
  // The stand-in group of a user without groups in the sync policy.
  static constexpr char NO_GROUP[] = "__**&&+VELK+&&**__";

  // Neither the queue, the trace log, the configuration, the domain table nor the cache is owned.
  // Copies the configuration data; the worker built while config->firstWorker is set purges the
  // user cache. Starts nothing.
  ProxyAgentComm(SocketAccptedQueue* queue, SyncLog* log, Proxy::SyncConfig* config, DomainTable* domains,
                 SyncUsersCache* cache, CUINT4 category);
  // Stops the thread and waits for it and for every domain thread it left behind.
  ~ProxyAgentComm() override;
  ProxyAgentComm(const ProxyAgentComm&) = delete;
  ProxyAgentComm& operator=(const ProxyAgentComm&) = delete;

  void runImpl() override;

  // Serves one connection and closes and deletes the socket. The thread body calls it for every
  // connection it takes from the queue; tests call it directly.
  void ServeConnection(Velk::Net::Socket* socket, Velk::Log::LogDispatcher& log);

  // True when the user is to be synchronised to the domain: no group (or, without groups, the
  // stand-in NO_GROUP) matches SyncPolicyDeny and one matches SyncPolicyAllow.
  static bool checkSyncPolicy(const user_Token& user, const DomainConfig& domain);
  // True when group matches an item of the policy text, split at "," and ";": equal ignoring case,
  // or, for an item ending in "*", beginning with the rest ignoring case. Items are taken without
  // their leading and trailing blanks; empty items match nothing.
  static bool matchPolicyList(const char* policy, const char* group);

  // Domain requests of earlier requests still at work after their worker stopped waiting.
  size_t leftBehindCount() const;
  CUINT4 category() const { return category_; }
  bool isCacheMaster() const { return cacheMaster_; }

 private:
  // The request in hand and what the worker learnt of it.
  struct Request;

  // Restarts the request's overall timer with the budget less what the connection has used.
  void armBudget(Request& r, CUINT4 timeBudget);
  void serveSyncUser(Request& r, Velk::Net::SSLSocket* tls);
  // Authentication of a SYNCUSER request; true when accepted.
  bool authenticate(Request& r, Velk::Net::SSLSocket* tls);
  // Starts the domain threads of an accepted request and waits for them.
  void forwardToDomains(Request& r);
  void StartProcessDomainReqThrd(Request& r, int domainIndex);
  // Keeps the request's domain requests that are still at work in leftBehind_, drops the others.
  void leaveBehind(Request& r);
  // Drops the left-behind domain requests that have ended; with stop, waits for every domain
  // thread and ends them.
  void releaseLeftBehind(bool stop);
  void sendProxyResponse(Velk::Net::Socket* socket, Request& r);
  void purgeCache(CUINT4 pass, Velk::Time::TTLTimer& purgeTimer);

  // The LDAP helper's verification of the user (AuthDomainType 2, LdapVerify); true when verified
  // and the answer applied to the request's user data. authStatus receives the helper's exit code.
  bool LDAPVerify(user_Token& user, Velk::DynToken::DynToken& request, int32_t& authStatus,
                  Velk::Time::TTLTimer& overall, CBOOL adminLogon);
  // The replicator's attributes request (message 300, ReplicatorRequests): answers, closes and
  // deletes the socket.
  void attributesRequest(Velk::Net::Socket* socket, Velk::DynToken::DynToken& request,
                         Velk::Time::TTLTimer& overall, CUINT4 spent);
  // The replicator's sync request (message 302), replaced in place by a SYNCUSER request of client
  // type 5; false when the mapping gave no user name (no answer then).
  bool ldapSyncRequest(Velk::DynToken::DynToken& request, Velk::Time::TTLTimer& overall, CUINT4 spent);

  void setClientName(const Velk::cwstring& name);
  const char* moduleText() const { return clientName_.length() == 0 ? nullptr : clientNameText_; }
  const char* clientText() const { return clientName_.length() == 0 ? "" : clientNameText_; }

  SocketAccptedQueue* queue_;
  SyncLog* log_;
  Proxy::SyncConfig* config_;
  std::unique_ptr<ProxyConfigData> configCopy_;
  DomainTable* domains_;
  SyncUsersCache* cache_;
  bool cacheMaster_;
  CUINT4 category_;
  Velk::cwstring clientName_;
  const char* clientNameText_;
  std::unique_ptr<user_Token> user_;  // the user record of the request in hand
  // Where the LDAP helpers write on the worker's behalf (same category and client name), and the
  // helpers themselves, on the worker's own copy of the LDAP settings.
  std::unique_ptr<ProxyTrace> trace_;
  std::unique_ptr<AttributeMapping> mapping_;
  std::unique_ptr<LdapVerify> ldapVerify_;
  std::unique_ptr<ReplicatorRequests> replicator_;
  // The threads that serve the domain requests, kept from request to request.
  std::unique_ptr<DomainThreadPool> pool_;
  // Domain requests of earlier requests that were still at work when their worker stopped waiting.
  std::vector<std::shared_ptr<ProxyProcessDomainReq>> leftBehind_;
};
