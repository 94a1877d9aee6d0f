// The agent proxy's server core: owns, for the whole run, the configuration with its domain table,
// the trace log, the accepted-socket queue, the user cache, the listener and the four client
// workers.
//
// Built by VelTVP::InitInstance; no thread is started here. When the configuration cannot be read
// the core holds no configuration (and nothing else), which fails the start. The domain table's
// choiceMutex is the proxy mutex over agent choice and the agents' time-out marks.
#pragma once

#include <atomic>
#include <memory>

#include "Velk/Types.h"
#include "proxy/SyncConfig.h"

class ProxyAgentComm;
class SocketAccptedQueue;
class SyncLog;
class SyncUsersCache;
class VelListener;
namespace Velk {
namespace Log {
class LogDispatcher;
class LogToSyncLog;
}  // namespace Log
}  // namespace Velk

// The program name in the proxy's messages, and its syslog ident.
constexpr char PROXY_PROGRAM_NAME[] = "VelkTVP";

class ProxyServer {
 public:
  static constexpr int WORKERS = 4;
  enum : CUINT4 { COMMAND_STOP = 0, COMMAND_RUN = 3 };

  ProxyServer();
  // Stops and joins every thread that still runs (each worker first joins the domain threads it
  // left behind), closes the connections still queued, then frees the threads, the configuration,
  // the logs, the queue and the cache.
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  CUINT4 GetCommandWord() const { return commandWord_.load(); }
  void SetCommandWord(CUINT4 word) { commandWord_.store(word); }
  // Writes word only while the command word still holds expected (else expected gets its value).
  bool CompareAndSetCommandWord(CUINT4& expected, CUINT4 word) {
    return commandWord_.compare_exchange_strong(expected, word);
  }

  // Builds the listener and the four workers (the first one purges the user cache) and gives them
  // the core's log. The constructor calls it; nothing else does.
  void CreateThreads();
  // Stops, joins and deletes the listener and the four workers.
  void DeleteThreads();
  // Asks the listener and all four workers to stop (also those never started).
  void RequestStop();
  // True while the listener or a worker still runs.
  bool AnyThreadRunning() const;

  SocketAccptedQueue* queue = nullptr;
  SyncLog* log = nullptr;
  Proxy::SyncConfig* config = nullptr;  // null when the configuration could not be read
  // The core's own copy of the data block: the trace log, the listener and the cache take their
  // settings from it; its domains pointer is the shared table.
  std::unique_ptr<ProxyConfigData> snapshot;
  SyncUsersCache* cache = nullptr;
  VelListener* listener = nullptr;
  ProxyAgentComm* workers[WORKERS] = {};
  Velk::Log::LogDispatcher* dispatcher = nullptr;
  Velk::Log::LogToSyncLog* target = nullptr;

 private:
  std::atomic<CUINT4> commandWord_{COMMAND_STOP};
};
