/*
 * Uses the database from several threads of one process. Concurrent UpdateDbUser calls on one
 * shared name and many distinct names must leave exactly one 139-byte record per name. Threads
 * that meet one stale lock file together must all see it as unlocked, and none may fail to delete
 * it.
 */
#include <sys/wait.h>

#include <atomic>
#include <barrier>
#include <map>
#include <thread>
#include <vector>

#include "agent/userdb/UserDb.h"
#include "tests/agent/userdb/UserDbFixture.h"

using namespace userdbtest;

TEST_F(UserDbTest, FourThreadsUpdateSharedAndDistinctNames) {
  constexpr int THREADS = 4, ROUNDS = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < ROUNDS; i++) {
        if (!UpdateDbUser("shared", 0)) failures++;
        if (!UpdateDbUser(("t" + std::to_string(t) + "_" + std::to_string(i)).c_str(), 0)) failures++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  const std::string text = db();
  // One shared name plus 4 × 40 distinct names gives 161 records of 139 bytes each, the last byte
  // of each a line feed.
  ASSERT_EQ(text.size(), size_t(1 + THREADS * ROUNDS) * 139);
  std::map<std::string, int> seen;
  for (size_t at = 0; at < text.size(); at += 139) {
    std::string line = text.substr(at, 139);
    EXPECT_EQ(line.find('\n'), 138u);
    seen[line.substr(0, line.find(' '))]++;
  }
  EXPECT_EQ(seen.size(), size_t(1 + THREADS * ROUNDS));
  for (auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;
}

TEST_F(UserDbTest, ThreadsMeetingOneStaleLockAllSeeItUnlocked) {
  constexpr int THREADS = 4;
  for (int round = 0; round < 20; round++) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    writeFile(USERDB_LOCK_FILE, std::to_string(dead));
    std::barrier start(THREADS);
    std::atomic<int> locked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (IsDbLocked()) locked++;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(locked, 0) << "round " << round;
    EXPECT_FALSE(exists(USERDB_LOCK_FILE));
  }
  // This error would appear if a thread tried to delete the stale file after another thread had
  // already removed it.
  EXPECT_FALSE(traced("FATAL ERROR (2) deleting lockfile"));
}
