// A logic thread of the account agent: serves one accepted connection at a time, from the TLS
// handshake to the answer.
//
// Per connection: handshake within rcvTimeout, the proxy's certificate purpose (always required,
// whatever trustOptionsServer says; the subject-name check as configured), one SYNCUSER request,
// the caller's time budget, client types 4 and 5 only, then by request kind: kind 1 runs the
// account, group, database and Samba steps (runSyncSteps), kinds 2 and 3 only read the user name,
// every kind is answered with the agent's domain status. A refused client type or a used-up budget
// gets no answer at all; any exception abandons the request without an answer. The connection is
// closed and deleted on every road, and a "Sync time" line ends it.
//
// The thread waits on the queue for the next connection and sees a stop request within 10 ms
// between connections; a connection in hand is always finished first.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>

#include "Velk/DynToken/UserToken.h"
#include "Velk/Threading/Thread.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

class SocketAccptedQueue;
class SyncConfig;
struct SyncConfigData;
class SyncLog;
class SyncSamba;
class SyncSystem;
namespace Velk {
namespace Log {
class LogDispatcher;
}
namespace Net {
class Socket;
}
}  // namespace Velk

// The steps of a kind-1 request as runSyncSteps calls them; the logic thread forwards them to its
// account and Samba modules and to the user database.
class SyncStepCalls {
 public:
  virtual ~SyncStepCalls() = default;
  virtual CUINT4 syncAccount(const user_Token& user) = 0;
  virtual CUINT4 syncGroups(const user_Token& user) = 0;
  // accountResult: the flags of the account and group steps (0 when they did not run).
  virtual CUINT4 syncSamba(const user_Token& user, CUINT4 accountResult) = 0;
  virtual bool isDbLocked() = 0;
  // Records the logon now; a locked database keeps it for later (deferDbUpdate) instead.
  virtual void updateDb(const char* userName) = 0;
  virtual void deferDbUpdate(const char* userName) = 0;
};

// The policy bits of syncPolicy that ask for the group step.
constexpr int32_t SYNC_POLICY_GROUP_BITS = 0x4 | 0x10 | 0x20;

// The account step (when the account module is enabled), then, after its RESULT_OK, the group step
// (when syncPolicy asks for it; its RESULT_ERROR clears RESULT_OK) and the database record; then the
// Samba step (when the Samba module is enabled, whatever the account step gave; RESULT_ERROR with
// RESULT_OK clears RESULT_OK). Returns the combined result flags.
CUINT4 runSyncSteps(const user_Token& user, const SyncConfigData& config, SyncStepCalls& calls);

class SyncLogic : public Velk::Threading::Thread, private SyncStepCalls {
 public:
  // Longest wait on an empty queue before the stop request is looked at again.
  static constexpr CUINT4 IDLE_WAIT_MS = 10;

  // Neither the queue, the trace log, the configuration nor the mutex is owned. Starts nothing.
  SyncLogic(SocketAccptedQueue* queue, SyncLog* log, SyncConfig* config, pthread_mutex_t* serverMutex,
            CUINT4 category);
  ~SyncLogic() override;
  SyncLogic(const SyncLogic&) = delete;
  SyncLogic& operator=(const SyncLogic&) = delete;

  void runImpl() override;

  // Creates the account and the Samba module; true when both exist.
  CBOOL InitModules();
  CBOOL IsInitialised() const { return initialised_.load(std::memory_order_acquire) ? 1 : 0; }
  // Runs before the account step; has no effect.
  CBOOL PreSyncHook(CBOOL before, user_Token& user);
  // Rebuilds the record's group list from the groups the client served: exception groups out, the
  // rest lower-cased one to one, or, with disableEqualGroupMapping, through the group mapping. Only
  // names that pass the account name check stay; a name the request could not carry whole, or one
  // that the check refuses, is left out with a line. At most 5000 groups.
  void FilterGroups(user_Token& user);
  // True when group matches a piece of the comma-separated list (blanks around pieces ignored):
  // equal ignoring case, or, for a piece ending in "*", beginning with the rest of the piece.
  static CBOOL IsExceptGroup(const char* list, const char* group);

  // Serves one connection and closes and deletes the socket. The thread body calls it for every
  // connection it takes from the queue; tests call it directly.
  void ServeConnection(Velk::Net::Socket* socket, Velk::Log::LogDispatcher& log);

  CUINT4 category() const { return category_; }

 private:
  // Steps of the request.
  CUINT4 syncAccount(const user_Token& user) override;
  CUINT4 syncGroups(const user_Token& user) override;
  CUINT4 syncSamba(const user_Token& user, CUINT4 accountResult) override;
  bool isDbLocked() override;
  void updateDb(const char* userName) override;
  void deferDbUpdate(const char* userName) override;

  void setClientName(const Velk::cwstring& name);
  const char* moduleText() const { return clientName_.length() == 0 ? nullptr : clientNameText_; }
  // The account name check on the request's user name and what the conversion reported; null
  // when the request may go on, else the reason.
  const char* userRefusal() const;

  SocketAccptedQueue* queue_;
  std::unique_ptr<user_Token> user_;    // the user data of the request in hand
  std::unique_ptr<user_Token> served_;  // FilterGroups' copy of the served record
  SyncLog* log_;
  SyncConfig* config_;
  const SyncConfigData* configData_;
  SyncSystem* system_;
  SyncSamba* samba_;
  CUINT4 resultFlags_;
  Velk::cwstring clientName_;
  const char* clientNameText_;
  pthread_mutex_t* serverMutex_;
  std::atomic<bool> initialised_;
  CUINT4 category_;
};
