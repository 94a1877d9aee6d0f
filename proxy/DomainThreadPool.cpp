#include "proxy/DomainThreadPool.h"

#include <algorithm>
#include <utility>

#include "Velk/Exception.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "Velk/Threading/Thread.h"

// One thread of the pool. Its task and state change only under the pool's mutex.
class DomainThreadPool::Runner : public Velk::Threading::Thread {
 public:
  explicit Runner(DomainThreadPool* pool) : pool_(pool) {}
  // The body uses this object: it must have ended first.
  ~Runner() override { join(); }

  void runImpl() override {
    Velk::Security::CryptoProviderOpenSSL::threadInit();
    {
      std::unique_lock<std::mutex> lock(pool_->mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return task_ != nullptr || pool_->stopping_; });
        if (task_ == nullptr) break;
        std::function<void()> task = std::move(task_);
        task_ = nullptr;
        lock.unlock();
        try {
          task();
        } catch (...) {
          // A task reports its own failures; nothing may end the thread under the pool.
        }
        task = nullptr;  // what the task holds goes before the thread counts as idle
        lock.lock();
        busy_ = false;
        if (pool_->stopping_ || pool_->idleLocked() > pool_->keepIdle_) break;
      }
      ended_ = true;
    }
    Velk::Security::CryptoProviderOpenSSL::threadCleanup();
  }

  std::condition_variable wake_;
  std::function<void()> task_;
  bool busy_ = false;
  bool ended_ = false;  // the body has left its loop and takes no task any more

 private:
  DomainThreadPool* pool_;
};

DomainThreadPool::DomainThreadPool(size_t keepIdle) : keepIdle_(keepIdle), stopping_(false) {}

DomainThreadPool::~DomainThreadPool() { stop(); }

size_t DomainThreadPool::idleLocked() const {
  return (size_t)std::count_if(runners_.begin(), runners_.end(),
                               [](const std::unique_ptr<Runner>& r) { return !r->busy_ && !r->ended_; });
}

void DomainThreadPool::reapLocked() {
  // A thread that left its loop only has OpenSSL's clean-up left: joining it is short.
  runners_.erase(std::remove_if(runners_.begin(), runners_.end(),
                                [](const std::unique_ptr<Runner>& r) { return r->ended_ && !r->isRunning(); }),
                 runners_.end());
}

void DomainThreadPool::run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) VELK_THROW(0, "%s", "Domain threads stopping");
  reapLocked();
  for (std::unique_ptr<Runner>& r : runners_) {
    if (r->busy_ || r->ended_) continue;
    r->task_ = std::move(task);
    r->busy_ = true;
    r->wake_.notify_one();
    return;
  }
  auto runner = std::make_unique<Runner>(this);
  runner->task_ = std::move(task);
  runner->busy_ = true;
  runner->run();  // throws when no thread can be made: the task goes with the runner
  runners_.push_back(std::move(runner));
}

void DomainThreadPool::stop() {
  std::vector<std::unique_ptr<Runner>> ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (std::unique_ptr<Runner>& r : runners_) r->wake_.notify_all();
    ending.swap(runners_);
  }
  ending.clear();  // each runner's destructor waits for its thread
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;  // empty now, and usable again
}

size_t DomainThreadPool::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (size_t)std::count_if(runners_.begin(), runners_.end(),
                               [](const std::unique_ptr<Runner>& r) { return r->busy_; });
}

size_t DomainThreadPool::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runners_.size();
}
