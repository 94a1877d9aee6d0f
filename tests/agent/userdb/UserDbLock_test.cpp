/*
 * Checks the database lock file. IsDbLocked reads a process id from it, removes the file when that
 * process is dead, and treats a live owner, a zero or non-numeric id, an unreadable file or an
 * out-of-range id as locked. LockDb writes this process's id with mode 0600, and UnlockDb removes
 * the file. Forked children and pipes model other processes, and the last test uses flock to check
 * that a stale-lock clean-up and a concurrent LockDb never leave the new owner without its file.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <functional>

#include "agent/userdb/UserDb.h"
#include "tests/agent/userdb/UserDbFixture.h"

using namespace userdbtest;

namespace {

// The child exits at once and is reaped, so the returned id belongs to no process until the kernel
// hands it out again.
pid_t deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Process ids stay below this kernel value, so a lock file naming it is reported as a corrupt PID.
int32_t pidMax() { return std::stoi(readFile("/proc/sys/kernel/pid_max")); }

// The highest process id that no process has.
int32_t freeHighPid() {
  // Scans down from pid_max - 1. kill with signal 0 only tests for the process, and only ESRCH
  // proves there is none, since EPERM means it exists. Returns 0 if every id is taken.
  for (int32_t pid = pidMax() - 1; pid > 1; pid--)
    if (kill(pid, 0) != 0 && errno == ESRCH) return pid;
  return 0;
}

// Blocks until the pipe delivers a byte.
void await(int fd) {
  char c;
  ASSERT_EQ(read(fd, &c, 1), 1);
}

}  // namespace

TEST_F(UserDbTest, LockTable) {
  const std::string self = std::to_string(getpid());
  const int32_t highPid = freeHighPid();
  struct Case {
    const char* what;
    std::function<void()> make;
    bool locked;
    bool stays;
    std::string trace;
  };
  // Only an absent file, a dead owner and a free high id count as unlocked, and the last two
  // remove the file. Every other row keeps it: "zero" and "no digits" are both read as pid 0,
  // while empty content, a directory and a symlink are reported as a corrupt lockfile.
  const Case cases[] = {
      {"absent", [] {}, false, false, ""},
      {"dead owner", [] { writeFile(USERDB_LOCK_FILE, std::to_string(deadPid())); }, false, false,
       "DB unlock forced\n"},
      {"live owner", [] { writeFile(USERDB_LOCK_FILE, std::to_string(getpid())); }, true, true,
       "DB is locked by: " + self + " (PID)\n"},
      {"zero", [] { writeFile(USERDB_LOCK_FILE, "0"); }, true, true, "DB is locked by: 0 (PID)\n"},
      {"no digits", [] { writeFile(USERDB_LOCK_FILE, "abc"); }, true, true, "DB is locked by: 0 (PID)\n"},
      {"empty", [] { writeFile(USERDB_LOCK_FILE, ""); }, true, true,
       "ERROR corrupt lockfile (./syncuserdb_sys.lck)\n"},
      {"unreadable", [] { mkdir(USERDB_LOCK_FILE, 0700); }, true, true,
       "ERROR corrupt lockfile (./syncuserdb_sys.lck)\n"},
      {"a link in its place",
       [] {
         writeFile("elsewhere", std::to_string(deadPid()));
         symlink("elsewhere", USERDB_LOCK_FILE);
       },
       true, true, "ERROR corrupt lockfile (./syncuserdb_sys.lck)\n"},
      {"pid_max", [] { writeFile(USERDB_LOCK_FILE, std::to_string(pidMax())); }, true, true,
       "ERROR corrupt PID in lockfile (./syncuserdb_sys.lck)\n"},
      {"beyond 32 bits", [] { writeFile(USERDB_LOCK_FILE, "99999999999"); }, true, true,
       "ERROR corrupt PID in lockfile (./syncuserdb_sys.lck)\n"},
      {"free pid just below pid_max", [highPid] { writeFile(USERDB_LOCK_FILE, std::to_string(highPid)); },
       false, false, "ERROR locking process " + std::to_string(highPid) + " (PID) does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(IsDbLocked(), c.locked);
    EXPECT_EQ(exists(USERDB_LOCK_FILE), c.stays);
    if (!c.trace.empty()) {
      EXPECT_TRUE(traced(c.trace)) << trace();
    }
    // Clears whatever the row made, file, link or directory; the call that does not fit simply
    // fails.
    unlink(USERDB_LOCK_FILE);
    rmdir(USERDB_LOCK_FILE);
  }
}

TEST_F(UserDbTest, LockAndUnlock) {
  const std::string self = std::to_string(getpid());
  // The stale id ends in a line feed, and LockDb replaces the content with its own id alone.
  writeFile(USERDB_LOCK_FILE, std::to_string(deadPid()) + "\n");  // a stale lock is taken over
  ASSERT_TRUE(LockDb());
  EXPECT_EQ(readFile(USERDB_LOCK_FILE), self);
  struct stat st;
  ASSERT_EQ(stat(USERDB_LOCK_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(traced("PID: " + self + " successfully written to ./syncuserdb_sys.lck\n"));
  EXPECT_TRUE(traced("DB successfully locked\n"));
  EXPECT_TRUE(IsDbLocked());

  ASSERT_TRUE(UnlockDb());
  EXPECT_FALSE(exists(USERDB_LOCK_FILE));
  EXPECT_TRUE(traced("Lockfile ./syncuserdb_sys.lck successfully deleted\n"));
  EXPECT_TRUE(traced("DB successfully unlocked\n"));
  // A second unlock finds no file and traces errno 2, ENOENT.
  EXPECT_FALSE(UnlockDb());
  EXPECT_TRUE(traced("FATAL ERROR (2) deleting lockfile ./syncuserdb_sys.lck\n"));
}

TEST_F(UserDbTest, ACleanUpNeverRemovesALockJustTaken) {
  // Another process has just taken the flock of a lock file that still names a dead process.
  writeFile(USERDB_LOCK_FILE, std::to_string(deadPid()));
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = fork();
  // The child holds an exclusive flock on the file that names a dead id. IsDbLocked must treat
  // that flock as a live lock and keep the file rather than remove it as stale.
  if (holder == 0) {
    int fd = open(USERDB_LOCK_FILE, O_WRONLY);
    flock(fd, LOCK_EX);
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  await(ready[0]);
  EXPECT_TRUE(IsDbLocked());
  EXPECT_TRUE(exists(USERDB_LOCK_FILE));
  (void)!write(done[1], "x", 1);
  waitpid(holder, nullptr, 0);

  // The other way round: LockDb of another process meets the file while a clean-up removes it,
  // and must end up holding a lock file that exists.
  int fd = open(USERDB_LOCK_FILE, O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  pid_t locker = fork();
  if (locker == 0) {
    // The child sets up the database module for itself, without a log.
    InitDb(nullptr);
    bool ok = LockDb();
    (void)!write(ready[1], ok ? "1" : "0", 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  usleep(50000);  // the locker is now waiting for the flock
  // The file is removed while the parent still holds the flock and is then released, so the
  // waiting LockDb wakes on a file that no longer exists. It must still end holding a lock file
  // that carries its own pid.
  ASSERT_EQ(unlink(USERDB_LOCK_FILE), 0);
  close(fd);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  EXPECT_EQ(readFile(USERDB_LOCK_FILE), std::to_string(locker));
  EXPECT_TRUE(IsDbLocked());
  (void)!write(done[1], "x", 1);
  waitpid(locker, nullptr, 0);
  // Its owner is gone: the lock is stale now.
  EXPECT_FALSE(IsDbLocked());
}
