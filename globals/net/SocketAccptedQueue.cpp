#include "globals/net/SocketAccptedQueue.h"

#include <time.h>

#include "Velk/Exception.h"

namespace {
UINT2 next(UINT2 index) { return (UINT2)((index + 1) % SocketAccptedQueue::SLOTS); }

class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }

 private:
  pthread_mutex_t* m_;
};
}  // namespace

SocketAccptedQueue::SocketAccptedQueue() : writeIndex_(0), readIndex_(0) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&pushed_, &attributes);
  pthread_condattr_destroy(&attributes);
  for (CUINT4 i = 0; i < SLOTS; i++) slots_[i] = nullptr;
}

SocketAccptedQueue::~SocketAccptedQueue() {
  pthread_cond_destroy(&pushed_);
  pthread_mutex_destroy(&mutex_);
}

CBOOL SocketAccptedQueue::push(Velk::Net::Socket** socket) {
  if (socket == nullptr || *socket == nullptr) return 1;
  {
    Locked lock(&mutex_);
    if (next(writeIndex_) != readIndex_) {
      slots_[writeIndex_] = *socket;
      writeIndex_ = next(writeIndex_);
      pthread_cond_signal(&pushed_);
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
  return 1;
}

CBOOL SocketAccptedQueue::pop(Velk::Net::Socket** out) {
  Locked lock(&mutex_);
  return takeLocked(out);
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
  Locked lock(&mutex_);
  // Another consumer may take the socket a signal announced: wait again until the deadline.
  while (writeIndex_ == readIndex_) {
    if (pthread_cond_timedwait(&pushed_, &mutex_, &deadline) != 0) break;
  }
  return takeLocked(out);
}

CUINT4 SocketAccptedQueue::waiting() {
  Locked lock(&mutex_);
  return (CUINT4)((writeIndex_ + SLOTS - readIndex_) % SLOTS);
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
