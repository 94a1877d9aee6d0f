// An account agent in the test's own process, for the proxy's tests and benchmarks: a TLS listener
// on 127.0.0.1 with a certificate of the test PKI whose connections are served, as its mode says,
// by a fixed set of threads (as the agent's logic threads do; up to WORKERS connections at once,
// held ones included). The mode can change while it runs; it applies to the connections accepted
// after.
//
//   Answer   handshake, read the request, answer with a domain status carrying the set AStatus
//   WrongId  handshake, read the request, answer with a message of another id (4)
//   Silent   handshake, read the request, then say nothing until the client closes
//   NoRead   handshake, then read nothing at all (a large request fills the buffers and stalls)
//   Drop     close the connection before the handshake
//   Mute     take the connection and never start the handshake (what the client sends is dropped)
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velk/DynToken/DynToken.h"
#include "Velk/Types.h"
#include "tests/support/net/TestPki.h"

namespace velktest {

class FakeAgent {
 public:
  enum class Mode { Answer, WrongId, Silent, NoRead, Drop, Mute };
  static constexpr int WORKERS = 8;

  explicit FakeAgent(Mode mode = Mode::Answer, CUINT4 aStatus = 0x10000,
                     const std::string& identity = "agent");
  // Stops accepting, ends every held connection and waits for all threads.
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The answer an agent sends: message 1 holding a domain status with the AStatus.
  static Velk::DynToken::DynToken answerToken(CUINT4 aStatus);

  CUINT4 port() const { return server_.port(); }
  void set(Mode mode, CUINT4 aStatus = 0x10000);
  // Connections accepted and requests read so far.
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // The wire form of the last request read (empty before the first).
  Velk::ByteBuffer lastRequest() const;

 private:
  struct Connection {
    std::unique_ptr<Velk::Net::Socket> socket;
    Mode mode;
    CUINT4 aStatus;
  };
  void acceptLoop();
  void workLoop();
  void serve(Connection& connection);
  // Waits, reading nothing when read is false, until the client closes or the agent stops.
  void hold(Velk::Net::SSLSocketOpenSSL& socket, bool read);
  // Reads and drops the client's bytes, without TLS, until the client closes or the agent stops.
  void mute(int descriptor);
  bool stopping() const { return __atomic_load_n(&stop_, __ATOMIC_ACQUIRE) != 0; }

  TlsServer server_;
  std::atomic<Mode> mode_;
  std::atomic<CUINT4> aStatus_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  CBOOL stop_ = 0;
  mutable std::mutex mutex_;  // over lastRequest_ and queue_
  std::condition_variable queued_;
  Velk::ByteBuffer lastRequest_;
  std::deque<Connection> queue_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velktest
