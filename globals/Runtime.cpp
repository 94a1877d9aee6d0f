/*
 * Thin forwarding functions: each one passes its arguments to a single system call or to the
 * Velk::Threading helper and returns its result unchanged, with no logging or retry.
 */
#include "globals/Runtime.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Velk/Threading/Thread.h"

using Velk::Threading::Mutex;

pthread_t startThread(pthread_t* out, void* (*start)(void*), void* argument) {
  return Velk::Threading::createThread(out, start, argument);
}

int sleepMs(CUINT4 ms) { return Velk::Threading::sleepMs(ms); }

int deleteFile(const char* path) { return unlink(path); }

pid_t getProcessId() { return getpid(); }

int setFileMode(const char* path, mode_t mode) { return chmod(path, mode); }

// A zero or negative errno is reported as 0, so callers never see a negative code.
int getLastError() { return errno > 0 ? errno : 0; }

int ioctlCall(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }

int closeDescriptor(int fd) { return close(fd); }

// These forward to the native forms of Mutex and return whatever those return.
int mutexInit(pthread_mutex_t* m) { return Mutex::initNative(m); }
int mutexLock(pthread_mutex_t* m) { return Mutex::lockNative(m); }
int mutexUnlock(pthread_mutex_t* m) { return Mutex::unlockNative(m); }
int mutexDestroy(pthread_mutex_t* m) { return Mutex::destroyNative(m); }
