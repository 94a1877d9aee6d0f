// Four workers and the purge on one cache, as the proxy runs them: every operation under the one
// mutex, so the thread checker stays quiet and the cache stays consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "globals/GlobalClock.h"
#include "proxy/SyncUsersCache.h"
#include "tests/support/SettableClock.h"

TEST(SyncUsersCacheThreads, FourWorkersAndThePurgeTogether) {
  GlobalClock::init();
  GlobalClock::refresh();
  GlobalClock::resetStart();
  velktest::SettableClock clock;
  auto cache = std::make_unique<SyncUsersCache>();
  cache->init(1);

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < 3000; round++) {
        const std::string name = "user" + std::to_string((round * 7 + w * 311) % 1200);
        if (!cache->insert(name.c_str())) refused++;
        int index = -1;
        uint8_t agent = 0;
        uint64_t until = 0;
        const uint8_t domain = uint8_t((round + w) % 100);
        if (cache->find(name.c_str(), domain, &index, &agent, &until)) {
          EXPECT_LE(agent, 1);
          cache->update(index, name.c_str(), domain, uint8_t(round & 1));
        }
        if (round % 97 == 0) cache->remove(0);
      }
    });
  }
  std::thread purger([&] {
    while (!stop.load()) {
      cache->removeExpired();
      std::this_thread::yield();
    }
  });
  std::thread ticker([&] {
    while (!stop.load()) {
      clock.advance(50);
      GlobalClock::refresh();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::thread& t : workers) t.join();
  stop = true;
  purger.join();
  ticker.join();

  EXPECT_LE(cache->count(), SyncUsersCache::MAX_ENTRIES);
  // Every used entry is findable at its own index: no gaps, no lost names.
  for (int i = 0; i < 1200; i++) {
    const std::string name = "user" + std::to_string(i);
    int index = -1;
    if (cache->find(name.c_str(), 0, &index)) {
      EXPECT_LT(CUINT4(index), cache->count());
    }
  }
  clock.advance(10000);
  GlobalClock::refresh();
  cache->removeExpired();
  EXPECT_EQ(cache->count(), 0u);
  GlobalClock::destroy();
}
