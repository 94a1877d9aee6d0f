// One domain of one client request: the domain thread picks an agent of the domain, forwards the
// worker's SYNCUSER request to it over mutually authenticated TLS and leaves the domain's result
// in the request's context.
//
// Agent choice. An agent whose name did not resolve at start-up (no address) is never chosen. A
// user that an agent of the domain served recently (user cache) goes to that agent first.
// Otherwise the domain-wide lastprocessed decides where a fresh request starts: fresh requests
// rotate over the addressed agents that share the best priority among them (the agents are sorted
// by priority). After a failure the request walks on over its own untried agents in position order,
// wrapping to 1, so it gets every agent of the domain at most once whatever other requests do
// meanwhile; an agent that failed gets the PROCESS_TIMEOUT mark (when the domain has two agents or
// more), and every thread skips a marked agent until the mark has passed. lastprocessed and the
// marks live in the shared DomainTable and change only under its choiceMutex; marks are ticks of
// the cached monotonic clock (GlobalClock::msSinceStart64), as the user cache's holds are.
//
// Results (status word of the domain): the agent's AStatus when an agent answered (final, also an
// error); RESULT_NO_AGENT when no agent of the domain could be used; RESULT_NO_REPLY after a
// time-out while checking an agent or sending to it, until another agent answers; a failure while
// receiving the answer ends the thread with what the word held (0 at first): the agent may already
// have changed the account, so no other agent is asked.
//
// Time. Every wait of an attempt ends by the request's deadline: connecting is bounded by the
// smaller of ConnectTimeout and what is left of the request's budget, sending and receiving by
// what is left of it. Once the budget is used up no further agent is tried or marked. An attempt
// that the deadline cut short (connecting timed out before ConnectTimeout was up, or the send
// timed out) does not mark its agent either: only a failure within the agent's own limits does
// (refused or unreachable, ConnectTimeout elapsed in full, a failed handshake or peer check, a
// send failed otherwise).
//
// Worker side, per client request (the context is shared, the domain objects are the worker's):
//
//   auto request = std::make_shared<DomainRequestContext>(token, userName, clientName, deadlineMs);
//   for each admitted domain i:
//     slot[i] = std::make_shared<ProxyProcessDomainReq>(log, configCopy, cache, i, category, request);
//     pool.run([job = slot[i]] { job->serve(); });  // or slot[i]->run() on a thread of its own;
//                           // either may throw (no thread): destroying the object settles domain i
//   request->waitFinished(deadlineMs + 5000);       // all done, or the wait is over
//   for each i: request->finished(i) ? read request->status(i) and request->agentPosition(i), and
//               drop slot[i] : keep slot[i] as a late one until done()
//
// A late domain request works on until its own deadline has passed and one more step at most; it
// touches nothing but its context, the trace log, the cache and the domain table, so the worker may
// serve its next request meanwhile. At stop the worker waits for its domain threads (no longer than
// the step in hand) before the trace log, the cache or the configuration goes.
// Destroying an object run by run() waits for its thread to end, so it is safe at any time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Velk/DynToken/DynToken.h"
#include "Velk/Threading/Thread.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"
#include "proxy/SyncConfig.h"

class SyncLog;
class SyncUsersCache;
namespace Velk {
namespace Log {
class LogDispatcher;
}
namespace Net {
class SSLSocketOpenSSL;
}
namespace Time {
class TTLTimer;
}
}  // namespace Velk

// What the domain threads of one client request read, and where they leave their results. The
// inputs are fixed at construction; each domain's status and agent position are written by that
// domain's thread only (the worker may preset a status before it starts any thread, e.g. -1 for a
// domain the sync policy leaves out) and read by anyone at any time.
class DomainRequestContext {
 public:
  // request: the SYNCUSER request as the agents are to get it (copied); userName: the key of the
  // user cache; module: the worker's client name, the module text of the threads' trace lines;
  // deadlineMs: the end of the request's budget on the monotonic clock (Velk::Time::monotonicMs,
  // the clock of every TTLTimer; deadlineIn gives it).
  DomainRequestContext(const Velk::DynToken::DynToken& request, const Velk::cwstring& userName,
                       const Velk::cwstring& module, int64_t deadlineMs);
  DomainRequestContext(const DomainRequestContext&) = delete;
  DomainRequestContext& operator=(const DomainRequestContext&) = delete;

  // The monotonic moment ms milliseconds from now, e.g. deadlineIn(overallTimer.remaining()).
  static int64_t deadlineIn(CUINT4 ms);

  const Velk::DynToken::DynToken& request() const { return request_; }
  // The user name as the cache keeps it (8-bit).
  const char* userName() const { return userName_.c_str(); }
  const char* module() const { return module_.c_str(); }
  int64_t deadlineMs() const { return deadlineMs_; }
  // Milliseconds left until the deadline, 0 once it has passed.
  CUINT4 remainingMs() const;

  // The domain's status word: 0 until its thread writes it.
  int32_t status(int domainIndex) const;
  void setStatus(int domainIndex, int32_t status);
  // 1-based position (in the domain's agents) of the agent that took this request in the
  // domain: the one that answered, or that received the request and then failed to answer.
  // 0 when no agent did (the status is then 0, RESULT_NO_AGENT or RESULT_NO_REPLY).
  CUINT4 agentPosition(int domainIndex) const;
  void setAgentPosition(int domainIndex, CUINT4 position);

  // A domain thread counts as living from its construction until its body has ended (or, when it
  // never ran, until it is destroyed).
  bool finished(int domainIndex) const;
  // Waits until no domain thread of the request lives or the monotonic clock reaches untilMs;
  // returns the number still living.
  int waitFinished(int64_t untilMs);
  int living() const;

  // Called by ProxyProcessDomainReq only.
  void enter(int domainIndex);
  void leave(int domainIndex);

 private:
  const Velk::DynToken::DynToken request_;
  const std::string userName_;
  const std::string module_;
  const int64_t deadlineMs_;
  std::array<std::atomic<int32_t>, DomainTable::MAX_DOMAINS> status_;
  std::array<std::atomic<CUINT4>, DomainTable::MAX_DOMAINS> agent_;
  mutable std::mutex mutex_;  // over living_ and finished_
  std::condition_variable changed_;
  int living_;
  std::array<bool, DomainTable::MAX_DOMAINS> finished_;
};

class ProxyProcessDomainReq : public Velk::Threading::Thread {
 public:
  // What an attempt with one agent leads to.
  enum class Outcome {
    Final,      // the agent answered, or the answer could not be received: the thread ends
    WalkOn,     // the agent could not be used: try the next one (and mark this one)
    OutOfTime,  // the request's deadline ended the attempt: it says nothing about the agent, which
                // is not marked; walking on finds the budget used up
  };

  // log and cache are not owned and outlive the thread; config is the worker's copy of the
  // configuration (its core settings are copied, its domain table is the shared one); category is
  // the worker's trace category, to which the thread adds (domainIndex + 1) << 16. Counts the
  // thread as living in the request's context.
  ProxyProcessDomainReq(SyncLog* log, const ProxyConfigData& config, SyncUsersCache* cache, int domainIndex,
                        CUINT4 category, std::shared_ptr<DomainRequestContext> request);
  // Waits for the thread's end; settles the domain in the context when the thread never ran.
  ~ProxyProcessDomainReq() override;
  ProxyProcessDomainReq(const ProxyProcessDomainReq&) = delete;
  ProxyProcessDomainReq& operator=(const ProxyProcessDomainReq&) = delete;

  // One pass (serve) on a thread of its own, with OpenSSL's set-up and clean-up of the thread.
  void runImpl() override;
  // One pass on the calling thread, whose OpenSSL set-up is the caller's (a pool thread): the
  // cached agent or a fresh choice, walking on after failures, until an agent answers, the answer
  // fails, or no agent is left. Ends by settling the domain in the request's context. Once only.
  void serve();
  // True once serve has settled the domain in the context.
  bool done() const { return settled_.load(std::memory_order_acquire); }

  // The next agent position (1-based) for this request, or 0 when it has had every agent of the
  // domain. Agents without an address are never chosen. walkOn clear: a fresh choice, rotating
  // lastprocessed over the addressed agents that share the best priority among them. walkOn set:
  // the request's next untried addressed position after its current one, wrapping to 1. Either
  // way lastprocessed becomes the chosen position. Called with the domain table's choiceMutex
  // held.
  CUINT4 nextAgent(bool walkOn);

  // The trace category of the thread's lines.
  CUINT4 category() const { return category_; }

 private:
  // The loop of runImpl, after the OpenSSL thread set-up.
  void choose(Velk::Log::LogDispatcher& dispatcher);
  // One attempt with the agent at the 1-based position.
  // entryIndex: the user's cache entry as looked up at the start (-1 when none).
  Outcome attempt(CUINT4 position, int entryIndex, Velk::Log::LogDispatcher& dispatcher);
  // The user cache's agent of this user and domain (1-based), 0 when none is held or it has no
  // address.
  CUINT4 cachedAgent(int* entryIndex);
  // Whether the agent's name resolved at start-up: one without an address is never chosen.
  bool hasAddress(CUINT4 position) const;
  // When the agent carries a mark that has not passed: true (the caller skips it). A passed mark
  // is cleared. Takes choiceMutex.
  bool skipMarked(CUINT4 position);
  // Sets the PROCESS_TIMEOUT mark on the agent unless it carries one. Takes choiceMutex.
  void mark(CUINT4 position);
  void recordInCache(int entryIndex, CUINT4 position);
  // Closes the connection; a failure is only recorded.
  static void closeSocket(Velk::Net::SSLSocketOpenSSL& socket, Velk::Log::LogDispatcher& dispatcher);

  SyncLog* log_;
  SyncUsersCache* cache_;
  std::shared_ptr<DomainRequestContext> request_;
  ProxyCoreConfig core_;
  DomainTable* table_;
  DomainConfig* domain_;
  int domainIndex_;
  CUINT4 category_;
  uint64_t markLengthMs_;  // SaProcessTimeout in milliseconds
  std::string domainName_;
  // This request's walk: the positions it has had (bit p-1 for position p) and its current one.
  CUINT4 tried_;
  CUINT4 position_;
  std::atomic<bool> settled_;  // the context has been told that this thread is over
  // The connection of the agent that answered, until the result is out.
  std::unique_ptr<Velk::Net::SSLSocketOpenSSL> answered_;
};
