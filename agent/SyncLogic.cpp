/*
 * Serves account-sync requests on a logic thread. runImpl prepares the crypto library and the
 * account and Samba modules, then takes accepted sockets from the queue one at a time and hands
 * each one to ServeConnection. ServeConnection completes the TLS handshake and checks the peer
 * certificate. It reads one request under the receive timeout and the caller's time budget. For a
 * full request it rebuilds the group list (FilterGroups) and runs runSyncSteps, which reaches the
 * modules and the user database through this object's SyncStepCalls overrides. user_, served_,
 * resultFlags_ and the client name are per-connection state reused across connections.
 */
#include "agent/SyncLogic.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogToSyncLog.h"
#include "Velk/Net/SSLSocket.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "Velk/Time/TTLTimer.h"
#include "agent/SyncConfig.h"
#include "agent/SyncSamba.h"
#include "agent/SyncSystem.h"
#include "agent/userdb/UserDb.h"
#include "globals/AccountName.h"
#include "globals/GlobalClock.h"
#include "globals/StringHelpers.h"
#include "globals/SyncLog.h"
#include "globals/net/PeerCertificateLog.h"
#include "globals/net/SocketAccptedQueue.h"

using Velk::cwstring;
using Velk::DynToken::DynToken;
using Velk::DynToken::DynTokenHelper;

namespace {

// Passed as the last %s argument of every trace line, whose formats all end with that %s.
const char* const NL = "\n";

// Widths of the texts the filter works on.
constexpr size_t EXCEPT_LIST_WIDTH = 2047;
// Longest mapping value that is split into groups; a longer value is cut to this many characters
// before splitting.
constexpr size_t MAPPING_VALUE_WIDTH = 511;

// A field of a fixed-size record as a bounded text.
std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

CUINT4 runSyncSteps(const user_Token& user, const SyncConfigData& config, SyncStepCalls& calls) {
  CUINT4 flags = 0;
  if (config.system.syncEnabled != 0) {
    flags = calls.syncAccount(user);
    if (flags & RESULT_OK) {
      if (config.system.syncPolicy & SYNC_POLICY_GROUP_BITS) {
        flags |= calls.syncGroups(user);
        // Example: RESULT_OK from the account step and RESULT_ERROR from the groups give OK|ERROR,
        // which becomes ERROR alone. The database step below still runs because it sits inside the
        // earlier RESULT_OK test.
        if (flags & RESULT_ERROR) flags &= ~(CUINT4)RESULT_OK;
      }
      // The account exists and took the logon: record it, also when only the groups failed.
      if (!calls.isDbLocked())
        calls.updateDb(user.userName);
      else
        calls.deferDbUpdate(user.userName);
    }
  }
  if (config.samba.syncEnabled != 0) {
    // Samba receives the flags gathered so far, so RESULT_CREATED or RESULT_PASSWORD_CHANGED from
    // the account step reach it; with the account module disabled it receives 0.
    flags |= calls.syncSamba(user, flags);
    // Only the pair is resolved: RESULT_ERROR without RESULT_OK stays as it is.
    if ((flags & RESULT_ERROR) && (flags & RESULT_OK)) flags &= ~(CUINT4)RESULT_OK;
  }
  return flags;
}

// Reads the configuration data pointer once. The modules are created later by InitModules on the
// thread itself, so construction allocates only the two user records.
SyncLogic::SyncLogic(SocketAccptedQueue* queue, SyncLog* log, SyncConfig* config,
                     pthread_mutex_t* serverMutex, CUINT4 category)
    : queue_(queue),
      user_(new user_Token()),
      served_(new user_Token()),
      log_(log),
      config_(config),
      configData_(config->getData()),
      system_(nullptr),
      samba_(nullptr),
      resultFlags_(0),
      clientNameText_(nullptr),
      serverMutex_(serverMutex),
      initialised_(false),
      category_(category) {
  if (configData_->system.syncEnabled == 0)
    log_->write(category_, nullptr, 1, "SYSTEM module disabled%s", NL);
}

SyncLogic::~SyncLogic() {
  // The body uses this object's members: it must have ended before they go.
  setTerminate();
  join();
  delete system_;
  delete samba_;
}

// Creates only a module that is still missing, so a call after a partial failure retries just that
// one. std::nothrow turns a failed allocation into null rather than an exception.
CBOOL SyncLogic::InitModules() {
  if (system_ == nullptr) system_ = new (std::nothrow) SyncSystem(log_, config_, serverMutex_, category_);
  if (samba_ == nullptr) samba_ = new (std::nothrow) SyncSamba(log_, config_, category_);
  bool ready = system_ != nullptr && samba_ != nullptr;
  // The release store pairs with the acquire load in IsInitialised, so a thread that sees true
  // also sees both module pointers.
  initialised_.store(ready, std::memory_order_release);
  return ready ? 1 : 0;
}

CBOOL SyncLogic::PreSyncHook(CBOOL, user_Token&) { return 1; }

CUINT4 SyncLogic::syncAccount(const user_Token& user) { return system_->Sync(user); }
CUINT4 SyncLogic::syncGroups(const user_Token& user) { return system_->SyncGroups(user); }
CUINT4 SyncLogic::syncSamba(const user_Token& user, CUINT4 accountResult) {
  return samba_->Sync(user, accountResult);
}
bool SyncLogic::isDbLocked() { return IsDbLocked(); }
void SyncLogic::updateDb(const char* userName) { UpdateDbUser(userName, 0); }
void SyncLogic::deferDbUpdate(const char* userName) {
  // Kept with the time of this logon, and written once the security agent has let go of the lock.
  DeferDbUpdate(userName, GlobalClock::seconds());
}

// clientNameText_ caches clientName_.c_str() for the log calls and must be renewed on every
// assignment, which is why the name is only set through here.
void SyncLogic::setClientName(const cwstring& name) {
  clientName_ = name;
  clientNameText_ = clientName_.c_str();
}

// The conversion's own refusal wins. Otherwise the user name goes through the account name check,
// read as a bounded copy because the field need not be terminated.
const char* SyncLogic::userRefusal() const {
  if (const char* r = user_->refusal()) return r;
  return accountNameRefusal(fieldText(user_->userName, sizeof user_->userName).c_str(), USER_NAME_MAX);
}

void SyncLogic::runImpl() {
  // Per-thread crypto setup comes first; both exits below undo it with threadCleanup.
  Velk::Security::CryptoProviderOpenSSL::threadInit();
  if (!InitModules()) {
    log_->write(category_, nullptr, 1, "ERROR Logic Thread initialisation%s", NL);
    Velk::Security::CryptoProviderOpenSSL::threadCleanup();
    return;
  }
  // Exceptions caught in ServeConnection reach the trace log through this dispatcher and target,
  // which live for the whole loop.
  Velk::Log::LogDispatcher dispatcher;
  Velk::Log::LogToSyncLog target(log_, category_);
  dispatcher.addLog(&target);

  while (!isTerminating()) {
    Velk::Net::Socket* socket = nullptr;
    // popWait gives false after IDLE_WAIT_MS with nothing queued, so the loop rereads the stop
    // flag; a socket it did take is served and deleted before the flag is read again.
    if (queue_->popWait(&socket, IDLE_WAIT_MS)) ServeConnection(socket, dispatcher);
  }

  log_->write(category_, nullptr, 2, "Thread terminated successfully by request%s", NL);
  Velk::Security::CryptoProviderOpenSSL::threadCleanup();
  dispatcher.removeLog(&target);
}

void SyncLogic::ServeConnection(Velk::Net::Socket* socket, Velk::Log::LogDispatcher& dispatcher) {
  // Clears what the previous connection left, so its client name and flags never appear in this
  // connection's lines or answer.
  setClientName(cwstring());
  resultFlags_ = 0;
  Velk::Time::TimerMs syncTime;
  SyncUserTokenIDs request;
  UserTokenIDs userIds;
  DomainStatusTokenIDs statusIds;
  DynToken userData(TOKEN_USER);
  const int descriptor = socket->getSocket();
  // A socket that is not TLS is rejected inside the try below, so it still reaches the close and
  // delete at the end.
  auto* tls = dynamic_cast<Velk::Net::SSLSocket*>(socket);

  // rcvTimeout is in seconds. receiveTimer bounds the handshake and the request read together,
  // each call getting only what is left.
  const CUINT4 receiveMs = secondsToMs(configData_->core.rcvTimeout);
  Velk::Time::TTLTimer receiveTimer(receiveMs);
  Velk::Time::TTLTimer budgetTimer(receiveTimer.remaining());
  try {
    if (tls == nullptr) VELK_THROW(0, "Connection (Socket:%d) is not a TLS connection", descriptor);
    tls->postAccept(receiveTimer.remaining());

    logPeerCertificate(log_, category_, tls);

    std::vector<cwstring> purposes{tls->oidClientAuth, tls->oidServerAuth, tls->oidProxy};
    tls->setRequiredOIDs(purposes);
    // Only the agent proxy may ask for account changes: its purpose is always required.
    CUINT4 verifyFlags = Velk::Net::SSLSocket::VERIFY_REQUIRED_OIDS;
    // Bit 0x100 of trustOptionsServer adds the subject-name check; the purpose check is set
    // regardless.
    if (configData_->core.trustOptionsServer & 0x100)
      verifyFlags |= Velk::Net::SSLSocket::VERIFY_SUBJECT_NAME;
    tls->verifyPeerCertificate(verifyFlags);
    log_->write(category_, moduleText(), 4, "TLS handshake completed successfully (Socket:%d)%s", descriptor,
                NL);

    request.recv(socket, receiveTimer.remaining());

    const CUINT4 timeBudget = request.getUINT4(request.timeBudget, 1);
    const CUINT4 spent = receiveTimer.elapsed();
    // Example: a budget of 3000 ms with 400 ms spent receiving leaves 2600 ms for the steps and
    // the answer. When receiving took the whole budget or more, the timer starts at 0 instead of
    // wrapping the unsigned subtraction.
    budgetTimer.start(spent < timeBudget ? timeBudget - spent : 0);

    const CUINT4 clientType = request.getUINT4(request.clientType, 1);
    const bool typeAllowed =
        clientType == Velk::DynToken::CLIENT_PROXY || clientType == Velk::DynToken::CLIENT_REPLICATOR;
    // Either case sets RESULT_NO_REPLY, so the connection is closed unanswered; only the
    // disallowed type gets a log line.
    if (budgetTimer.isExpired() || !typeAllowed) {
      if (!typeAllowed) {
        cwstring name = DynTokenHelper::getClientTypeName(request, request.clientType);
        log_->write(category_, moduleText(), 1, "Client Type \"%s\" is not allowed (Socket:%d)%s",
                    name.c_str(), descriptor, NL);
      }
      resultFlags_ |= RESULT_NO_REPLY;
    } else {
      // Version and build date are read and not used further.
      request.getWString(request.clientVersion, 1);
      request.getWString(request.buildDate, 1);
      userData = request.getDynToken(request.userData);

      // Only the bits in REQUEST_KIND_MASK choose the kind. A kind other than 1, 2 or 3 runs
      // nothing and is answered with flags 0.
      const CUINT4 kind = userData.getUINT4(userIds.requestFlags, 1) & REQUEST_KIND_MASK;
      if (kind == REQUEST_KIND_FULL) {
        setClientName(userData.getWString(userIds.clientName, 1));
        userData.getWString(userIds.userName, 1);
        DynTokenHelper::ConvertToUserToken(userData, user_.get(), nullptr, DynTokenHelper::KeptRecord{});
        if (const char* reason = userRefusal()) {
          log_->write(category_, moduleText(), 1, "Request for user %s refused: %s%s",
                      fieldText(user_->userName, sizeof user_->userName).c_str(), reason, NL);
          // Assigned, not or-ed: a refused request reports only RESULT_ERROR and runs no step.
          resultFlags_ = RESULT_ERROR;
        } else {
          FilterGroups(*user_);
          PreSyncHook(1, *user_);
          resultFlags_ = runSyncSteps(*user_, *configData_, *this);
        }
      } else if (kind == 2 || kind == 3) {
        // Kinds 2 and 3 only convert the user name; no step runs and the answer carries flags 0.
        setClientName(cwstring());
        DynTokenHelper::ConvertToUserTokenName(userData, user_.get(), nullptr, DynTokenHelper::KeptRecord{});
      }
    }

    if (!(resultFlags_ & RESULT_NO_REPLY)) {
      char host[256] = {};
      // The buffer starts zeroed and the call gets one byte less, so the last byte stays 0 even if
      // the name is cut. A failure sends an empty agent name.
      if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
      DynToken status(TOKEN_DOMAIN_STATUS);
      status.setWString(statusIds.domain, cwstring());
      status.setWString(statusIds.agentName, cwstring(host));
      status.setUINT4(statusIds.AStatus, resultFlags_);
      DynToken answer(TOKEN_SYNCUSER);
      answer.setDynToken(request.domainStatus, status);
      // Sending uses what is left of the caller's budget, not the receive timeout.
      answer.send(socket, budgetTimer.remaining());
      const sockaddr_in& peer = socket->getPeerSockAddr();
      // s_addr is in network order, so its bytes read first to last give the dotted address; the
      // port needs ntohs.
      const unsigned char* a = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
      log_->write(category_, moduleText(), 4,
                  "Domain response successfully sent to: %d.%d.%d.%d:%d (Socket:%d)%s", a[0], a[1], a[2],
                  a[3], (int)ntohs(peer.sin_port), descriptor, NL);
    }
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    // Before a client name is known, the peer's address and port identify the connection in the
    // log.
    if (clientName_.length() == 0) {
      cwstring peer = socket->getPeerAddressPort();
      log_->write(
          category_, nullptr, 1,
          "Exception occured. Domain response not sent to client: %s socket:%d (closing connection)%s",
          peer.c_str(), descriptor, NL);
    } else {
      log_->write(
          category_, moduleText(), 1,
          "Exception occured. Domain response not sent to client: %s socket:%d (closing connection)%s",
          clientNameText_, descriptor, NL);
    }
    if (e.isTimeout())
      log_->write(category_, moduleText(), 1, "Socket timeout for Client: %s (Socket:%d)%s",
                  clientName_.length() == 0 ? "" : clientNameText_, descriptor, NL);
  } catch (const std::exception& e) {
    // Storage ran out or the like: the request is abandoned as any other failed one.
    log_->write(
        category_, moduleText(), 1,
        "Exception occured (%s). Domain response not sent to client: %s socket:%d (closing connection)%s",
        e.what(), clientName_.length() == 0 ? "" : clientNameText_, descriptor, NL);
  }

  try {
    // A throwing close is only logged, so that the delete and the timing line below are still
    // reached.
    socket->close();
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
  }
  delete socket;
  log_->write(category_, moduleText(), 4, "Sync time: %d ms for Client: %s%s", (int)syncTime.elapsed(),
              clientName_.length() == 0 ? "" : clientNameText_, NL);
}

CBOOL SyncLogic::IsExceptGroup(const char* list, const char* group) {
  // The list is read to at most EXCEPT_LIST_WIDTH characters and split at commas.
  return ListMatchWild(list, EXCEPT_LIST_WIDTH, ",", group) ? 1 : 0;
}

void SyncLogic::FilterGroups(user_Token& user) {
  // The served record stays as the conversion left it; the record's own list is built anew. Both
  // keep the record's group rule (zeros beyond the stored groups), so only the slots in use are
  // copied and cleared; the copy's slots beyond them are never read.
  const CUINT4 inUse = user.storedGroupCount();
  char* served = reinterpret_cast<char*>(served_.get());
  const char* from = reinterpret_cast<const char*>(&user);
  constexpr size_t groupsAt = offsetof(user_Token, groups);
  constexpr size_t groupsEnd = groupsAt + sizeof(user_Token::groups);
  // Example: with 3 slots in use this copies everything before groups plus 3 * USER_GROUP_WIDTH
  // bytes. The next copy takes everything after the groups array.
  std::memcpy(served, from, groupsAt + (size_t)inUse * USER_GROUP_WIDTH);
  std::memcpy(served + groupsEnd, from + groupsEnd, sizeof(user_Token) - groupsEnd);
  // Only the slots in use and their unfit marks are cleared; groupCount 0 makes append fill from
  // the first slot.
  std::memset(user.groups, 0, (size_t)inUse * USER_GROUP_WIDTH);
  std::memset(user.groupUnfit, 0, inUse);
  user.groupCount = 0;

  const SystemConfig& system = configData_->system;
  const std::string exceptGroups = fieldText(system.exceptGroups, sizeof system.exceptGroups);
  const std::string userName = fieldText(served_->userName, sizeof served_->userName);
  // The served count is reported rather than the stored one, since the client may have served more
  // groups than the record holds.
  const CUINT4 servedCount = served_->groupCount;
  bool full = false;
  bool tooManyReported = false;

  // Logs the served count against the given limit and marks the report as done, so the check after
  // the loop does not log it again.
  auto reportTooMany = [&](CUINT4 inList) {
    log_->write(category_, moduleText(), 1, "To many groups %d ( MAX=%d ) served by client for user %s!%s",
                (int)servedCount, (int)inList, userName.c_str(), NL);
    tooManyReported = true;
  };
  // Once full is set, every later call returns at once and the loops below stop on it too. A name
  // the account name check refuses is logged and skipped without counting toward the limit.
  auto append = [&](const char* name) {
    if (full) return;
    if (const char* reason = accountNameRefusal(name, GROUP_NAME_MAX)) {
      log_->write(category_, moduleText(), 1,
                  "Group %s left out of user %s's supplementary group list: name %s%s", name,
                  userName.c_str(), reason, NL);
      return;
    }
    if (user.groupCount >= USER_MAX_GROUPS) {
      reportTooMany(user.groupCount);
      full = true;
      return;
    }
    std::memcpy(user.groups[user.groupCount], name, std::strlen(name) + 1);  // checked: at most 255
    ++user.groupCount;
  };
  auto exceptLine = [&](const char* group) {
    log_->write(category_, moduleText(), 4,
                "Group %s (member of except groups) deleted from user %s's supplemantary group list%s", group,
                userName.c_str(), NL);
  };

  const CUINT4 stored = served_->storedGroupCount();
  for (CUINT4 i = 0; i < stored && !full; ++i) {
    char group[USER_GROUP_WIDTH];
    // The name is copied and terminated at its last byte, so a slot filled to its width still
    // gives a bounded name.
    std::memcpy(group, served_->groups[i], USER_GROUP_WIDTH);
    group[USER_GROUP_WIDTH - 1] = 0;
    if (served_->groupUnfit[i] != 0) {
      // The request could not carry this name whole: a cut or altered name must not become a group.
      log_->write(category_, moduleText(), 1,
                  "Group %s left out of user %s's supplementary group list: the name did not arrive whole%s",
                  group, userName.c_str(), NL);
      continue;
    }

    // Without the mapping switch each group maps to itself: except groups leave, the rest are
    // lower-cased and appended. The except check ignores case, so running it before lower-casing
    // changes nothing.
    if (system.disableEqualGroupMapping == 0) {
      if (IsExceptGroup(exceptGroups.c_str(), group)) {
        exceptLine(group);
        continue;
      }
      StrLower(group);
      append(group);
      continue;
    }

    // In mapping mode a served group that matches no entry is dropped. A group that matches
    // several entries contributes once for each, because append does not look for names already
    // listed.
    const ConfigList* mapping = configData_->groupMapping;
    const int entries = mapping == nullptr ? 0 : mapping->count;
    // The loop also stops at ConfigList::MAX_ENTRIES, whatever count says.
    for (int e = 0; e < entries && e < ConfigList::MAX_ENTRIES && !full; ++e) {
      const ConfigListEntry& entry = mapping->entries[e];
      const std::string name = fieldText(entry.name, sizeof entry.name);
      if (StrICmp(group, name.c_str()) == 0) {
        // A cut copy is split, because StrTokR writes into the text it splits and the
        // configuration itself must stay untouched.
        std::string value = fieldText(entry.value, sizeof entry.value).substr(0, MAPPING_VALUE_WIDTH);
        char* state = nullptr;
        CUINT4 pieces = 0;
        // Both ',' and ';' separate pieces. Blank and except pieces also advance the counter,
        // since continue still runs the increment, so at most USER_MAX_GROUPS pieces of one value
        // are looked at.
        for (char* piece = StrTokR(value.data(), ",;", &state);
             piece != nullptr && pieces < USER_MAX_GROUPS && !full;
             piece = StrTokR(nullptr, ",;", &state), ++pieces) {
          // Sized for the whole piece and its terminator, which trimming cannot exceed.
          std::string local(std::strlen(piece) + 1, '\0');
          TrimSpaces(local.data(), piece);
          if (local[0] == 0) continue;  // a piece of blanks only names no group
          if (IsExceptGroup(exceptGroups.c_str(), local.c_str())) {
            exceptLine(local.c_str());
            continue;
          }
          append(local.c_str());
        }
      } else if (StrMatchWild(group, name.c_str()) == 0) {
        if (!IsExceptGroup(exceptGroups.c_str(), group)) append(group);
      }
    }
  }

  // Names beyond the record's 5000 never arrived: say so rather than drop them silently.
  if (servedCount > USER_MAX_GROUPS && !tooManyReported) reportTooMany(USER_MAX_GROUPS);
}
