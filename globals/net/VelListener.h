// The listener thread of the account agent and the agent proxy.
//
// It owns the TLS listening socket, accepts every connection and, before any TLS handshake, queues
// it for the serving threads (which perform the handshake, so a slow or silent client never holds
// up the acceptance of others). The agent's listener closes connections from addresses that are
// not on its accept list when bit 0x1 of trustOptionsServer is set; the proxy's refuses none.
// A stop request (terminate flag) is seen within 500 ms.
#pragma once

#include <netinet/in.h>

#include "Velk/Net/SSLSocketOpenSSL.h"
#include "Velk/Threading/Thread.h"
#include "Velk/Types.h"
#include "globals/ConfigList.h"
#include "globals/CoreConfig.h"

class SyncLog;
class SocketAccptedQueue;

class VelListener : public Velk::Threading::Thread {
 public:
  enum class Role {
    Agent,  // binds listenerPort on all addresses; applies the accept list
    Proxy,  // binds listenAddress:listenerPort; requires only the client purpose; refuses none
  };
  static constexpr CUINT4 ACCEPT_INTERVAL_MS = 500;
  static constexpr CUINT4 ACCEPT_LIST_BIT = 0x1;

  // Copies the settings; neither the queue nor the trace log is owned.
  VelListener(SocketAccptedQueue* queue, SyncLog* log, const CoreConfig* settings, Role role = Role::Agent);
  ~VelListener() override;

  // Where the agent's configuration keeps its accept list (read at every check, never changed
  // after start-up).
  void setAcceptList(ConfigList** list);
  // True when the peer's IPv4 address equals one of the list's filled entries (the port does
  // not count). The proxy's listener accepts every peer.
  CBOOL isAccepted(const sockaddr_in& peer);
  // True once the listening socket is bound; start-up waits for it.
  CBOOL isStarted() const { return initialised_.load(std::memory_order_acquire) ? 1 : 0; }
  // The port the listener is bound to (the configured one, or the one the system chose for 0).
  CUINT4 boundPort() const { return boundPort_.load(std::memory_order_acquire); }

  void runImpl() override;

 private:
  void acceptLoop(Velk::Log::LogDispatcher& dispatcher);

  SocketAccptedQueue* queue_;
  Velk::Net::SSLSocketOpenSSL* listenSocket_;
  SyncLog* syncLog_;
  CoreConfig config_;
  std::atomic<bool> initialised_;
  ConfigList** acceptList_;
  Role role_;
  std::atomic<CUINT4> boundPort_;
};
