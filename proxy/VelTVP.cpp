/*
 * Runs the proxy's lifetime. InitInstance builds the ProxyServer, configures its trace log, writes
 * the banner, initialises OpenSSL and the user cache, then InitThreads starts the listener and
 * workers and waits for the listener. CheckCommand is polled for the command word, and stopServer
 * requests the stop, waits for every thread, pauses, releases OpenSSL and frees the core.
 * releaseServer is where the core is freed, also from the destructor, and cryptoReady_ makes the
 * OpenSSL cleanup happen at most once on either path.
 */
#include "proxy/VelTVP.h"

#include <cstdarg>
#include <cstdio>

#include "Velk/Exception.h"
#include "Velk/Log/LogToSyncLog.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "globals/GlobalClock.h"
#include "globals/Runtime.h"
#include "globals/SyncLog.h"
#include "globals/SysLogger.h"
#include "globals/Version.h"
#include "globals/net/VelListener.h"
#include "proxy/ProxyAgentComm.h"
#include "proxy/ProxyServer.h"
#include "proxy/SyncUsersCache.h"

namespace {
const char* const NL = "\n";
const char* const NAME = PROXY_PROGRAM_NAME;
}  // namespace

VelTVP::VelTVP() : server_(nullptr), log_(nullptr), cryptoReady_(false) {}

VelTVP::~VelTVP() { releaseServer(); }

void VelTVP::releaseServer() {
  // A second call, e.g. the destructor after Terminate, does nothing.
  if (server_ == nullptr) return;
  // ~ProxyServer stops and joins whatever still runs before it frees anything.
  delete server_;
  server_ = nullptr;
  // log_ points into the core's objects, so it goes with the core.
  log_ = nullptr;
  if (cryptoReady_) {
    Velk::Security::CryptoProviderOpenSSL::cleanup();
    cryptoReady_ = false;
  }
}

Velk::cwstring VelTVP::GetVersion() { return Velk::cwstring(VELK_VERSION_TEXT); }

CBOOL VelTVP::InitInstance() {
  server_ = new ProxyServer();
  // The core stays in server_ for the destructor to free.
  if (server_->config == nullptr) return 0;
  log_ = server_->log;
  Velk::Log::SyncLogDispatcher control(log_, CAT_THRD_CRTL);

  log_->configure(255, 0x3F, 0, 0);
  GlobalClock::refresh();
  SYSTEMTIME now;
  GlobalClock::copyTime(&now);
  GlobalClock::resetStart();

  writeControlLine(log_, "%s", NL);
  writeControlLine(log_, "%s", NL);
  writeControlLine(log_, "%s VERSION: %s%s", NAME, VELK_VERSION_TEXT, NL);
  writeControlLine(log_, "%s LOGGING STARTED%s", NAME, NL);
  writeControlLine(log_, "%s", NL);
  writeControlLine(log_, "%s", NL);

  try {
    Velk::Security::CryptoProviderOpenSSL::init();
    cryptoReady_ = true;
    // The configured UsrHoldTimeout, in seconds, becomes the cache's hold time.
    server_->cache->init(server_->snapshot->core.UsrHoldTimeout);
  } catch (const Velk::Exception& e) {
    control.dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    // cryptoReady_ may already be set here; releaseServer then does the cleanup when the object is
    // destroyed.
    return 0;
  }

  if (!InitThreads()) return 0;
  // The command word is left as it is: 3 since the core was built, or 0 when a stop came meanwhile.
  writeControlLine(log_, "%s service started successfully%s", NAME, NL);
  return 1;
}

int VelTVP::InitThreads() {
  Velk::Log::SyncLogDispatcher control(log_, CAT_THRD_CRTL);
  try {
    server_->listener->run();
    for (ProxyAgentComm* worker : server_->workers) worker->run();
  } catch (const Velk::Exception& e) {
    SysLogger::log(9, "Thread creation ERROR %s terminates itself", NAME);
    control.dispatcher.logException(__FILE__, __LINE__, __PRETTY_FUNCTION__, e);
    writeControlLine(log_, "Thread creation ERROR %s terminates itself%s", NAME, NL);
    // The threads that did start are stopped and joined before anything they use goes.
    stopServer(false);
    return 0;
  }

  // The listener binds within milliseconds; the workers are not watched.
  VelListener* listener = server_->listener;
  if (waitForThreadStart(
          WATCHDOG_MS, [&] { return listener->isStarted() != 0; }, [&] { return listener->isRunning(); }))
    return 1;

  // A listener that reported its start but was not ready in time is a timeout; one that never
  // started failed in its initialisation.
  const char* word = listener->isStarted() ? "Timeout" : "Initialisation";
  SysLogger::log(9, "%s ERROR %s terminates itself", word, NAME);
  writeControlLine(log_, "%s ERROR %s terminates itself%s", word, NAME, NL);
  stopServer(false);
  return 0;
}

CBOOL VelTVP::OnContinue() {
  writeControlLine(log_, "Server-continue command received !%s", NL);
  SysLogger::log(8, "Server-continue command received !");
  return 1;
}

CBOOL VelTVP::OnPause() {
  writeControlLine(log_, "Server-pause command received !%s", NL);
  SysLogger::log(8, "Server-pause command received !");
  return 0;
}

int VelTVP::CheckCommand() {
  // With no core, e.g. after a failed start released it, the loop is told to stop.
  if (server_ == nullptr) return (int)ProxyServer::COMMAND_STOP;
  const CUINT4 word = server_->GetCommandWord();
  switch (word) {
    case ProxyServer::COMMAND_STOP:
      writeControlLine(log_, "Server-stop command received !%s", NL);
      return (int)word;
    case ProxyServer::COMMAND_RUN:
      return (int)word;
    case COMMAND_CONTINUE:
      OnContinue();
      break;
    case COMMAND_PAUSE:
      OnPause();
      break;
    case COMMAND_PAUSE_CONTINUE:
      OnPause();
      OnContinue();
      break;
    case COMMAND_HOOK:
    case COMMAND_HOOK2:
    case COMMAND_BOTH_HOOKS:
      // Hooks with nothing to do in this daemon.
      break;
    default:
      // Unknown words are returned unchanged and left in place.
      return (int)word;
  }
  // Only a stop may replace the run word again: a SIGINT that came meanwhile is not overwritten.
  CUINT4 expected = word;
  // The swap succeeds only if the word still equals the one read: read 4, a SIGINT stores 0
  // meanwhile, the compare sees 0 and the stop stays.
  server_->CompareAndSetCommandWord(expected, ProxyServer::COMMAND_RUN);
  return (int)word;
}

void VelTVP::SetStopCommand() {
  if (server_ != nullptr) server_->SetCommandWord(ProxyServer::COMMAND_STOP);
}

int VelTVP::Terminate() {
  stopServer(true);
  return 0;
}

void VelTVP::stopServer(bool orderly) {
  if (server_ == nullptr) return;
  // Threads are polled every 10 ms until none runs, with no upper limit.
  server_->RequestStop();
  // A worker ends between connections, after the domain threads of its request.
  while (server_->AnyThreadRunning()) sleepMs(10);
  sleepMs(STOP_PAUSE_MS);
  if (cryptoReady_) {
    Velk::Security::CryptoProviderOpenSSL::cleanup();
    cryptoReady_ = false;
  }
  // Only Terminate passes true; a failed start stops the same way without the success line.
  if (orderly) writeControlLine(log_, "Terminating %s success%s", NAME, NL);
  // OpenSSL is already released here, so releaseServer skips it.
  releaseServer();
}

// The skeleton's exit path is the orderly stop, ending with the success line.
int VelTVP::ExitInstance() { return Terminate(); }
