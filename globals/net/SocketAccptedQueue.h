// The ring of accepted sockets between the listener (the one producer) and the threads that serve
// the connections (the consumers). A consumer either polls it (pop) or waits for a push (popWait),
// so that a connection is taken up as soon as it is queued rather than at the next poll.
//
// 256 slots, of which at most 255 can be waiting (a full ring would look empty). Sockets leave in
// the order they entered and each is taken by exactly one consumer; the ring owns a socket from
// push to pop. Sockets still waiting when the ring is destroyed are left alone: the server core
// destroys the ring only after every thread that could pop has ended.
#pragma once

#include <pthread.h>

#include "Velk/Net/Socket.h"
#include "Velk/Types.h"

class SocketAccptedQueue {
 public:
  static constexpr CUINT4 SLOTS = 256;
  static constexpr CUINT4 MAX_WAITING = SLOTS - 1;

  SocketAccptedQueue();
  virtual ~SocketAccptedQueue();
  SocketAccptedQueue(const SocketAccptedQueue&) = delete;
  SocketAccptedQueue& operator=(const SocketAccptedQueue&) = delete;

  // Queues *socket and returns true; never blocks. A null socket is ignored (true). When 255
  // sockets are already waiting, the newcomer is closed and deleted, *socket is set to null and
  // false is returned, so that the caller can log it; every waiting socket stays queued.
  CBOOL push(Velk::Net::Socket** socket);
  // Takes the oldest waiting socket into *out and returns true; false (out untouched) when none.
  CBOOL pop(Velk::Net::Socket** out);
  // As pop, but when none is waiting, waits up to timeoutMs (monotonic clock) for a push first.
  CBOOL popWait(Velk::Net::Socket** out, CUINT4 timeoutMs);
  // Number of sockets waiting.
  CUINT4 waiting();
  // Closes and deletes every socket still waiting: connections accepted but never served, at the
  // end of a run once no consumer is left.
  void closeWaiting();

 private:
  CBOOL takeLocked(Velk::Net::Socket** out);

  pthread_mutex_t mutex_;
  pthread_cond_t pushed_;  // signalled on every push, on the monotonic clock
  Velk::Net::Socket* slots_[SLOTS];
  UINT2 writeIndex_;
  UINT2 readIndex_;
};
