// The domain threads of one worker.
//
// A domain request runs on a thread that served an earlier one when such a thread is idle, and on a
// new thread otherwise: a thread and OpenSSL's state of a thread (its random generators, its error
// queue) are made once and kept, not made and freed for every request and domain. A thread whose
// request outlives the worker's wait stays busy with it until the request's own deadline; the next
// requests take other threads meanwhile. An idle thread beyond keepIdle ends.
//
// Every thread belongs to the pool: stop() (and the destructor) wait for each one, a thread with a
// task in hand once that task has returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class DomainThreadPool {
 public:
  explicit DomainThreadPool(size_t keepIdle);
  ~DomainThreadPool();
  DomainThreadPool(const DomainThreadPool&) = delete;
  DomainThreadPool& operator=(const DomainThreadPool&) = delete;

  // Runs task on an idle thread, or on a new one. Throws, without running the task, when no thread
  // can be made ("Thread creation failed, rc: %d") or while stop() runs.
  void run(std::function<void()> task);
  // Waits for every thread to end (tasks in hand are not interrupted); the pool is then empty, and
  // the next run() makes a new thread.
  void stop();
  // Threads with a task in hand.
  size_t busy() const;
  // Threads of the pool, busy or idle.
  size_t size() const;

 private:
  class Runner;
  // Joins and deletes the threads that ended. Called with mutex_ held.
  void reapLocked();
  size_t idleLocked() const;

  const size_t keepIdle_;
  mutable std::mutex mutex_;  // over everything below and over each runner's task and state
  bool stopping_;
  std::vector<std::unique_ptr<Runner>> runners_;
};
