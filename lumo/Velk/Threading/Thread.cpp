/*
 * Provides a joinable-pthread base class: run starts threadStart, which calls the subclass's
 * runImpl and then clears the running flag, while owners poll isRunning, request a stop through
 * the terminate flag, and join. Mutex wraps a pthread mutex that its destructor destroys, and a
 * copy builds a fresh one; MutexLock holds it for a scope, and ThreadList uses it to guard the
 * threads it deletes once they have ended. Free helpers act on fixed sets of possibly null
 * threads, and sleepMs waits in poll-sized slices.
 */
#include "Velk/Threading/Thread.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "Velk/Exception.h"
#include "Velk/Time/TTLTimer.h"

namespace Velk {
namespace Threading {

Thread::Thread()
    : threadId_(0), handle_(0), running_(false), terminate_(false), log_(nullptr), joined_(false) {}

Thread::~Thread() {
  // A thread that was never started, or was already joined, needs no wait.
  if (handle_ == 0 || joined_) return;
  if (isRunning()) setTerminate();
  pthread_join(handle_, nullptr);
}

void Thread::join() {
  if (handle_ == 0 || joined_) return;
  pthread_join(handle_, nullptr);
  joined_ = true;
}

void Thread::run() {
  if (handle_ != 0 && !joined_) {
    // Two system threads on one object would share one running flag and lose a handle.
    if (isRunning()) VELK_THROW(0, "%s", "Thread is still running");
    join();
  }
  // Setting the flag before the thread exists means isRunning is already true when run returns,
  // even if the body has not started yet.
  running_.store(true, std::memory_order_release);
  joined_ = false;
  handle_ = createThread(&threadId_, &Thread::threadStart, this);
  if (handle_ == 0) {
    // errno is read at once: createThread left pthread_create's result there.
    int rc = errno;
    running_.store(false, std::memory_order_release);
    VELK_THROW(0, "Thread creation failed, rc: %d", rc);
  }
}

void* Thread::threadStart(void* object) {
  Thread* self = static_cast<Thread*>(object);
  self->runImpl();
  // Release: an owner that sees running false may read what the body wrote.
  self->running_.store(false, std::memory_order_release);
  return object;
}

void Thread::stop(CUINT4 seconds) {
  if (!isRunning()) return;
  setTerminate();
  Velk::Time::TTLTimerSec timer;
  timer.set(seconds);
  // isRunning is checked again after expiry, so a body that ended during the last sleep does not
  // cause a throw.
  while (isRunning()) {
    sleepMs(1);
    if (timer.isExpired() && isRunning()) VELK_THROW(0, "%s", "Thread terminate timeout!");
  }
}

pthread_t createThread(pthread_t* out, void* (*start)(void*), void* argument) {
  int rc = pthread_create(out, nullptr, start, argument);
  if (rc != 0) {
    *out = 0;
    errno = rc;
    return 0;
  }
  return *out;
}

int sleepMs(CUINT4 ms) {
  // poll's time-out is an int: longer sleeps go in slices, each on the monotonic clock.
  CUINT4 left = ms;
  do {
    int slice = left > (CUINT4)INT_MAX ? INT_MAX : (int)left;
    // With no descriptors, poll only waits; ms = 0 does one poll with time-out 0 and returns at
    // once.
    int rc = poll(nullptr, 0, slice);
    if (rc < 0) return rc;
    left -= (CUINT4)slice;
  } while (left > 0);
  return 0;
}

int Mutex::initNative(pthread_mutex_t* m) { return pthread_mutex_init(m, nullptr); }
int Mutex::lockNative(pthread_mutex_t* m) { return pthread_mutex_lock(m); }
int Mutex::unlockNative(pthread_mutex_t* m) { return pthread_mutex_unlock(m); }
int Mutex::destroyNative(pthread_mutex_t* m) { return pthread_mutex_destroy(m); }

Mutex::Mutex(CUINT4 kind) : kind_(0), initialised_(false) { init(kind); }

// The copy gets a new, unlocked mutex of the same kind; no lock state is carried over.
Mutex::Mutex(const Mutex& other) : kind_(0), initialised_(false) { init(other.kind_); }

Mutex& Mutex::operator=(const Mutex& other) {
  if (this != &other) {
    CUINT4 kind = other.kind_;
    // The old mutex must not be held here, because destroying a locked pthread mutex is undefined.
    destroy();
    init(kind);
  }
  return *this;
}

Mutex::~Mutex() { destroy(); }

void Mutex::init(CUINT4 kind) {
  kind_ = kind;
  initNative(&mutex_);
  initialised_ = true;
}

int Mutex::lock() { return lockNative(&mutex_); }

int Mutex::unlock() { return unlockNative(&mutex_); }

void Mutex::destroy() {
  // initialised_ makes destroy idempotent, so an explicit destroy followed by the destructor does
  // not destroy twice.
  if (!initialised_) return;
  destroyNative(&mutex_);
  initialised_ = false;
}

void requestStopAll(std::initializer_list<Thread*> threads) {
  for (Thread* t : threads)
    if (t) t->setTerminate();
}

bool anyRunning(std::initializer_list<const Thread*> threads) {
  for (const Thread* t : threads)
    if (t && t->isRunning()) return true;
  return false;
}

void joinAll(std::initializer_list<Thread*> threads) {
  for (Thread* t : threads)
    if (t) t->join();
}

void ThreadList::cleanup() {
  MutexLock hold(mutex_);
  // Rescan from the start after each removal, so a thread that ends meanwhile goes in this call too.
  for (;;) {
    auto it = threads_.begin();
    while (it != threads_.end() && (*it)->isRunning()) ++it;
    if (it == threads_.end()) return;
    // Deleting runs ~Thread, which joins the ended thread; the list therefore owns its pointers.
    delete *it;
    threads_.erase(it);
  }
}

CUINT4 ThreadList::countRunning() {
  MutexLock hold(mutex_);
  CUINT4 n = 0;
  // The count is only a snapshot: threads may end as soon as the mutex is released.
  for (Thread* t : threads_)
    if (t->isRunning()) ++n;
  return n;
}

}  // namespace Threading
}  // namespace Velk
