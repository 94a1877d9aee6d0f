/*
 * Serves TLS connections from a loopback listener on a fixed pool of worker threads. Each
 * connection behaves as the mode in force when it was accepted. The constructor starts the workers
 * and one acceptor. The acceptor packs each socket with a snapshot of mode_ and aStatus_ into a
 * Connection and queues it under mutex_; a worker pops it and runs serve. The one flag stop_ ends
 * it all: the accept call watches it, workers wake on it, and the hold and mute loops poll it, so
 * the destructor can join every thread.
 */
#include "tests/support/net/FakeAgent.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"

namespace velktest {

FakeAgent::FakeAgent(Mode mode, CUINT4 aStatus, const std::string& identity)
    : server_(identity), mode_(mode), aStatus_(aStatus) {
  for (int i = 0; i < WORKERS; i++) workers_.emplace_back([this] { workLoop(); });
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeAgent::~FakeAgent() {
  // The acceptor is joined before the workers are woken, so nothing is queued once they may
  // return; the release store pairs with the acquire load in stopping().
  __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
  acceptor_.join();
  {
    // Notifying under the lock means a worker that has just seen the predicate false is already
    // waiting, so it cannot miss the wake-up.
    std::lock_guard<std::mutex> guard(mutex_);
    queued_.notify_all();
  }
  for (std::thread& t : workers_) t.join();
}

Velk::DynToken::DynToken FakeAgent::answerToken(CUINT4 aStatus) {
  DomainStatusTokenIDs ids;
  Velk::DynToken::DynToken status(TOKEN_DOMAIN_STATUS);
  status.setWString(ids.domain, Velk::cwstring());
  status.setWString(ids.agentName, Velk::cwstring("fake-agent"));
  status.setUINT4(ids.AStatus, aStatus);
  SyncUserTokenIDs s;
  Velk::DynToken::DynToken answer(TOKEN_SYNCUSER);
  answer.setDynToken(s.domainStatus, status);
  return answer;
}

void FakeAgent::set(Mode mode, CUINT4 aStatus) {
  // The two values are separate atomics, so a connection accepted in between may get one new and
  // one old value.
  aStatus_.store(aStatus);
  mode_.store(mode);
}

Velk::ByteBuffer FakeAgent::lastRequest() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastRequest_;
}

void FakeAgent::acceptLoop() {
  while (!stopping()) {
    std::unique_ptr<Velk::Net::Socket> socket;
    try {
      socket.reset(server_.socket().accept(&stop_, 50));
    } catch (const Velk::Exception&) {
      continue;  // a stop (checked above) or a failed accept
    }
    if (!socket) continue;
    connections_++;
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back({std::move(socket), mode_.load(), aStatus_.load()});
    queued_.notify_one();
  }
}

void FakeAgent::workLoop() {
  for (;;) {
    Connection connection;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      queued_.wait(guard, [this] { return stopping() || !queue_.empty(); });
      // A stopping worker drains the queue first. Queued connections are still served, and held
      // ones end at once because hold and mute see stopping(). It returns only when the queue is
      // empty.
      if (queue_.empty()) return;  // stopping
      connection = std::move(queue_.front());
      queue_.pop_front();
    }
    serve(connection);
  }
}

void FakeAgent::serve(Connection& connection) {
  auto* tls = static_cast<Velk::Net::SSLSocketOpenSSL*>(connection.socket.get());
  const Mode mode = connection.mode;
  const CUINT4 aStatus = connection.aStatus;
  // A failure ends the connection; what the proxy makes of it is what the tests look at.
  try {
    if (mode == Mode::Mute) {
      mute(tls->getSocket());
    } else if (mode != Mode::Drop) {
      tls->postAccept(5000);
      if (mode == Mode::NoRead) {
        hold(*tls, false);
      } else {
        SyncUserTokenIDs request;
        request.recv(tls, 5000);
        {
          std::lock_guard<std::mutex> guard(mutex_);
          lastRequest_ = request.serialize();
        }
        requests_++;
        if (mode == Mode::Silent) {
          hold(*tls, true);
        } else if (mode == Mode::WrongId) {
          DomainStatusTokenIDs ids;
          Velk::DynToken::DynToken other(TOKEN_DOMAIN_STATUS);
          other.setUINT4(ids.AStatus, aStatus);
          other.send(tls, 5000);
        } else {
          answerToken(aStatus).send(tls, 5000);
        }
      }
    }
  } catch (const Velk::Exception&) {
  }
  // Reached in every mode, after a caught failure too; Drop comes straight here.
  tls->close();
}

void FakeAgent::mute(int descriptor) {
  char bytes[512];
  while (!stopping()) {
    pollfd ready = {descriptor, POLLIN, 0};
    if (poll(&ready, 1, 20) != 1) continue;
    const ssize_t n = ::recv(descriptor, bytes, sizeof bytes, 0);
    // Zero means the client closed. EAGAIN and EINTR are retried, and any other error ends the
    // wait.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

void FakeAgent::hold(Velk::Net::SSLSocketOpenSSL& socket, bool read) {
  while (!stopping()) {
    if (!read) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    try {
      Velk::ByteBuffer byte;
      socket.readBytes(byte, 1, 20);
    } catch (const Velk::Exception& e) {
      if (!e.isTimeout()) return;  // the client closed
    }
  }
}

}  // namespace velktest
