// The lock file that tells the account agent that the security agent works on the database.
//
// Its content stays a bare process id. Whoever works on it also holds an advisory flock on it:
// the security agent from LockDb to UnlockDb, the agent while it removes a lock left by a dead
// process. So a clean-up never deletes a lock that another process has just taken, and a lock
// taken on a file that a clean-up is deleting is noticed (the path no longer names the file).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agent/userdb/UserDb.h"
#include "agent/userdb/UserDbState.h"
#include "globals/DecimalText.h"

namespace {

// Threads of one process test the lock one after the other: a second thread that meets the
// stale lock the first one is removing then finds it gone, instead of failing to delete it.
std::mutex g_lockTest;

// Highest process id plus one, as the kernel is configured; the kernel's upper bound when that
// cannot be read.
int32_t pidLimit() {
  static const int32_t limit = [] {
    int32_t value = 0;
    if (FILE* f = fopen("/proc/sys/kernel/pid_max", "re")) {
      char text[32] = {0};
      if (fgets(text, sizeof text, f)) value = decimalToInt32(text);
      fclose(f);
    }
    return value > 0 ? value : 4194304;
  }();
  return limit;
}

// The descriptor still names the lock file's path (no clean-up removed or replaced it).
bool isCurrentLockFile(int fd) {
  struct stat opened, named;
  if (fstat(fd, &opened) != 0 || lstat(USERDB_LOCK_FILE, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool removeLockFile() {
  if (unlink(USERDB_LOCK_FILE) != 0) {
    DB_TRACE(1, "FATAL ERROR (%d) deleting lockfile %s%s", errno, USERDB_LOCK_FILE);
    return false;
  }
  DB_TRACE(4, "Lockfile %s successfully deleted%s", USERDB_LOCK_FILE);
  DB_TRACE(2, "DB successfully unlocked%s");
  return true;
}

enum class Test { unlocked, locked, retry };

Test testOnce() {
  int fd = open(USERDB_LOCK_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Test::unlocked;
  DB_TRACE(2, "DB seems to be locked. Try to get lock information from %s%s", USERDB_LOCK_FILE);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    DB_TRACE(1, "ERROR corrupt lockfile (%s)%s", USERDB_LOCK_FILE);
    if (fd >= 0) close(fd);
    return Test::locked;
  }
  // Held by another process (or by LockDb of this one): its owner is at work.
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held && !isCurrentLockFile(fd)) {
    close(fd);
    return Test::retry;
  }
  char text[20] = {0};
  ssize_t n = pread(fd, text, 19, 0);
  if (n <= 0) {
    DB_TRACE(1, "ERROR corrupt lockfile (%s)%s", USERDB_LOCK_FILE);
    close(fd);
    return Test::locked;
  }
  text[n] = 0;
  if (char* lf = strchr(text, '\n')) *lf = 0;
  bool clamped = false;
  const int32_t pid = decimalToInt32(text, &clamped);
  if (pid >= pidLimit() || (clamped && pid > 0)) {
    DB_TRACE(1, "ERROR corrupt PID in lockfile (%s)%s", USERDB_LOCK_FILE);
    close(fd);
    return Test::locked;
  }
  if (held || IsLockOwnerAlive(pid)) {
    DB_TRACE(2, "DB is locked by: %d (PID)%s", pid);
    close(fd);
    return Test::locked;
  }
  DB_TRACE(1, "ERROR locking process %d (PID) does not exist%s", pid);
  // Deleted while the flock is held, so no LockDb can take this file meanwhile.
  const bool removed = removeLockFile();
  close(fd);
  if (!removed) return Test::locked;
  DB_TRACE(1, "DB unlock forced%s");
  return Test::unlocked;
}

}  // namespace

bool IsLockOwnerAlive(int32_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

bool IsDbLocked() {
  std::lock_guard<std::mutex> guard(g_lockTest);
  // A retry means a clean-up of another process replaced the file under us; a few are plenty.
  for (int attempt = 0; attempt < 5; attempt++) {
    Test t = testOnce();
    if (t != Test::retry) return t == Test::locked;
  }
  DB_TRACE(1, "ERROR corrupt lockfile (%s)%s", USERDB_LOCK_FILE);
  return true;
}

bool LockDb() {
  if (g_userDb.lockFd >= 0) {
    close(g_userDb.lockFd);
    g_userDb.lockFd = -1;
  }
  int fd = -1;
  // A stale-lock clean-up holds the flock for a moment only; wait for it up to 5 s.
  for (int attempt = 0; attempt < 500; attempt++) {
    fd = open(USERDB_LOCK_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      DB_TRACE(1, "FATAL ERROR (%d) creating %s in LockDb()%s", errno, USERDB_LOCK_FILE);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      close(fd);
      fd = -1;
      usleep(10000);
      continue;
    }
    if (isCurrentLockFile(fd)) break;
    close(fd);  // removed by a clean-up meanwhile: take a fresh one
    fd = -1;
  }
  if (fd < 0) {
    DB_TRACE(1, "FATAL ERROR (%d) creating %s in LockDb()%s", EWOULDBLOCK, USERDB_LOCK_FILE);
    return false;
  }
  if (fchmod(fd, 0600) != 0) {
    DB_TRACE(1, "FATAL ERROR (%d) chmod() %s in LockDb()%s", errno, USERDB_LOCK_FILE);
    close(fd);
    return false;
  }
  char pid[16];
  int length = snprintf(pid, sizeof pid, "%d", int(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, size_t(length), 0) != length) {
    DB_TRACE(1, "ERROR writing PID: %s to %s%s", pid, USERDB_LOCK_FILE);
    close(fd);
    return false;
  }
  g_userDb.lockFd = fd;
  DB_TRACE(4, "PID: %s successfully written to %s%s", pid, USERDB_LOCK_FILE);
  DB_TRACE(2, "DB successfully locked%s");
  return true;
}

bool UnlockDb() {
  // The file goes first: releasing the flock before would let a clean-up see a bare file.
  const bool removed = removeLockFile();
  if (g_userDb.lockFd >= 0) {
    close(g_userDb.lockFd);
    g_userDb.lockFd = -1;
  }
  return removed;
}
