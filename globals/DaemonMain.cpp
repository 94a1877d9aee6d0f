/*
 * Detaches the process, writes the pid file, creates the application and drives its command loop
 * until a stop. The signal handler and the main thread share only three atomics: the handler
 * counts signals, and each loop pass drains the counts and turns a SIGINT into SetStopCommand.
 * stopSeen stays set for start-up waits. Every system call goes through DaemonPlatform, so tests
 * can replace it. Once created, the application object is deleted on every path.
 */
#include "globals/DaemonMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "Velk/Time/TTLTimer.h"
#include "globals/GlobalClock.h"
#include "globals/Runtime.h"
#include "globals/SysLogger.h"
#include "globals/Version.h"

namespace {

// Written by the signal handler, read by the main thread: lock-free atomics only.
std::atomic<CUINT4> pendingStops{0};
std::atomic<CUINT4> pendingIllegal{0};
// Unlike the counters, this stays true once set; only daemonMain resets it.
std::atomic<bool> stopSeen{false};
static_assert(std::atomic<CUINT4>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void say(DaemonPlatform& platform, CUINT4 level, const char* format, ...) VELK_PRINTF(3, 4);
void say(DaemonPlatform& platform, CUINT4 level, const char* format, ...) {
  // The text is formatted here and handed over finished, so the platform's syslog never sees a
  // format; vsnprintf cuts longer text at MAX_TEXT.
  char text[SysLogger::MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform.syslog(level, text);
}

// The decimal process id, no line end, in a file that belongs to this process alone: never reached
// through a symbolic link, mode 0600 even when an older file was there.
void writePidFile(const DaemonTexts& texts, DaemonPlatform& platform) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link. The mode 0600 applies only
  // when the file is created, hence the fchmod below for an older file.
  int fd = open(texts.pidFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    say(platform, texts.pidFileFailedLevel, "%s", texts.pidFileFailed);
    return;
  }
  char text[16];
  int length = snprintf(text, sizeof text, "%d", (int)getpid());
  bool written = fchmod(fd, 0600) == 0;
  ssize_t n = written ? write(fd, text, length) : -1;
  // errno is saved before close, which can overwrite it. A close failure counts only when the
  // fchmod succeeded.
  int error = errno;
  if (close(fd) != 0 && written) {
    error = errno;
    n = -1;
  }
  // Catches a failed fchmod, a failed or short write, and a failed close.
  if (!written || n != length)
    say(platform, texts.pidFileFailedLevel, "Error writing %s (ErrorCode: %d)", texts.pidFile, error);
}

// Logs the signals that came since the last pass and hands a stop to the application.
void takeSignals(DaemonApplication* app, const DaemonTexts& texts, DaemonPlatform& platform) {
  // exchange(0) takes the whole count at once; signals arriving while it logs wait for the next
  // pass. Each signal gets one line.
  for (CUINT4 n = pendingIllegal.exchange(0); n > 0; --n)
    say(platform, texts.illegalSignalLevel, "%s", texts.illegalSignal);
  CUINT4 stops = pendingStops.exchange(0);
  for (CUINT4 n = stops; n > 0; --n) say(platform, DAEMON_LOG_INFO, "SIGINT received");
  // One SetStopCommand per pass, however many SIGINTs came.
  if (stops > 0) app->SetStopCommand();
}

void runDaemon(DaemonApplication* app, const DaemonTexts& texts, DaemonPlatform& platform) {
  GlobalClock::init();
  if (!app->InitInstance()) {
    say(platform, DAEMON_LOG_ERROR, "Could not initialize application!");
    // The application stops whatever threads it had started before anything they use goes.
    delete app;
    GlobalClock::destroy();
    return;
  }
  say(platform, DAEMON_LOG_INFO, texts.started, texts.ident);
  for (;;) {
    // Signals are taken before CheckCommand, so a stop that came during InitInstance or the pause
    // ends the loop in this same pass.
    takeSignals(app, texts, platform);
    if (app->CheckCommand() == 0) break;
    GlobalClock::refresh();
    sleepMs(texts.loopIntervalMs);
    app->OnLoopPass();
  }
  // ExitInstance runs only after a successful InitInstance; the failure path above only deletes.
  app->ExitInstance();
  delete app;
  GlobalClock::destroy();
  say(platform, DAEMON_LOG_INFO, texts.shutdown, texts.ident);
}

void startApplication(DaemonApplication* (*create)(), const DaemonTexts& texts, DaemonPlatform& platform) {
  DaemonApplication* app = create();
  say(platform, DAEMON_LOG_INFO, "%s VERSION: %s", texts.ident, VELK_VERSION_TEXT);
  // On this failure SIGINT is still blocked; daemonMain's mask restorer clears that on return.
  if (!app->SetWorkingDirectory()) {
    say(platform, DAEMON_LOG_ERROR, "Error setting working directory for the %s daemon!", texts.ident);
    delete app;
    return;
  }
  if (!platform.installSignalHandler()) {
    say(platform, DAEMON_LOG_ERROR, "Error installing signal handler");
    delete app;
    return;
  }
  // A SIGINT that came before the handler was in place has waited, blocked; it arrives now.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // Unblocks only in this thread.
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  runDaemon(app, texts, platform);
}

}  // namespace

// Touches nothing but the lock-free atomics.
extern "C" void daemonSignalHandler(int signal) {
  if (signal == SIGINT) {
    stopSeen.store(true);
    pendingStops.fetch_add(1);
  } else {
    pendingIllegal.fetch_add(1);
  }
}

bool daemonStopRequested() { return stopSeen.load(); }

bool waitForThreadStart(CUINT4 timeoutMs, const std::function<bool()>& ready,
                        const std::function<bool()>& running) {
  Velk::Time::TTLTimer watchdog(timeoutMs);
  while (!watchdog.isExpired()) {
    // ready is looked at before running, so a thread that became ready and already ended still
    // counts as started. A stop is only honoured while the thread still runs.
    if (ready()) return true;
    if (!running()) return false;
    if (daemonStopRequested()) return true;
    sleepMs(1);
  }
  return false;
}

void DaemonPlatform::openSyslog(const char* ident) { SysLogger::open(ident); }

void DaemonPlatform::syslog(CUINT4 level, const char* text) { SysLogger::log(level, "%s", text); }

pid_t DaemonPlatform::forkProcess() { return fork(); }

pid_t DaemonPlatform::newSession() { return setsid(); }

int DaemonPlatform::closeDescriptor(int fd) { return close(fd); }

bool DaemonPlatform::reopenOnNull(int fd) {
  // Not close-on-exec: the standard descriptors of the daemon are what its commands inherit.
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return false;
  // open returns the lowest free number, so right after fd was closed it is usually fd itself;
  // closing it would undo the reopen.
  if (null == fd) return true;
  bool ok = dup2(null, fd) == fd;
  close(null);
  return ok;
}

bool DaemonPlatform::installSignalHandler() {
  struct sigaction action = {};
  action.sa_handler = daemonSignalHandler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call interrupted by SIGINT may return EINTR.
  action.sa_flags = 0;
  return sigaction(SIGINT, &action, nullptr) == 0;
}

int daemonMain(int argc, char** argv, const DaemonTexts& texts, DaemonApplication* (*create)(),
               DaemonPlatform& platform) {
  // Cleared so that a further call in the same process starts without earlier signals.
  pendingStops.store(0);
  pendingIllegal.store(0);
  stopSeen.store(false);

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // The old mask is restored by MaskRestorer on every return, including the parents' returns after
  // each fork.
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  struct MaskRestorer {
    sigset_t* mask;
    ~MaskRestorer() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restorer{&previous};

  platform.openSyslog(texts.ident);
  pid_t pid = platform.forkProcess();
  if (pid < 0) {
    say(platform, DAEMON_LOG_ERROR, texts.firstForkFailed, errno);
    return 0;
  }
  if (pid > 0) return 0;
  if (platform.newSession() < 0) {
    say(platform, DAEMON_LOG_ERROR, "%s", texts.setsidFailed);
    return 1;
  }
  pid = platform.forkProcess();
  if (pid < 0) {
    say(platform, DAEMON_LOG_ERROR, texts.secondForkFailed, errno);
    return 0;
  }
  // The second fork leaves the daemon outside the session leader, so it cannot gain a controlling
  // terminal again.
  if (pid > 0) return 0;

  umask(0);
  for (int fd = 0; fd <= 2; ++fd) {
    if (platform.closeDescriptor(fd) != 0) {
      say(platform, DAEMON_LOG_ERROR, texts.closeFailed, fd);
      // Closing descriptor 1 failing gives status 4.
      return 3 + fd;
    }
    // A file the daemon opens later must never become its standard output or error by accident.
    if (!platform.reopenOnNull(fd))
      say(platform, DAEMON_LOG_WARNING, "Error opening /dev/null for descriptor %d (ErrorCode: %d)", fd,
          errno);
  }
  // Files created from here on get no read or write bits for group and others.
  umask(066);

  writePidFile(texts, platform);
  // A relative argv[0] is only logged; the application is never created, but the pid file is still
  // removed.
  if (argc < 1 || argv[0] == nullptr || argv[0][0] != '/')
    say(platform, DAEMON_LOG_ERROR, "ERROR: argv[0] starts with ./");
  else
    startApplication(create, texts, platform);
  unlink(texts.pidFile);
  return 0;
}

int daemonMain(int argc, char** argv, const DaemonTexts& texts, DaemonApplication* (*create)()) {
  DaemonPlatform platform;
  return daemonMain(argc, argv, texts, create, platform);
}
