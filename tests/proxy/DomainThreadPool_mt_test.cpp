/*
 * Exercises DomainThreadPool from several threads, checking the number of worker threads it keeps,
 * how many it reports busy, and that stop() blocks until running tasks finish. Gate holds a task
 * on its thread until the test releases it. eventually() polls a condition, so the tests never
 * depend on the exact moment a worker picks up or leaves a task. Each test builds its own pool,
 * and the lambdas it submits capture locals by reference. Those lambdas are only valid while the
 * test waits for them, which is why every check goes through eventually() or stop().
 */
#include "proxy/DomainThreadPool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  // The predicate form handles spurious wakeups, and it returns at once when open() ran before
  // wait(), so a task never blocks on a gate that is already open.
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits up to two seconds for the condition.
template <typename F>
bool eventually(F condition) {
  // 2000 polls with a 1 ms sleep between them give at least two seconds, and a final check after
  // the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

TEST(DomainThreadPool, RequestsAfterOneAnotherShareOneThreadAndABusyThreadIsNotWaitedFor) {
  DomainThreadPool pool(1);
  std::mutex m;
  std::set<pthread_t> seen;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.run([&] {
      std::lock_guard<std::mutex> lock(m);
      seen.insert(pthread_self());
      ++done;
    });
    // Waiting for busy() == 0 as well as for the counter matters because the task raises done
    // before its thread goes idle again; if the next run() came in that gap, the pool would see no
    // idle thread and start a second one, making seen hold two ids.
    ASSERT_TRUE(eventually([&] { return done == i + 1 && pool.busy() == 0; }));
  }
  EXPECT_EQ(1u, seen.size());
  EXPECT_EQ(1u, pool.size());

  // A task that holds its thread: the next one gets another thread at once.
  Gate gate;
  std::atomic<bool> second{false};
  pool.run([&] { gate.wait(); });
  pool.run([&] { second = true; });
  EXPECT_TRUE(eventually([&] { return second.load(); }));
  // The first task is still held by the gate, so the second one can only have run on a newly
  // started thread: two threads, one of them busy.
  EXPECT_EQ(2u, pool.size());
  EXPECT_EQ(1u, pool.busy());
  gate.open();
  // Two idle threads where one is kept: one of them ends.
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
  // Removing an ended thread only happens on a later run(), so size() still counts it until this
  // call.
  pool.run([] {});  // reaps the ended one
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
  EXPECT_EQ(1u, pool.size());
}

TEST(DomainThreadPool, StopWaitsForTheTasksInHandAndThePoolServesAgainAfterwards) {
  DomainThreadPool pool(4);
  Gate gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i)
    pool.run([&] {
      gate.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++finished;
    });
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
  });
  pool.stop();
  // The opener waits 50 ms before releasing the gate and each task then sleeps 20 ms, so this
  // count reaches 3 only if stop() blocked for all of that time.
  EXPECT_EQ(3, finished.load()) << "stop returned before a task in hand had ended";
  EXPECT_EQ(0u, pool.size());
  opener.join();

  std::atomic<bool> ran{false};
  pool.run([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(DomainThreadPool, ATaskThatThrowsLeavesItsThreadServing) {
  DomainThreadPool pool(1);
  pool.run([] { throw std::runtime_error("task failure"); });
  ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
  std::atomic<bool> ran{false};
  pool.run([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(1u, pool.size());
}

}  // namespace
