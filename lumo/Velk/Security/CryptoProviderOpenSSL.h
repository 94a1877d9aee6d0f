// Process-wide set-up of OpenSSL for a multi-threaded daemon.
//
// The agent and the proxy call init() once before their first thread starts and cleanup() once
// after the last one has ended; every network thread calls threadInit() first and threadCleanup()
// last, so that its OpenSSL error queue does not outlive it. OpenSSL 1.1 and later lock
// internally and ignore the locking and thread-id callbacks; the lock array and the callbacks
// are still kept, so that the set-up reads the same on every OpenSSL this builds against.
#pragma once

#include <pthread.h>

#include "Velk/Types.h"

namespace Velk {
namespace Security {

class CryptoProviderOpenSSL {
 public:
  static void init();
  static void cleanup();
  static void threadInit();
  static void threadCleanup();
  // Locks mutex n when mode has the lock bit (1), else unlocks it.
  static void lockingCallback(int mode, int n, const char* file, int line);
  static unsigned long threadIdCallback();
  // Number of mutexes in the lock array (0 outside init..cleanup).
  static int lockCount();
};

}  // namespace Security
}  // namespace Velk
