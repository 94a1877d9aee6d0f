// Thread base class, mutex and thread list.
//
// Ownership rule: the owner of a Thread asks it to stop (setTerminate() or stop()) and waits for its
// end (running flag false, or join()) before deleting it: the body runs on the subclass, which is
// already gone when ~Thread runs. ~Thread only joins; should it meet a thread that is still running
// and was never asked to stop, it sets the stop request itself first, so that it never blocks for
// ever on a body that polls the request.
#pragma once

#include <pthread.h>

#include <atomic>
#include <initializer_list>
#include <list>

#include "Velk/Types.h"

namespace Velk {
namespace Log {
class LogDispatcher;
}
namespace Threading {

class Thread {
 public:
  Thread();
  virtual void runImpl() = 0;
  virtual ~Thread();

  // Starts runImpl on a new joinable thread (a finished earlier run is joined first). Throws
  // "Thread creation failed, rc: %d" (running false, handle 0) when the system refuses the thread,
  // and "Thread is still running" when the previous run has not ended.
  void run();
  // Sets the stop request and waits for the body to return; throws "Thread terminate timeout!" when
  // it still runs after the given seconds. Returns at once when the thread is not running.
  void stop(CUINT4 seconds);
  static void* threadStart(void* object);

  bool isRunning() const { return running_.load(std::memory_order_acquire); }
  bool isTerminating() const { return terminate_.load(std::memory_order_acquire); }
  void setTerminate() { terminate_.store(true, std::memory_order_release); }
  // Waits for the thread's end (pthread_join) when it was started and not joined yet.
  void join();
  pthread_t handle() const { return handle_; }

 protected:
  pthread_t threadId_;
  pthread_t handle_;
  std::atomic<bool> running_;
  std::atomic<bool> terminate_;
  Velk::Log::LogDispatcher* log_;
  bool joined_;
};

// pthread_create with default attributes (joinable). Returns the handle, also written to out; on
// failure writes and returns 0 and leaves pthread_create's result in errno.
pthread_t createThread(pthread_t* out, void* (*start)(void*), void* argument);
// Sleeps ms milliseconds on the monotonic clock; a signal may end the sleep early (then -1 with
// errno EINTR), else 0.
int sleepMs(CUINT4 ms);

class Mutex {
 public:
  explicit Mutex(CUINT4 kind = 0x80000400);
  Mutex(const Mutex& other);
  Mutex& operator=(const Mutex& other);
  ~Mutex();
  void init(CUINT4 kind);
  int lock();
  int unlock();
  void destroy();
  CUINT4 kind() const { return kind_; }
  pthread_mutex_t* native() { return &mutex_; }

  // The plain POSIX forms (default attributes, never recursive), shared with the daemon runtime's
  // mutex functions. Each returns the POSIX result unchanged.
  static int initNative(pthread_mutex_t* m);
  static int lockNative(pthread_mutex_t* m);
  static int unlockNative(pthread_mutex_t* m);
  static int destroyNative(pthread_mutex_t* m);

 private:
  pthread_mutex_t mutex_;
  CUINT4 kind_;
  bool initialised_;
};

// Scoped lock over a Mutex.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : m_(m) { m_.lock(); }
  ~MutexLock() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A daemon's fixed set of threads (listener and workers), some of which may not exist yet: null
// entries are skipped by each of these.
// Asks every thread of the set to stop, also those never started.
void requestStopAll(std::initializer_list<Thread*> threads);
// True while any thread of the set runs.
bool anyRunning(std::initializer_list<const Thread*> threads);
// Waits for the end of every thread of the set (join).
void joinAll(std::initializer_list<Thread*> threads);

// A list of threads that an owner appends to under mutex(); no daemon uses it.
class ThreadList {
 public:
  // Deletes (and so joins) every thread of the list that no longer runs.
  void cleanup();
  CUINT4 countRunning();
  // Read without the mutex.
  CUINT4 size() const { return (CUINT4)threads_.size(); }
  Mutex& mutex() { return mutex_; }
  std::list<Thread*>& threads() { return threads_; }

 private:
  Mutex mutex_;
  std::list<Thread*> threads_;
};

}  // namespace Threading
}  // namespace Velk
