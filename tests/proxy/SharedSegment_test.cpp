/*
 * Checks the shmCreate and SharedSegment wrappers over System V shared memory. A key already
 * holding a segment is refused with -EEXIST, and the planted segment is neither written nor
 * attached. A fresh segment gets mode 0600, the effective user as owner, the requested size and a
 * key that refuses a second creation. Release and the destructor both remove the segment. Each
 * test removes its own segments with IPC_RMID.
 */
#include "proxy/SharedSegment.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace {

// IPC_STAT succeeds only while the id still names a live segment, so this turns false once the
// segment is removed.
bool segmentExists(int id) {
  struct shmid_ds info;
  return shmctl(id, IPC_STAT, &info) == 0;
}

// A segment planted under a key before the proxy uses it is never taken over.
TEST(SharedSegment, ExistingKeyIsRefusedAndLeftAlone) {
  key_t key = 0;
  int planted = -1;
  // The start key depends on the process id, and the loop steps upward until IPC_CREAT|IPC_EXCL
  // creates a new segment; key keeps the last key tried, which is the one that succeeded.
  for (key_t k = static_cast<key_t>(0x5E600000 + getpid() % 0x10000); planted < 0; ++k) {
    planted = shmget(k, 4096, IPC_CREAT | IPC_EXCL | 0666);
    key = k;
  }
  auto* bytes = static_cast<unsigned char*>(shmat(planted, nullptr, 0));
  ASSERT_NE(bytes, reinterpret_cast<unsigned char*>(-1));
  // The marker byte lets the check below tell whether shmCreate wrote into the existing segment.
  memset(bytes, 0xA5, 4096);

  EXPECT_EQ(shmCreate(key, 4096), -EEXIST);
  // A different size must be refused too, so the existing segment is not resized or reused.
  EXPECT_EQ(shmCreate(key, 1103172), -EEXIST);
  EXPECT_EQ(bytes[0], 0xA5);
  struct shmid_ds info;
  ASSERT_EQ(shmctl(planted, IPC_STAT, &info), 0);
  // A count of 1 is this test's own attach alone, so shmCreate did not attach the planted segment.
  EXPECT_EQ(info.shm_nattch, 1u) << "nobody else attached it";
  shmdt(bytes);
  shmctl(planted, IPC_RMID, nullptr);
}

TEST(SharedSegment, FreshSegmentIsPrivateAndGoesOnRelease) {
  std::set<key_t> keys;
  for (int round = 0; round < 3; ++round) {
    SharedSegment segment;
    ASSERT_EQ(segment.create(1103172), 0);
    EXPECT_NE(segment.key(), 0);
    keys.insert(segment.key());
    struct shmid_ds info;
    ASSERT_EQ(shmctl(segment.id(), IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(info.shm_perm.uid, geteuid());
    EXPECT_EQ(info.shm_segsz, 1103172u);
    // The key names this segment, exclusively: a second creation under it fails.
    EXPECT_EQ(shmCreate(segment.key(), 16), -EEXIST);

    ASSERT_TRUE(segment.attach());
    ASSERT_NE(segment.data(), nullptr);
    memset(segment.data(), 'p', segment.size());
    const int id = segment.id();
    if (round == 0) {
      // Only round 0 releases, and it releases twice to show that a second release after removal
      // does not fail; the other rounds leave removal to the destructor.
      segment.release();
      EXPECT_FALSE(segmentExists(id));
      segment.release();
    }
  }
  EXPECT_EQ(keys.size(), 3u) << "every exchange has a key of its own";
}

TEST(SharedSegment, DestructorRemovesAndFailuresLeaveNothing) {
  int id = -1;
  {
    SharedSegment segment;
    ASSERT_EQ(segment.create(64), 0);
    id = segment.id();
  }
  EXPECT_FALSE(segmentExists(id));

  SharedSegment none;
  // A zero size fails with -EINVAL and leaves id at -1; attach then fails, and release runs on a
  // segment that was never created.
  EXPECT_EQ(none.create(0), -EINVAL);
  EXPECT_EQ(none.id(), -1);
  EXPECT_FALSE(none.attach());
  none.release();
}

}  // namespace
