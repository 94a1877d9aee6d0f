/*
 * Runs the listener thread: runImpl sets up logging and a TLS listening socket from the copied
 * configuration, binds it, and publishes the bound port and then the started flag. acceptLoop then
 * accepts connections until the terminate flag is set, handing each socket to the queue. The agent
 * role first checks the peer address against the accept list through isAccepted. A setup failure
 * is logged and ends the thread, and runImpl frees the listening socket and the thread's crypto
 * state on every path out.
 */
#include "globals/net/VelListener.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <vector>

#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogToSyncLog.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "globals/SyncLog.h"
#include "globals/net/SocketAccptedQueue.h"

namespace {
// Each trace line passes this as its last argument, so the line end is part of the logged text.
const char* const NL = "\n";

// The settings' texts are fixed-size fields that a reader may have filled to the brim.
Velk::cwstring fieldText(const char* field, size_t size) {
  // strnlen stops at the field's size when no zero byte is inside, so a full field is never read
  // past its end.
  return Velk::cwstring(field, (CUINT4)strnlen(field, size));
}

// accept() reads the thread's terminate flag through a byte pointer with atomic loads.
static_assert(sizeof(std::atomic<bool>) == sizeof(CBOOL), "terminate flag is one byte");
}  // namespace

// The copy is zeroed first, so a null settings pointer leaves an all-zero configuration rather
// than indeterminate bytes.
VelListener::VelListener(SocketAccptedQueue* queue, SyncLog* log, const CoreConfig* settings, Role role)
    : queue_(queue),
      listenSocket_(nullptr),
      syncLog_(log),
      initialised_(false),
      acceptList_(nullptr),
      role_(role),
      boundPort_(0) {
  std::memset(&config_, 0, sizeof(config_));
  if (settings != nullptr) config_ = *settings;
}

// The destructor joins the thread first; after runImpl has run, listenSocket_ is null and the
// delete does nothing.
VelListener::~VelListener() {
  // Stopped and joined by the owner before this; the listening socket went with runImpl.
  join();
  delete listenSocket_;
}

void VelListener::setAcceptList(ConfigList** list) { acceptList_ = list; }

// The entry count is capped at MAX_ENTRIES, so a count beyond the array cannot run past it. Each
// value is copied and its last byte forced to zero before parsing. Empty or unparsable entries
// never match, and addresses are compared in network byte order.
CBOOL VelListener::isAccepted(const sockaddr_in& peer) {
  if (role_ == Role::Proxy) return 1;
  if (acceptList_ == nullptr || *acceptList_ == nullptr) return 0;
  const ConfigList* list = *acceptList_;
  int n = list->count < ConfigList::MAX_ENTRIES ? list->count : ConfigList::MAX_ENTRIES;
  for (int i = 0; i < n; i++) {
    const ConfigListEntry& e = list->entries[i];
    char value[sizeof(e.value)];
    std::memcpy(value, e.value, sizeof(value));
    value[sizeof(value) - 1] = 0;
    in_addr a;
    // inet_aton reads the same forms as inet_addr, without mistaking 255.255.255.255 for an error.
    if (value[0] != 0 && inet_aton(value, &a) != 0 && a.s_addr == peer.sin_addr.s_addr) return 1;
  }
  return 0;
}

void VelListener::runImpl() {
  Velk::Log::LogDispatcher dispatcher;
  Velk::Log::LogToSyncLog target(syncLog_, CAT_LISTENER);
  dispatcher.addLog(&target);
  Velk::Security::CryptoProviderOpenSSL::threadInit();

  // With nothrow, a failed allocation yields null instead of throwing; the thread logs it, undoes
  // threadInit and ends.
  listenSocket_ = new (std::nothrow) Velk::Net::SSLSocketOpenSSL(Velk::Net::SSLSocket::MODE_DEFAULT);
  if (listenSocket_ == nullptr) {
    syncLog_->write(CAT_LISTENER, nullptr, 1, "Error creating listener%s", NL);
    Velk::Security::CryptoProviderOpenSSL::threadCleanup();
    return;
  }

  try {
    Velk::cwstring cert = fieldText(config_.tlsCertFile, sizeof(config_.tlsCertFile));
    Velk::cwstring key = fieldText(config_.tlsKeyFile, sizeof(config_.tlsKeyFile));
    Velk::cwstring ca = fieldText(config_.tlsCaFile, sizeof(config_.tlsCaFile));
    Velk::cwstring caPath;
    listenSocket_->setTlsMinVersion(fieldText(config_.tlsMinVersion, sizeof(config_.tlsMinVersion)).c_str());
    listenSocket_->setVerifyContext(cert, key, ca, caPath);

    // Client authentication is always required of connecting peers; the agent also requires the
    // server authentication purpose.
    std::vector<Velk::cwstring> oids;
    oids.push_back(listenSocket_->oidClientAuth);
    if (role_ == Role::Agent) oids.push_back(listenSocket_->oidServerAuth);
    listenSocket_->setRequiredOIDs(oids);

    if (syncLog_->logCertInfo()) {
      Velk::cwstring issuer, subject, from, until, usage;
      listenSocket_->getCertificateInfo(issuer, subject, from, until, usage);
      syncLog_->write(CAT_LISTENER, nullptr, 4, "Using server certificate: %s", NL);
      syncLog_->write(CAT_LISTENER, nullptr, 4, "Issuer:             %s%s", issuer.c_str(), NL);
      syncLog_->write(CAT_LISTENER, nullptr, 4, "Subject:            %s%s", subject.c_str(), NL);
      syncLog_->write(CAT_LISTENER, nullptr, 4, "Extended key usage: %s%s", usage.c_str(), NL);
      syncLog_->write(CAT_LISTENER, nullptr, 4, "Valid from / until: %s / %s%s", from.c_str(), until.c_str(),
                      NL);
      syncLog_->write(CAT_LISTENER, nullptr, 4, "%s", NL);
    }

    // The agent binds the port on all addresses, while the proxy binds only the configured listen
    // address.
    if (role_ == Role::Agent) {
      listenSocket_->bind((CUINT4)config_.listenerPort);
    } else {
      Velk::cwstring address = fieldText(config_.listenAddress, sizeof(config_.listenAddress));
      listenSocket_->bind(address, (CUINT4)config_.listenerPort);
    }
    // The port is stored before the started flag, both with release. A thread that sees isStarted
    // true through the acquire load therefore also sees the bound port.
    boundPort_.store(listenSocket_->getPort(), std::memory_order_release);
    initialised_.store(true, std::memory_order_release);
    syncLog_->write(CAT_LISTENER, nullptr, 1, "Listener thread started successfully%s", NL);
    // acceptLoop handles Velk exceptions itself, so this catch receives only setup failures from
    // socket creation through the bind.
    acceptLoop(dispatcher);
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    syncLog_->write(CAT_LISTENER, nullptr, 1, "Initialisation ERROR listener terminates itself%s", NL);
  }

  if (isTerminating())
    syncLog_->write(CAT_LISTENER, nullptr, 2, "Thread terminated successfully by request%s", NL);
  // Nulled so the destructor's delete does not free it a second time.
  delete listenSocket_;
  listenSocket_ = nullptr;
  Velk::Security::CryptoProviderOpenSSL::threadCleanup();
  dispatcher.removeLog(&target);
}

void VelListener::acceptLoop(Velk::Log::LogDispatcher& dispatcher) {
  // Every accepted connection takes a number, including those then refused by the accept list.
  CUINT4 connectionNr = 1;
  CBOOL* terminate = reinterpret_cast<CBOOL*>(&terminate_);
  while (!isTerminating()) {
    try {
      // The accept wait is bounded by ACCEPT_INTERVAL_MS and checks the terminate flag, so the
      // loop's own isTerminating check comes round at least that often. An exception is logged, a
      // timeout gets an extra line, and the loop goes on.
      Velk::Net::Socket* s = listenSocket_->accept(terminate, ACCEPT_INTERVAL_MS);
      syncLog_->write(CAT_LISTENER, nullptr, 2, "%s", NL);
      CUINT4 nr = connectionNr++;
      const sockaddr_in peer = s->getPeerSockAddr();  // a copy: s may be gone after push
      const unsigned char* a = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
      int peerPort = ntohs(peer.sin_port);
      syncLog_->write(CAT_LISTENER, nullptr, 2,
                      "Connect from %d.%d.%d.%d:%d (Socket:%d) accepted (Connection Nr:%d).%s", a[0], a[1],
                      a[2], a[3], peerPort, s->getSocket(), (int)nr, NL);
      // The accept list applies only to the agent and only when bit 0x1 of trustOptionsServer is
      // set; a refused socket is closed and freed here.
      if (role_ == Role::Agent && (config_.trustOptionsServer & ACCEPT_LIST_BIT) && !isAccepted(peer)) {
        syncLog_->write(CAT_LISTENER, nullptr, 1,
                        "Client %d.%d.%d.%d:%d not in accept list. Closing connection%s", a[0], a[1], a[2],
                        a[3], peerPort, NL);
        s->close();
        delete s;
        continue;
      }
      if (!queue_->push(&s)) {
        syncLog_->write(CAT_LISTENER, nullptr, 1,
                        "Queue full: connection from %d.%d.%d.%d:%d closed (Connection Nr:%d)%s", a[0], a[1],
                        a[2], a[3], peerPort, (int)nr, NL);
      }
    } catch (const Velk::Exception& e) {
      dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
      if (e.isTimeout()) syncLog_->write(CAT_LISTENER, nullptr, 1, "Socket timeout%s", NL);
    }
  }
}
