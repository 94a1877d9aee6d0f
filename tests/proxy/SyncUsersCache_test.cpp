#include "proxy/SyncUsersCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "globals/GlobalClock.h"
#include "tests/support/SettableClock.h"

namespace {

// The cache reads the cached tick, which moves only on refresh: each step below moves the clock and
// refreshes, so only a few real milliseconds slip in between the steps.
class SyncUsersCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    GlobalClock::init();
    GlobalClock::refresh();
    GlobalClock::resetStart();
  }
  void TearDown() override { GlobalClock::destroy(); }

  void pass(int64_t ms) {
    clock_.advance(ms);
    GlobalClock::refresh();
  }

  velktest::SettableClock clock_;
  std::unique_ptr<SyncUsersCache> cache_ = std::make_unique<SyncUsersCache>();
};

TEST_F(SyncUsersCacheTest, UserWithoutHoldLeavesHoldTimeAfterFirstInsert) {
  cache_->init(10);
  EXPECT_EQ(cache_->holdTime(), 10000u);
  ASSERT_TRUE(cache_->insert("alice"));
  pass(6000);
  ASSERT_TRUE(cache_->insert("alice"));  // present: not renewed
  ASSERT_TRUE(cache_->insert("Alice"));  // names compare with case
  EXPECT_EQ(cache_->count(), 2u);
  EXPECT_FALSE(cache_->removeExpired());
  pass(5000);
  EXPECT_TRUE(cache_->removeExpired());
  int index = 0;
  EXPECT_FALSE(cache_->find("alice", 0, &index));
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(cache_->find("Alice", 0, &index));
  EXPECT_EQ(index, 0);
}

TEST_F(SyncUsersCacheTest, DomainHoldOutlivesExpiryUntilEveryHoldHasPassed) {
  cache_->init(10);
  ASSERT_TRUE(cache_->insert("bob"));
  pass(5000);
  int index = -1;
  ASSERT_TRUE(cache_->find("bob", 3, &index));
  ASSERT_TRUE(cache_->update(index, "bob", 3, 1));  // held in domain 3 until about 15 s
  pass(4000);
  ASSERT_TRUE(cache_->update(index, "bob", 7, 0));  // and in domain 7 until about 19 s
  pass(2000);                                       // expiry (10 s) has passed
  EXPECT_FALSE(cache_->removeExpired());
  uint8_t agent = 9;
  uint64_t until = 0;
  ASSERT_TRUE(cache_->find("bob", 3, &index, &agent, &until));
  EXPECT_EQ(agent, 1);
  EXPECT_GE(until, 15000u);
  ASSERT_TRUE(cache_->find("bob", 4, &index, &agent, &until));  // no hold there
  EXPECT_EQ(agent, 0);
  EXPECT_EQ(until, 0u);
  pass(5000);  // domain 3's hold has passed, domain 7's runs
  EXPECT_FALSE(cache_->removeExpired());
  pass(4000);
  EXPECT_TRUE(cache_->removeExpired());
  EXPECT_EQ(cache_->count(), 0u);
}

TEST_F(SyncUsersCacheTest, HoldTimeZeroExpiresEverythingAtOnce) {
  cache_->init(0);
  ASSERT_TRUE(cache_->insert("a"));
  ASSERT_TRUE(cache_->insert("b"));
  int index = -1;
  ASSERT_TRUE(cache_->find("b", 0, &index));
  pass(1);
  ASSERT_TRUE(cache_->update(index, "b", 0, 1));  // a hold at now + 0 has passed already
  EXPECT_TRUE(cache_->removeExpired());
  EXPECT_EQ(cache_->count(), 0u);
}

TEST_F(SyncUsersCacheTest, UpdateFindsItsUserAfterEntriesMoved) {
  cache_->init(60);
  for (const char* name : {"u0", "u1", "u2", "u3"}) ASSERT_TRUE(cache_->insert(name));
  int index = -1;
  ASSERT_TRUE(cache_->find("u2", 5, &index));
  ASSERT_EQ(index, 2);
  ASSERT_TRUE(cache_->remove(0));
  EXPECT_TRUE(cache_->update(index, "u2", 5, 1));  // old index 2 now holds u3
  uint8_t agent = 0;
  ASSERT_TRUE(cache_->find("u2", 5, &index, &agent));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(agent, 1);
  ASSERT_TRUE(cache_->find("u3", 5, nullptr, &agent));
  EXPECT_EQ(agent, 0);  // the hold went to u2, not to whoever sat at the old index

  ASSERT_TRUE(cache_->remove(index));
  EXPECT_FALSE(cache_->update(index, "u2", 5, 1));  // purged meanwhile: nothing recorded
  EXPECT_FALSE(cache_->update(-1, "u3", 5, 1));
  EXPECT_FALSE(cache_->update(0, "u3", 100, 1));  // beyond the domain table
  EXPECT_FALSE(cache_->find("u3", 100));
  EXPECT_FALSE(cache_->remove(-1));
  EXPECT_FALSE(cache_->remove(2));  // not in use
  EXPECT_EQ(cache_->count(), 2u);
}

TEST_F(SyncUsersCacheTest, FullCacheRefusesNewUsersOnly) {
  cache_->init(60);
  for (CUINT4 i = 0; i < SyncUsersCache::MAX_ENTRIES; i++)
    ASSERT_TRUE(cache_->insert(("user" + std::to_string(i)).c_str()));
  EXPECT_FALSE(cache_->insert("one-too-many"));
  EXPECT_TRUE(cache_->insert("user999"));
  EXPECT_FALSE(cache_->find("one-too-many", 0));
  int index = -1;
  ASSERT_TRUE(cache_->find("user999", 0, &index));
  EXPECT_EQ(index, 999);
  ASSERT_TRUE(cache_->remove(0));
  EXPECT_TRUE(cache_->insert("one-too-many"));
  EXPECT_EQ(cache_->count(), SyncUsersCache::MAX_ENTRIES);
}

// Ticks are 64 bits wide: a proxy that has run past 49.7 days (2^32 ms) still sees holds in the
// future as future.
TEST_F(SyncUsersCacheTest, TicksDoNotWrapAfterFortyNineDays) {
  cache_->init(3600);
  pass((int64_t(1) << 32) - 1000);
  ASSERT_TRUE(cache_->insert("carol"));
  int index = -1;
  ASSERT_TRUE(cache_->find("carol", 0, &index));
  ASSERT_TRUE(cache_->update(index, "carol", 0, 1));
  uint64_t until = 0;
  ASSERT_TRUE(cache_->find("carol", 0, nullptr, nullptr, &until));
  EXPECT_GT(until, uint64_t(1) << 32);
  pass(2000);  // the 32-bit tick has wrapped to a small number here
  EXPECT_FALSE(cache_->removeExpired());
  pass(3600 * 1000);
  EXPECT_TRUE(cache_->removeExpired());
}

}  // namespace
