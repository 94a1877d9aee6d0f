// Four logic threads on one queue: every connection is served exactly once, each by one thread, and a
// stop request ends idle threads promptly.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/SyncConfig.h"
#include "agent/SyncLogic.h"
#include "globals/SyncLog.h"
#include "globals/net/SocketAccptedQueue.h"
#include "globals/net/SyncUserClient.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/net/AgentWorkDir.h"
#include "tests/support/net/TestPki.h"

namespace {

// Counts overlapping occurrences too, since the next search starts one character after the last
// match.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SyncLogicThreads, ServeQueuedConnectionsConcurrentlyAndStopWhenIdle) {
  velktest::TempDir dir;
  SyncConfig config;
  SyncConfigData* data = config.getData();
  data->core.rcvTimeout = 10;
  data->core.trustOptionsServer = 2;
  data->system.syncEnabled = 1;
  // All four threads trace to this file; synchronous writing makes every line land in it before it
  // is read at the end.
  std::snprintf(data->log.logFileName, sizeof data->log.logFileName, "%s", dir.file("trace.log").c_str());
  data->log.logLevel = 16;
  data->log.logToFile = 1;
  data->log.maxLogFileSize = 100000000;
  SyncLog log(data->log);
  log.configure(255, 0x7F, 0, 0);
  log.setSyncWrite(1);
  // One mutex is handed to all four SyncLogic threads.
  pthread_mutex_t serverMutex;
  pthread_mutex_init(&serverMutex, nullptr);
  SocketAccptedQueue queue;

  const CUINT4 categories[] = {CAT_LOGIC1, CAT_LOGIC2, CAT_LOGIC3, CAT_LOGIC4};
  std::vector<std::unique_ptr<SyncLogic>> threads;
  for (CUINT4 c : categories)
    threads.push_back(std::make_unique<SyncLogic>(&queue, &log, &config, &serverMutex, c));
  for (auto& t : threads) t->run();
  // Waits up to about five seconds for each thread to finish its start-up before any connection is
  // queued.
  for (auto& t : threads) {
    for (int i = 0; i < 5000 && !t->IsInitialised(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(t->IsInitialised());
  }

  const int clients = 8, perClient = 5;
  velktest::TlsServer server("agent");
  // Accepts exactly clients * perClient connections and stops early on a 10 s accept timeout;
  // release() hands the socket to the queue so the unique_ptr does not close it.
  std::thread acceptor([&] {
    for (int i = 0; i < clients * perClient; ++i) {
      auto s = server.acceptOne(10000);
      if (!s) return;
      Velk::Net::Socket* raw = s.release();
      queue.push(&raw);
    }
  });
  // Each sender writes only its own slot, so the counters need no lock.
  std::vector<int> answered(clients, 0);
  SyncUserClient client = velktest::testClient(server.port());
  std::vector<std::thread> senders;
  for (int c = 0; c < clients; ++c) {
    senders.emplace_back([&, c] {
      for (int i = 0; i < perClient; ++i) {
        SyncUserRequest request;
        request.requestFlags = 2;
        request.clientName = "client" + std::to_string(c);
        request.userName = "velkuser";
        SyncUserAnswer a;
        std::string why;
        if (client.exchange(buildSyncUserRequest(request), 10000, &a, &why) ==
                SyncUserClient::Failure::None &&
            a.hasDomainStatus && a.domainStatus.aStatus == 0)
          ++answered[c];
      }
    });
  }
  for (auto& s : senders) s.join();
  acceptor.join();
  for (int c = 0; c < clients; ++c) EXPECT_EQ(perClient, answered[c]) << "client " << c;

  // Once stopped, all four idle threads must leave their loops within 500 ms.
  auto start = std::chrono::steady_clock::now();
  for (auto& t : threads) t->setTerminate();
  for (auto& t : threads)
    while (t->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The SyncLogic objects are destroyed before the mutex they were given.
  threads.clear();
  pthread_mutex_destroy(&serverMutex);

  std::string trace = velktest::readFile(dir.file("trace.log"));
  // Every connection must end in exactly one sent response, and each of the four threads must log
  // its termination once.
  EXPECT_EQ((size_t)(clients * perClient), count(trace, "Domain response successfully sent to: "));
  EXPECT_EQ(4u, count(trace, "Thread terminated successfully by request"));
}

}  // namespace
