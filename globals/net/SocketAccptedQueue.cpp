#include "globals/net/SocketAccptedQueue.h"

#include <time.h>

#include <atomic>
#include <cstdint>

#include "Velk/Exception.h"

namespace {
UINT2 next(UINT2 index) { return (UINT2)((index + 1) % SocketAccptedQueue::SLOTS); }

// Orders the takes of all consumers; each thread remembers the number of its own last take.
std::atomic<uint64_t> takes{0};
thread_local uint64_t lastTakeOfThisThread = 0;

class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }

 private:
  pthread_mutex_t* m_;
};
}  // namespace

// Lives on the stack of the consumer that waits; linked in while it waits, unlinked (under the
// mutex) by the push that wakes it or by the consumer itself when its time is up.
struct SocketAccptedQueue::Waiter {
  pthread_cond_t wake;  // on the monotonic clock
  uint64_t lastTake;
  bool woken;
  Waiter* next;
};

SocketAccptedQueue::SocketAccptedQueue()
    : waiters_(nullptr), wakesPending_(0), writeIndex_(0), readIndex_(0) {
  pthread_mutex_init(&mutex_, nullptr);
  for (CUINT4 i = 0; i < SLOTS; i++) slots_[i] = nullptr;
}

SocketAccptedQueue::~SocketAccptedQueue() { pthread_mutex_destroy(&mutex_); }

void SocketAccptedQueue::wakeOneLocked() {
  Waiter** chosen = nullptr;
  for (Waiter** w = &waiters_; *w != nullptr; w = &(*w)->next) {
    if (chosen == nullptr || (*w)->lastTake > (*chosen)->lastTake) chosen = w;
  }
  if (chosen == nullptr) return;
  Waiter* waiter = *chosen;
  *chosen = waiter->next;
  waiter->woken = true;
  wakesPending_++;
  // Signalled under the mutex: once it is released, the waiter may return and its variable go.
  pthread_cond_signal(&waiter->wake);
}

CBOOL SocketAccptedQueue::push(Velk::Net::Socket** socket) {
  if (socket == nullptr || *socket == nullptr) return 1;
  {
    Locked lock(&mutex_);
    if (next(writeIndex_) != readIndex_) {
      slots_[writeIndex_] = *socket;
      writeIndex_ = next(writeIndex_);
      wakeOneLocked();
      return 1;
    }
  }
  // Full: refuse the newcomer rather than overwrite a waiting socket (which would be lost and the
  // ring would then look empty). Closing happens outside the lock.
  Velk::Net::Socket* refused = *socket;
  *socket = nullptr;
  try {
    refused->close();
  } catch (const Velk::Exception&) {
  }
  delete refused;
  return 0;
}

CBOOL SocketAccptedQueue::takeLocked(Velk::Net::Socket** out) {
  if (writeIndex_ == readIndex_) return 0;
  *out = slots_[readIndex_];
  slots_[readIndex_] = nullptr;
  readIndex_ = next(readIndex_);
  lastTakeOfThisThread = takes.fetch_add(1, std::memory_order_relaxed) + 1;
  return 1;
}

CBOOL SocketAccptedQueue::takeUnannouncedLocked(Velk::Net::Socket** out) {
  CUINT4 queued = (CUINT4)((writeIndex_ + SLOTS - readIndex_) % SLOTS);
  if (queued <= wakesPending_) return 0;
  return takeLocked(out);
}

CBOOL SocketAccptedQueue::pop(Velk::Net::Socket** out) {
  Locked lock(&mutex_);
  return takeUnannouncedLocked(out);
}

CBOOL SocketAccptedQueue::popWait(Velk::Net::Socket** out, CUINT4 timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  Waiter self;
  pthread_cond_init(&self.wake, &attributes);
  pthread_condattr_destroy(&attributes);
  self.lastTake = lastTakeOfThisThread;

  Locked lock(&mutex_);
  CBOOL took = 0;
  bool woken = false;
  for (;;) {
    // A woken consumer takes the socket announced to it; any other only one announced to nobody.
    took = woken ? takeLocked(out) : takeUnannouncedLocked(out);
    if (took) break;
    self.woken = false;
    self.next = waiters_;
    waiters_ = &self;
    int rc = 0;
    while (!self.woken && rc == 0) rc = pthread_cond_timedwait(&self.wake, &mutex_, &deadline);
    woken = self.woken;
    if (woken) {
      wakesPending_--;
      continue;
    }
    for (Waiter** w = &waiters_; *w != nullptr; w = &(*w)->next) {
      if (*w == &self) {
        *w = self.next;
        break;
      }
    }
    took = takeUnannouncedLocked(out);
    break;
  }
  pthread_cond_destroy(&self.wake);
  return took;
}

CUINT4 SocketAccptedQueue::waiting() {
  Locked lock(&mutex_);
  return (CUINT4)((writeIndex_ + SLOTS - readIndex_) % SLOTS);
}

CUINT4 SocketAccptedQueue::waitingConsumers() {
  Locked lock(&mutex_);
  CUINT4 n = 0;
  for (const Waiter* w = waiters_; w != nullptr; w = w->next) n++;
  return n;
}

void SocketAccptedQueue::closeWaiting() {
  Velk::Net::Socket* s = nullptr;
  while (pop(&s)) {
    try {
      s->close();
    } catch (const Velk::Exception&) {
      // Closing is all that is left to do with it; the socket goes either way.
    }
    delete s;
  }
}
