// The account agent's server core: owns, for the whole run, the configuration, the trace log, the
// accepted-socket queue, the listener, the four logic threads and the server mutex.
//
// Built by VelTVA::InitInstance; no thread is started here. When the configuration cannot be read
// the core holds no configuration (and nothing else), which fails the start.
#pragma once

#include <pthread.h>

#include <atomic>

#include "Velk/Types.h"

class SocketAccptedQueue;
class SyncConfig;
class SyncLog;
class SyncLogic;
class VelListener;
namespace Velk {
namespace Log {
class LogDispatcher;
class LogToSyncLog;
}  // namespace Log
}  // namespace Velk

// The program name in the agent's messages, and its syslog ident.
constexpr char AGENT_PROGRAM_NAME[] = "velktva_sys";

class AgentServer {
 public:
  static constexpr int LOGIC_THREADS = 4;
  enum : CUINT4 { COMMAND_STOP = 0, COMMAND_RUN = 3 };

  AgentServer();
  // Stops and joins every thread that still runs, closes the connections still queued, then frees
  // the threads, the configuration, the logs and the queue.
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  CUINT4 GetCommandWord() const { return commandWord_.load(); }
  void SetCommandWord(CUINT4 word) { commandWord_.store(word); }

  // Asks the listener and all four logic threads to stop (also those never started).
  void RequestStop();
  // True while the listener or a logic thread still runs.
  bool AnyThreadRunning() const;

  SocketAccptedQueue* queue = nullptr;
  SyncLog* log = nullptr;
  SyncConfig* config = nullptr;  // null when the configuration could not be read
  pthread_mutex_t serverMutex;
  VelListener* listener = nullptr;
  SyncLogic* logic[LOGIC_THREADS] = {};
  Velk::Log::LogDispatcher* dispatcher = nullptr;
  Velk::Log::LogToSyncLog* target = nullptr;

 private:
  std::atomic<CUINT4> commandWord_{COMMAND_STOP};
  bool mutexReady_ = false;
};
