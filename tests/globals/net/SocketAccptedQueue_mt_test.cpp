// The ring of accepted sockets: order, wrap-around, a full ring and concurrent consumers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "globals/net/SocketAccptedQueue.h"

namespace {

// Counts what the ring does to the sockets it refuses.
std::atomic<int> closed{0};
std::atomic<int> deleted{0};

class FakeSocket : public Velk::Net::Socket {
 public:
  explicit FakeSocket(int id) : id(id) {}
  ~FakeSocket() override { deleted++; }
  void connect(Velk::cwstring&, CUINT4, CUINT4) override {}
  void close() override { closed++; }
  void setSocket(int) override {}
  int getSocket() override { return id; }
  int read(Velk::ByteBuffer&, int, CUINT4) override { return 0; }
  int readBytes(Velk::ByteBuffer&, int, CUINT4) override { return 0; }
  int write(Velk::ByteBuffer&, int, CUINT4) override { return 0; }
  int writeBytes(Velk::ByteBuffer&, int, CUINT4) override { return 0; }
  void bind(CUINT4) override {}
  void bind(Velk::cwstring&, CUINT4) override {}
  Velk::Net::Socket* accept(CBOOL*, CUINT4) override { return nullptr; }
  int id;
};

int idOf(Velk::Net::Socket* s) { return static_cast<FakeSocket*>(s)->id; }

TEST(SocketAccptedQueue, HandsOutSocketsInArrivalOrder) {
  SocketAccptedQueue q;
  FakeSocket a(1), b(2), c(3);
  for (Velk::Net::Socket* s : {(Velk::Net::Socket*)&a, (Velk::Net::Socket*)&b, (Velk::Net::Socket*)&c})
    EXPECT_TRUE(q.push(&s));
  Velk::Net::Socket* out = nullptr;
  ASSERT_TRUE(q.pop(&out));
  EXPECT_EQ(out, &a);
  ASSERT_TRUE(q.pop(&out));
  EXPECT_EQ(out, &b);
  EXPECT_EQ(q.waiting(), 1u);
  ASSERT_TRUE(q.pop(&out));
  EXPECT_EQ(out, &c);
  Velk::Net::Socket* untouched = &a;
  EXPECT_FALSE(q.pop(&untouched));
  EXPECT_EQ(untouched, &a);
  Velk::Net::Socket* none = nullptr;
  EXPECT_TRUE(q.push(&none));  // a null socket is ignored
  EXPECT_EQ(q.waiting(), 0u);
}

TEST(SocketAccptedQueue, IndicesWrapAround) {
  SocketAccptedQueue q;
  std::vector<FakeSocket> socks;
  for (int i = 0; i < 700; i++) socks.emplace_back(i);
  // Pushes run ahead of pops by up to 200 so that both indices cross the end of the ring often.
  int popped = 0;
  for (int i = 0; i < 700; i++) {
    Velk::Net::Socket* s = &socks[i];
    ASSERT_TRUE(q.push(&s));
    if (i >= 200) {
      Velk::Net::Socket* out = nullptr;
      ASSERT_TRUE(q.pop(&out));
      ASSERT_EQ(idOf(out), popped++);
    }
  }
  Velk::Net::Socket* out = nullptr;
  while (q.pop(&out)) ASSERT_EQ(idOf(out), popped++);
  EXPECT_EQ(popped, 700);
}

TEST(SocketAccptedQueue, AFullRingRefusesTheNewcomerAndKeepsEveryWaitingSocket) {
  SocketAccptedQueue q;
  std::vector<FakeSocket> socks;
  for (CUINT4 i = 0; i < SocketAccptedQueue::MAX_WAITING; i++) socks.emplace_back((int)i);
  for (FakeSocket& f : socks) {
    Velk::Net::Socket* s = &f;
    ASSERT_TRUE(q.push(&s));
  }
  EXPECT_EQ(q.waiting(), 255u);
  closed = 0;
  deleted = 0;
  Velk::Net::Socket* newcomer = new FakeSocket(999);
  EXPECT_FALSE(q.push(&newcomer));
  EXPECT_EQ(newcomer, nullptr);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(deleted.load(), 1);
  for (int i = 0; i < 255; i++) {
    Velk::Net::Socket* out = nullptr;
    ASSERT_TRUE(q.pop(&out));
    ASSERT_EQ(idOf(out), i);
  }
  Velk::Net::Socket* out = nullptr;
  EXPECT_FALSE(q.pop(&out));
  Velk::Net::Socket* s = &socks[0];
  EXPECT_TRUE(q.push(&s));
}

TEST(SocketAccptedQueue, EachSocketGoesToExactlyOneConsumerInOrder) {
  SocketAccptedQueue q;
  const int total = 20000;
  std::vector<FakeSocket> socks;
  socks.reserve(total);
  for (int i = 0; i < total; i++) socks.emplace_back(i);
  std::vector<std::atomic<int>> seen(total);
  std::atomic<int> taken{0};
  std::atomic<bool> outOfOrder{false};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; c++) {
    consumers.emplace_back([&, c] {
      int last = -1;
      while (taken.load() < total) {
        Velk::Net::Socket* out = nullptr;
        // Half the consumers wait for a push, half poll: both kinds share the ring.
        if (c % 2 == 0 ? !q.popWait(&out, 5) : !q.pop(&out)) {
          std::this_thread::yield();
          continue;
        }
        int id = idOf(out);
        if (id <= last) outOfOrder = true;
        last = id;
        seen[id]++;
        taken++;
      }
    });
  }
  for (int i = 0; i < total; i++) {
    while (q.waiting() >= SocketAccptedQueue::MAX_WAITING) std::this_thread::yield();
    Velk::Net::Socket* s = &socks[i];
    ASSERT_TRUE(q.push(&s));
  }
  for (auto& t : consumers) t.join();
  EXPECT_FALSE(outOfOrder.load());
  for (int i = 0; i < total; i++) ASSERT_EQ(seen[i].load(), 1) << i;
}

TEST(SocketAccptedQueue, PopWaitReturnsAsSoonAsASocketIsPushedAndGivesUpAtItsTimeOut) {
  using Clock = std::chrono::steady_clock;
  SocketAccptedQueue q;
  Velk::Net::Socket* out = nullptr;
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(q.popWait(&out, 30));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(out, nullptr);

  FakeSocket a(7);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Velk::Net::Socket* s = &a;
    q.push(&s);
  });
  start = Clock::now();
  ASSERT_TRUE(q.popWait(&out, 10000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // woken by the push, not the time-out
  EXPECT_EQ(out, &a);
  producer.join();
}

// Waits (bounded) until n consumers wait in popWait.
bool consumersWait(SocketAccptedQueue& q, CUINT4 n) {
  for (int i = 0; i < 5000 && q.waitingConsumers() != n; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return q.waitingConsumers() == n;
}

// A lone client's next connection must go to the thread that served its last one (hot, on the
// processor beside the client), not to the one that has been idle longest: handing every
// connection to a cold thread on another processor cost each request about a millisecond. Idle
// consumers that wait in short turns (as the logic threads do, to see a stop request) and so begin
// their waits after the hot one must not be chosen either.
TEST(SocketAccptedQueue, APushWakesTheConsumerThatTookASocketLast) {
  SocketAccptedQueue q;
  FakeSocket first(1), next(2), release(3);
  Velk::Net::Socket* s = &first;
  ASSERT_TRUE(q.push(&s));
  std::atomic<bool> hotTookFirst{false}, hotMayWait{false}, done{false};
  std::atomic<int> hotTook{0}, longTook{0}, shortTook{0};
  std::thread hot([&] {
    Velk::Net::Socket* out = nullptr;
    if (!q.pop(&out)) return;  // the connection it served last
    hotTookFirst = true;
    while (!hotMayWait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (q.popWait(&out, 5000)) hotTook = idOf(out);
  });
  for (int i = 0; i < 5000 && !hotTookFirst; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Idle longest: waits before the hot consumer does.
  std::thread idleLongest([&] {
    Velk::Net::Socket* out = nullptr;
    if (q.popWait(&out, 5000)) longTook = idOf(out);
  });
  bool ready = hotTookFirst && consumersWait(q, 1);
  hotMayWait = true;
  ready = ready && consumersWait(q, 2);
  // Waits in short turns: each turn begins after the hot consumer's wait.
  std::thread shortTurns([&] {
    while (!done) {
      Velk::Net::Socket* out = nullptr;
      if (q.popWait(&out, 5)) shortTook = idOf(out);
    }
  });
  ready = ready && consumersWait(q, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ready = ready && consumersWait(q, 3);

  s = &next;
  EXPECT_TRUE(q.push(&s));
  hot.join();
  done = true;
  shortTurns.join();
  s = &release;
  EXPECT_TRUE(q.push(&s));
  idleLongest.join();
  ASSERT_TRUE(ready) << "the consumers did not all wait";
  EXPECT_EQ(hotTook.load(), 2);
  EXPECT_EQ(shortTook.load(), 0);
  EXPECT_EQ(longTook.load(), 3);
}

}  // namespace
