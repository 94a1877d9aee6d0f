// The daemon runtime's process, file, thread, sleep and mutex functions.
//
// Each is one system call with its result passed back; the thread, sleep and mutex forms are the
// ones of Velk::Threading under the names the daemons use.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "Velk/Types.h"

// A joinable thread; the handle (also in out), or 0 in both when the system refuses it.
pthread_t startThread(pthread_t* out, void* (*start)(void*), void* argument);
// Sleeps ms milliseconds; a signal may end the sleep early.
int sleepMs(CUINT4 ms);

int deleteFile(const char* path);
pid_t getProcessId();
int setFileMode(const char* path, mode_t mode);
// errno when it is positive, else 0.
int getLastError();
int ioctlCall(int fd, unsigned long request, void* argument);
int closeDescriptor(int fd);

// Plain, non-recursive POSIX mutexes with default attributes.
int mutexInit(pthread_mutex_t* m);
int mutexLock(pthread_mutex_t* m);
int mutexUnlock(pthread_mutex_t* m);
int mutexDestroy(pthread_mutex_t* m);
