#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "Velk/Exception.h"
#include "Velk/Threading/Thread.h"
#include "tests/support/VelkExpect.h"

namespace {

using Velk::Threading::Mutex;
using Velk::Threading::Thread;
using Velk::Threading::ThreadList;
using velktest::messageOf;

// A body that polls the stop request, as every daemon thread does.
class PollingThread : public Thread {
 public:
  void runImpl() override {
    started.store(true);
    while (!isTerminating()) Velk::Threading::sleepMs(1);
    result = 42;  // read by the owner after running turns false, without a lock
    ++runs;
  }
  std::atomic<bool> started{false};
  int result = 0;
  int runs = 0;
};

// A body that ignores the stop request until the test lets it go.
class StubbornThread : public Thread {
 public:
  void runImpl() override {
    while (!release.load()) Velk::Threading::sleepMs(1);
    ++runs;
  }
  std::atomic<bool> release{false};
  int runs = 0;
};

// Touches nothing of its own: it may still run while its owner's destructor chain has begun.
std::atomic<bool> bareStarted{false};
class BareThread : public Thread {
 public:
  void runImpl() override {
    bareStarted.store(true);
    while (!isTerminating()) Velk::Threading::sleepMs(1);
  }
};

class CountedThread : public Thread {
 public:
  explicit CountedThread(std::atomic<int>& deleted) : deleted_(deleted) {}
  ~CountedThread() override {
    join();
    ++deleted_;
  }
  void runImpl() override {
    while (!isTerminating()) Velk::Threading::sleepMs(1);
  }

 private:
  std::atomic<int>& deleted_;
};

void waitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) Velk::Threading::sleepMs(1);
}

// While it lives, every pthread_create with default attributes fails: the default stack is larger
// than the address space.
class RefuseThreads {
 public:
  RefuseThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, (size_t)1 << 46);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~RefuseThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

// Runs f on another thread; a hang ends the test program with a message instead of a silent stall.
template <class F>
void withinSeconds(int seconds, F f, const char* what) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    fprintf(stderr, "%s did not return within %d s\n", what, seconds);
    std::_Exit(1);
  }
  done.get();
}

TEST(Thread, RunSetsRunningAtOnceAndStopEndsTheBody) {
  PollingThread t;
  EXPECT_FALSE(t.isRunning());
  t.run();
  EXPECT_TRUE(t.isRunning());  // set before the system thread exists
  EXPECT_NE(t.handle(), (pthread_t)0);
  waitFor(t.started);
  t.stop(5);
  EXPECT_FALSE(t.isRunning());
  EXPECT_TRUE(t.isTerminating());
  EXPECT_EQ(t.result, 42);
}

TEST(Thread, StopOfAThreadNeverRunReturnsWithoutRequestingStop) {
  PollingThread t;
  t.stop(0);
  EXPECT_FALSE(t.isTerminating());
  EXPECT_FALSE(t.isRunning());
}

TEST(Thread, StopGivesUpWithTimeoutWhenTheBodyKeepsRunning) {
  StubbornThread t;
  t.run();
  try {
    t.stop(0);
    ADD_FAILURE() << "stop returned although the thread still runs";
  } catch (Velk::Exception& e) {
    EXPECT_EQ(e.code(), 0u);
    EXPECT_EQ(messageOf(e), "Thread terminate timeout!");
  }
  EXPECT_TRUE(t.isTerminating());
  EXPECT_TRUE(t.isRunning());
  t.release = true;
  t.join();
  EXPECT_FALSE(t.isRunning());
}

TEST(Thread, FailedCreationLeavesNoHandleAndNothingToJoin) {
  auto* t = new PollingThread;
  std::string message;
  pthread_t out = (pthread_t)1, h;
  int err;
  {
    RefuseThreads refuse;
    try {
      t->run();
    } catch (Velk::Exception& e) {
      message = messageOf(e);
      EXPECT_EQ(e.code(), 0u);
    }
    h = Velk::Threading::createThread(
        &out, [](void*) -> void* { return nullptr; }, nullptr);
    err = errno;
  }
  EXPECT_EQ(message, "Thread creation failed, rc: 11");  // EAGAIN
  EXPECT_FALSE(t->isRunning());
  EXPECT_EQ(t->handle(), (pthread_t)0);
  withinSeconds(
      5, [t] { delete t; }, "destructor after a failed creation");

  EXPECT_EQ(h, (pthread_t)0);
  EXPECT_EQ(out, (pthread_t)0);
  EXPECT_EQ(err, EAGAIN);
}

TEST(Thread, DestructorStopsABodyNobodyStoppedInsteadOfBlocking) {
  auto* t = new BareThread;
  t->run();
  waitFor(bareStarted);
  withinSeconds(
      5, [t] { delete t; }, "destructor of a running thread");
}

TEST(Thread, RunAgainAfterTheBodyEndedButNotWhileItRuns) {
  StubbornThread t;
  t.run();
  try {
    t.run();
    ADD_FAILURE() << "second run while running";
  } catch (Velk::Exception& e) {
    EXPECT_EQ(messageOf(e), "Thread is still running");
  }
  t.release = true;
  t.join();

  t.run();  // a finished run is joined and a new one starts
  t.join();
  EXPECT_FALSE(t.isRunning());
  EXPECT_EQ(t.runs, 2);
}

TEST(ThreadList, CleanupDeletesOnlyThreadsThatEnded) {
  std::atomic<int> deleted{0};
  ThreadList list;
  CountedThread* threads[3];
  for (auto*& t : threads) {
    t = new CountedThread(deleted);
    t->run();
    list.mutex().lock();
    list.threads().push_back(t);
    list.mutex().unlock();
  }
  EXPECT_EQ(list.countRunning(), 3u);
  threads[0]->stop(5);
  threads[2]->stop(5);
  EXPECT_EQ(list.countRunning(), 1u);

  list.cleanup();
  EXPECT_EQ(deleted.load(), 2);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.threads().front(), threads[1]);

  threads[1]->stop(5);
  list.cleanup();
  EXPECT_EQ(deleted.load(), 3);
  EXPECT_EQ(list.size(), 0u);
}

TEST(Mutex, CopiesAreNewUnlockedMutexesWithTheKind) {
  Mutex a(7);
  EXPECT_EQ(Mutex().kind(), 0x80000400u);
  ASSERT_EQ(a.lock(), 0);
  Mutex copy(a);
  EXPECT_EQ(copy.kind(), 7u);
  EXPECT_EQ(pthread_mutex_trylock(copy.native()), 0);  // the lock state is never copied
  copy.unlock();

  Mutex assigned(1);
  assigned = a;
  EXPECT_EQ(assigned.kind(), 7u);
  EXPECT_EQ(pthread_mutex_trylock(assigned.native()), 0);
  assigned.unlock();
  EXPECT_EQ(pthread_mutex_trylock(a.native()), EBUSY);
  a.unlock();
}

TEST(Mutex, SerialisesThreads) {
  Mutex m;
  long counter = 0;  // guarded by m only
  auto work = [](void* arg) -> void* {
    auto* p = static_cast<std::pair<Mutex*, long*>*>(arg);
    for (int i = 0; i < 20000; ++i) {
      Velk::Threading::MutexLock hold(*p->first);
      ++*p->second;
    }
    return nullptr;
  };
  std::pair<Mutex*, long*> arg{&m, &counter};
  pthread_t ids[4];
  for (auto& id : ids) ASSERT_NE(Velk::Threading::createThread(&id, work, &arg), (pthread_t)0);
  for (auto id : ids) pthread_join(id, nullptr);
  EXPECT_EQ(counter, 80000);
}

}  // namespace
