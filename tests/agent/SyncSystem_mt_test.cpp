/*
 * Checks two kinds of serialisation in the account module with real threads and short sleeps.
 * AccountNameLock lets only one thread at a time hold a given name, while a different name goes
 * ahead at once. SyncSystem holds back useradd and groupadd while the test holds the server mutex
 * the fixture passes, and runs each tool once after it is released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "agent/SyncSystem.h"
#include "tests/agent/SyncSystemFixture.h"

namespace {

using velktest::SyncSystemTest;
using velktest::writeFile;
using namespace std::chrono_literals;

TEST(AccountNameLock, OneHolderPerName) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto work = [&](const char* name) {
    for (int i = 0; i < 50; ++i) {
      AccountNameLock lock(name);
      int now = ++inside;
      int seen = most.load();
      // Raises most to the largest count seen; compare_exchange_weak refreshes seen and retries
      // when another thread changed it first.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100us);
      --inside;
    }
  };
  std::thread a(work, "anna"), b(work, "anna"), c(work, "anna");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(most.load(), 1);

  // Another name does not wait for a held one.
  AccountNameLock held("anna");
  std::atomic<bool> done{false};
  std::thread other([&] {
    AccountNameLock lock("bob");
    done = true;
  });
  other.join();
  EXPECT_TRUE(done.load());
}

TEST_F(SyncSystemTest, AccountCommandsWaitForTheServerMutex) {
  writeFile(groupFile, "staff:x:50:\n");
  setGroups({"staff", "newgrp"});
  config.getData()->system.createGroups = 1;
  pam.setScript("auth 10\nauth 0\naccount 0\npassword 0");

  struct Step {
    const char* what;
    std::function<void()> run;
    velktest::RecordingCommand* tool;
  } steps[] = {
      {"creation", [&] { sys->Sync(*user); }, &useradd},
      {"groupadd", [&] { sys->SyncGroups(*user); }, &groupadd},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    pthread_mutex_lock(&serverMutex);
    std::thread t(s.run);
    // Gives the module time to reach the tool; no recorded call so far means it is waiting for the
    // mutex.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(s.tool->calls().empty()) << "ran without the server mutex";
    pthread_mutex_unlock(&serverMutex);
    t.join();
    EXPECT_EQ(s.tool->calls().size(), 1u);
  }
  // Both steps together ran usermod once.
  EXPECT_EQ(usermod.calls().size(), 1u);
}

}  // namespace
