// Thread base class, mutex and thread list.
//
// Ownership rule: the owner of a Thread asks it to stop (terminate flag or stop()) and joins it
// before deleting it. The destructor joins a thread that is still running only when it was asked
// to stop; it never blocks for ever on a thread nobody stopped.
#pragma once

#include <pthread.h>

#include <atomic>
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

  void run();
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

pthread_t createThread(pthread_t* out, void* (*start)(void*), void* argument);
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

class ThreadList {
 public:
  void cleanup();
  CUINT4 countRunning();
  CUINT4 size() const { return (CUINT4)threads_.size(); }
  Mutex& mutex() { return mutex_; }
  std::list<Thread*>& threads() { return threads_; }

 private:
  Mutex mutex_;
  std::list<Thread*> threads_;
};

}  // namespace Threading
}  // namespace Velk
