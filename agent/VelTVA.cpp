/*
 * Runs the agent's lifecycle around one AgentServer. InitInstance builds the server and sets up
 * logging, the clock and the user database. It refuses to start while the database is locked,
 * replays kept updates and sets up OpenSSL. It then checks the host name, the home root, the
 * enabled modules and the group mapping, and starts the threads. CheckCommand and SetStopCommand
 * read and set the server's command word, and OnLoopPass retries kept database updates on a timer.
 * stopServer waits for the threads, flushes kept updates and hands over to releaseServer, which
 * the destructor also calls.
 */
#include "agent/VelTVA.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogToSyncLog.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "agent/AgentServer.h"
#include "agent/SyncConfig.h"
#include "agent/SyncLogic.h"
#include "agent/userdb/UserDb.h"
#include "globals/ConfigList.h"
#include "globals/GlobalClock.h"
#include "globals/Runtime.h"
#include "globals/SyncLog.h"
#include "globals/SysLogger.h"
#include "globals/Version.h"
#include "globals/net/VelListener.h"

namespace {

const char* const NL = "\n";
const char* const NAME = AGENT_PROGRAM_NAME;
// How often kept database updates are tried again while the security agent holds its lock.
const CUINT4 DEFERRED_RETRY_MS = 1000;

}  // namespace

VelTVA::VelTVA()
    : server_(nullptr),
      log_(nullptr),
      configData_(nullptr),
      cryptoReady_(false),
      deferredRetry_(DEFERRED_RETRY_MS) {}

VelTVA::~VelTVA() { releaseServer(); }

void VelTVA::releaseServer() {
  // Returning early here lets stopServer and the destructor both call this without a double
  // delete.
  if (server_ == nullptr) return;
  // ~AgentServer stops and joins whatever still runs before it frees anything.
  delete server_;
  server_ = nullptr;
  log_ = nullptr;
  configData_ = nullptr;
  // cryptoReady_ makes OpenSSL cleanup run only after a successful init, and only once, whichever
  // path gets here first.
  if (cryptoReady_) {
    Velk::Security::CryptoProviderOpenSSL::cleanup();
    cryptoReady_ = false;
  }
}

Velk::cwstring VelTVA::GetVersion() { return Velk::cwstring(VELK_VERSION_TEXT); }

CBOOL VelTVA::InitInstance() {
  server_ = new AgentServer();
  // Fails without a log line; server_ stays set and is deleted by the destructor through
  // releaseServer.
  if (server_->config == nullptr) return 0;
  log_ = server_->log;
  Velk::Log::SyncLogDispatcher control(log_, CAT_THRD_CRTL);
  Velk::Log::LogDispatcher& dispatcher = control.dispatcher;

  log_->configure(255, 0x7F, 0, 0);
  GlobalClock::refresh();
  SYSTEMTIME now;
  GlobalClock::copyTime(&now);
  GlobalClock::resetStart();
  InitDb(log_);
  configData_ = server_->config->getData();

  // The lock is checked before kept updates are applied or users counted, so a locked database is
  // not written at start-up.
  if (IsDbLocked()) {
    SysLogger::log(9, "%s database is locked by a SECURITY AGENT. PLEASE UNLOCK THE DATABASE !%s", NAME, NL);
    return 0;
  }
  // Logons that an earlier run had to keep while the database was locked go in before anyone is
  // served; if they cannot, the kept file stays for the retries that follow.
  ApplyDeferredDbUpdates();
  DbInitHook();
  CUINT4 users = CountDbUsers();

  writeControlLine(log_, "%s", NL);
  writeControlLine(log_, "%s", NL);
  writeControlLine(log_, "%s VERSION: %s%s", NAME, VELK_VERSION_TEXT, NL);
  writeControlLine(log_, "%s LOGGING STARTED%s", NAME, NL);
  writeControlLine(log_, "%s", NL);
  writeControlLine(log_, "Current Tavrin Agent user count: %d%s", (int)users, NL);
  writeControlLine(log_, "%s", NL);

  try {
    Velk::Security::CryptoProviderOpenSSL::init();
    cryptoReady_ = true;
  } catch (const Velk::Exception& e) {
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    return 0;
  }

  // The checks run in order and the first failure ends start-up; each one writes its own error.
  if (!GetDomainName() || !GetUserHomeRoot() || !CheckModules()) return 0;
  if (configData_->system.disableEqualGroupMapping != 0 && !CheckGroupMapping()) return 0;
  if (!InitThreads()) return 0;

  // The run word is set only after every needed thread is reported running.
  server_->SetCommandWord(AgentServer::COMMAND_RUN);
  writeControlLine(log_, "%s", NL);
  writeControlLine(log_, "%s service started successfully%s", NAME, NL);
  writeControlLine(log_, "%s", NL);
  return 1;
}

int VelTVA::InitThreads() {
  Velk::Log::SyncLogDispatcher control(log_, CAT_THRD_CRTL);
  Velk::Log::LogDispatcher& dispatcher = control.dispatcher;

  // In single mode only logic[0] is started. inUse bounds both wait predicates, so the idle logic
  // threads are not waited for.
  const bool single = configData_->core.singleLogic != 0;
  const int inUse = single ? 1 : AgentServer::LOGIC_THREADS;
  try {
    server_->listener->run();
    server_->logic[0]->run();
    if (!single) {
      for (int i = 1; i < AgentServer::LOGIC_THREADS; ++i) server_->logic[i]->run();
    } else {
      writeControlLine(log_, "WARNING: Single Logic Thread mode activated!%s", NL);
      SysLogger::log(6, "WARNING: Single Logic Thread mode activated!");
    }
  } catch (const Velk::Exception& e) {
    SysLogger::log(9, "Thread creation ERROR %s terminates itself", NAME);
    dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    writeControlLine(log_, "Thread creation ERROR %s terminates itself%s", NAME, NL);
    // The threads that did start are stopped and joined before anything they use goes.
    stopServer(false);
    return 0;
  }

  auto ready = [&] {
    if (!server_->listener->isStarted()) return false;
    for (int i = 0; i < inUse; ++i)
      if (!server_->logic[i]->IsInitialised()) return false;
    return true;
  };
  auto allRunning = [&] {
    if (!server_->listener->isRunning()) return false;
    for (int i = 0; i < inUse; ++i)
      if (!server_->logic[i]->isRunning()) return false;
    return true;
  };

  // The threads get ready within milliseconds; the wait sleeps rather than spins.
  if (waitForThreadStart(WATCHDOG_MS, ready, allRunning)) return 1;

  // If ready() holds by now, the failure is reported as a timeout; otherwise as an initialisation
  // error.
  const char* word = ready() ? "Timeout" : "Initialisation";
  SysLogger::log(9, "%s ERROR %s terminates itself", word, NAME);
  writeControlLine(log_, "%s ERROR %s terminates itself%s", word, NAME, NL);
  stopServer(false);
  return 0;
}

int VelTVA::CheckCommand() {
  // A missing server reads as COMMAND_STOP, so a polling caller ends instead of dereferencing
  // null. Each stop read writes one control line.
  CUINT4 word = server_ == nullptr ? (CUINT4)AgentServer::COMMAND_STOP : server_->GetCommandWord();
  if (word == AgentServer::COMMAND_STOP) writeControlLine(log_, "Server-stop command received !%s", NL);
  return (int)word;
}

void VelTVA::SetStopCommand() {
  if (server_ != nullptr) server_->SetCommandWord(AgentServer::COMMAND_STOP);
}

void VelTVA::OnLoopPass() {
  // The timer allows at most one attempt per DEFERRED_RETRY_MS (1000 ms), however often the loop
  // passes. It restarts before the attempt, so a failed attempt also waits a full period.
  if (!deferredRetry_.isExpired()) return;
  deferredRetry_.start(DEFERRED_RETRY_MS);
  if (CountDeferredDbUpdates() > 0) ApplyDeferredDbUpdates();
}

int VelTVA::Terminate() {
  stopServer(true);
  return 0;
}

void VelTVA::stopServer(bool orderly) {
  if (server_ == nullptr) return;
  server_->RequestStop();
  while (server_->AnyThreadRunning()) sleepMs(10);
  sleepMs(STOP_PAUSE_MS);
  GlobalClock::refresh();
  // No request is served any more: what the lock still holds back waits in the kept file.
  FlushDeferredDbUpdates();
  if (cryptoReady_) {
    Velk::Security::CryptoProviderOpenSSL::cleanup();
    cryptoReady_ = false;
  }
  // Start-up failures pass false, so they write no success line.
  if (orderly) writeControlLine(log_, "Terminating %s success%s", NAME, NL);
  releaseServer();
}

int VelTVA::ExitInstance() {
  // The database mutex is destroyed only after Terminate, because stopping still flushes kept
  // database updates.
  Terminate();
  DestroyDbMutex();
  return 0;
}

CBOOL VelTVA::GetDomainName() {
  char host[512] = {};
  // Passing one byte less keeps the last byte zero, so a truncated host name is still terminated.
  if (gethostname(host, sizeof host - 1) == 0) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
      // The canonical name must fit fqdn with its terminator. A longer one counts as a failure,
      // and the result list is still freed.
      bool ok = found != nullptr && found->ai_canonname != nullptr &&
                std::strlen(found->ai_canonname) < sizeof server_->config->fqdn;
      if (ok) std::strcpy(server_->config->fqdn, found->ai_canonname);
      freeaddrinfo(found);
      if (ok) return 1;
    }
  }
  SysLogger::log(9, "%s error retrieving Domain Name", NAME);
  writeControlLine(log_, "%s error retrieving Domain Name%s", NAME, NL);
  return 0;
}

VelTVA::HomeRoot VelTVA::ReadHomeRoot(const char* path, char* out, size_t outSize) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return HomeRoot::CANNOT_OPEN;
  HomeRoot result = HomeRoot::NOT_FOUND;
  char line[1024];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // The first line containing HOME= decides, and everything after it is the value; for example
    // "HOME=/home\n" gives "/home".
    const char* at = std::strstr(line, "HOME=");
    if (at == nullptr) continue;
    std::string value(at + 5);
    // Only the line end goes: a file without a final line end keeps its last character.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    // The value needs room for its terminator: with outSize 8, "/home" fits but an 8-character
    // value is TOO_LONG.
    if (value.size() >= outSize) {
      result = HomeRoot::TOO_LONG;
    } else {
      std::memcpy(out, value.c_str(), value.size() + 1);
      result = HomeRoot::FOUND;
    }
    break;
  }
  std::fclose(file);
  return result;
}

CBOOL VelTVA::GetUserHomeRoot() {
  char* root = server_->config->userHomeRoot;
  switch (ReadHomeRoot(USERADD_DEFAULTS, root, sizeof server_->config->userHomeRoot)) {
    case HomeRoot::FOUND:
      return 1;
    case HomeRoot::CANNOT_OPEN:
      SysLogger::log(9, "ERROR opening %s in GetUserHomeRoot()", USERADD_DEFAULTS);
      return 0;
    case HomeRoot::NOT_FOUND:
      SysLogger::log(9, "ERROR retrieving HOME variable from %s", USERADD_DEFAULTS);
      return 0;
    case HomeRoot::TOO_LONG:
      SysLogger::log(9, "ERROR HOME variable from %s is longer than %d characters", USERADD_DEFAULTS,
                     (int)sizeof server_->config->userHomeRoot - 1);
      return 0;
  }
  // Not reached for the four HomeRoot values above.
  return 0;
}

CBOOL VelTVA::CheckModules() {
  // Start-up fails only when both the system module and the Samba module are off.
  if (configData_->system.syncEnabled == 0 && configData_->samba.syncEnabled == 0) {
    SysLogger::log(9, "No module enabled");
    return 0;
  }
  return 1;
}

CUINT4 VelTVA::CountMappedGroups(const ConfigList* mapping, CUINT4 limit) {
  CUINT4 count = 0;
  if (mapping == nullptr) return 0;
  // entry.value need not be terminated, so strnlen bounds it, and the copy is cut to 511
  // characters before strtok_r splits it at commas and semicolons. Each entry adds at most
  // MAX_MAPPED_GROUPS pieces.
  for (int e = 0; e < mapping->count && e < ConfigList::MAX_ENTRIES; ++e) {
    const ConfigListEntry& entry = mapping->entries[e];
    std::string value(entry.value, strnlen(entry.value, sizeof entry.value));
    value.resize(value.size() < 511 ? value.size() : 511);
    char* state = nullptr;
    CUINT4 pieces = 0;
    for (char* piece = strtok_r(value.data(), ",;", &state); piece != nullptr && pieces < MAX_MAPPED_GROUPS;
         piece = strtok_r(nullptr, ",;", &state), ++pieces) {
      // Counting stops at limit + 1, which is enough to show the limit is exceeded. For example,
      // with limit 3 and entries "a,b" and "c;d", the counts go 1, 2, 3, and the fourth piece
      // returns 4.
      if (++count > limit) return count;
    }
  }
  return count;
}

CBOOL VelTVA::CheckGroupMapping() {
  CUINT4 count = CountMappedGroups(configData_->groupMapping, MAX_MAPPED_GROUPS);
  // The count in the error text is where counting stopped, limit + 1, not the full number of
  // pieces.
  if (count <= MAX_MAPPED_GROUPS) return 1;
  SysLogger::log(9, "%s configuration error: Too many groups (%d) in the GROUPMAPPING list!", NAME,
                 (int)count);
  writeControlLine(log_, "%s configuration error: Too many groups (%d) in the GROUPMAPPING list!%s", NAME,
                   (int)count, NL);
  return 0;
}
