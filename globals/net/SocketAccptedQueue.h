// The ring of accepted sockets between the listener (the one producer) and the threads that serve
// the connections (the consumers). A consumer either polls it (pop) or waits for a push (popWait),
// so that a connection is taken up as soon as it is queued rather than at the next poll.
//
// A push wakes one waiting consumer: the one that took a socket most recently. A lone client's
// connections are thus served by one thread, which runs hot on the processor the scheduler keeps
// beside the client; waking the longest idle one instead (what a shared condition variable does)
// moves every connection to a cold thread on another, often sleeping, processor, which costs the
// client a wake-up across processors at every turn of the handshake. The socket a push announces
// is kept for the consumer it woke: another one (arriving, polling or ending its wait) takes only
// sockets beyond those announced.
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
  // Takes the oldest waiting socket into *out and returns true; false (out untouched) when none
  // (sockets announced to woken consumers count as none).
  CBOOL pop(Velk::Net::Socket** out);
  // As pop, but when none is waiting, waits up to timeoutMs (monotonic clock) for a push first.
  CBOOL popWait(Velk::Net::Socket** out, CUINT4 timeoutMs);
  // Number of sockets waiting.
  CUINT4 waiting();
  // Number of consumers waiting in popWait for a push.
  CUINT4 waitingConsumers();
  // Closes and deletes every socket still waiting: connections accepted but never served, at the
  // end of a run once no consumer is left.
  void closeWaiting();

 private:
  struct Waiter;
  CBOOL takeLocked(Velk::Net::Socket** out);
  // Takes a socket only beyond those announced to woken consumers.
  CBOOL takeUnannouncedLocked(Velk::Net::Socket** out);
  void wakeOneLocked();

  pthread_mutex_t mutex_;
  Waiter* waiters_;      // the consumers waiting in popWait, each on its own condition variable
  CUINT4 wakesPending_;  // consumers woken for a socket that have not yet taken it
  Velk::Net::Socket* slots_[SLOTS];
  UINT2 writeIndex_;
  UINT2 readIndex_;
};
