#include "globals/SysLogger.h"

#include <pthread.h>
#include <syslog.h>

#include <cstdio>

#include "Velk/Log/VisibleText.h"
#include "globals/Runtime.h"

namespace {

// Static initialisation: ready before any constructor of another file can log.
pthread_mutex_t channelMutex = PTHREAD_MUTEX_INITIALIZER;
// syslog keeps the ident pointer for the life of the channel, so it must outlive the caller's text.
char identCopy[64];

}  // namespace

static SysLogger channel;

SysLogger::~SysLogger() {
  // The mutex stays: a thread that still logs during exit must not meet a destroyed mutex.
  mutexLock(&channelMutex);
  closelog();
  mutexUnlock(&channelMutex);
}

void SysLogger::open(const char* ident) {
  mutexLock(&channelMutex);
  snprintf(identCopy, sizeof identCopy, "%s", ident ? ident : "");
  openlog(identCopy, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
  mutexUnlock(&channelMutex);
}

int SysLogger::priority(CUINT4 level) {
  switch (level) {
    case 7:
    case 9:
      return LOG_ERR;
    case 8:
      return LOG_INFO;
    default:
      return LOG_WARNING;
  }
}

void SysLogger::vlog(CUINT4 level, const char* format, va_list args) {
  char text[MAX_TEXT + 1];
  char shown[MAX_TEXT + 1];
  mutexLock(&channelMutex);
  const int n = vsnprintf(text, sizeof text, format, args);
  const size_t length = Velk::Log::formattedLength(text, n, sizeof text);
  shown[Velk::Log::copyVisible(text, length, shown, MAX_TEXT)] = '\0';
  syslog(priority(level), "%s", shown);
  mutexUnlock(&channelMutex);
}

void SysLogger::log(CUINT4 level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(level, format, args);
  va_end(args);
}
