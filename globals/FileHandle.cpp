/*
 * Wraps one POSIX file descriptor for the trace log, holding it in fd, where -1 means closed;
 * every operation checks fd first and returns false or 0 when nothing is open. The mode stored by
 * open() decides whether transferBlock reads or writes. Calls interrupted by a signal are retried,
 * and other failures are reported through SysLogger. The expected order is open, then write and
 * cutBack or read and readLine, then close or syncClose; the destructor closes whatever is still
 * open.
 */
#include "globals/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "globals/SysLogger.h"

// Starting at -1 makes close() and the destructor do nothing on a handle that was never opened.
FileHandle::FileHandle() : fd(-1), mode(MODE_NONE) {}

FileHandle::~FileHandle() { close(); }

CBOOL FileHandle::open(const char* path, CUINT4 newMode, CBOOL truncate) {
  mode = newMode;
  int flags;
  // Only the low two bits choose the direction, so MODE_CREATE (4) rides along: MODE_WRITE |
  // MODE_CREATE is 5, and 5 & 3 is 1, which means write; MODE_NONE gives 3 and is rejected.
  switch (newMode & 3) {
    case MODE_READ:
      // Truncation is for writing: a file opened for reading is never emptied or created.
      flags = O_RDONLY;
      break;
    case MODE_WRITE:
      flags = O_WRONLY | (truncate ? O_CREAT | O_TRUNC | O_NOFOLLOW : O_APPEND);
      // Without O_CREAT, appending to a missing file fails in ::open (ENOENT), and that failure is
      // reported like any other.
      if (!truncate && (newMode & MODE_CREATE)) flags |= O_CREAT | O_NOFOLLOW;
      break;
    default:
      return false;
  }
  // The close comes after the flag check, so a rejected mode leaves the previous descriptor open.
  close();
  int d;
  do d = ::open(path, flags | O_CLOEXEC, 0640);
  while (d == -1 && errno == EINTR);
  if (d == -1) {
    SysLogger::log(7, "Error opening File: %s (ErrorCode: %d)", path, errno);
    return false;
  }
  fd = d;
  return true;
}

int FileHandle::write(const char* buffer, CUINT4 length) {
  if (fd == -1) {
    SysLogger::log(6, "%s", "Invalid File Handle!");
    return 0;
  }
  // The count is returned as an int, so longer requests are refused before anything is written.
  if (length > (CUINT4)INT_MAX) {
    SysLogger::log(6, "Write error (ErrorCode: %d)", EINVAL);
    return 0;
  }
  CUINT4 done = 0;
  while (done < length) {
    // Each pass resumes after what is already out: with length 100 and a first write of 60, the
    // second call writes 40 bytes from buffer + 60.
    ssize_t n = ::write(fd, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SysLogger::log(6, "Write error (ErrorCode: %d)", errno);
      break;
    }
    // A zero count is treated as a failure so that the loop cannot spin forever.
    if (n == 0) {
      SysLogger::log(6, "Write error (ErrorCode: %d)", EIO);
      break;
    }
    done += (CUINT4)n;
  }
  return (int)done;
}

CBOOL FileHandle::cutBack(CUINT4 count) {
  if (fd == -1) {
    SysLogger::log(6, "%s", "Invalid File Handle!");
    return false;
  }
  if (count == 0) return true;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  // Cutting more bytes than lie before the offset would need a negative length, so it is refused
  // with EINVAL.
  if (end == (off_t)-1 || end < (off_t)count) {
    SysLogger::log(6, "Truncate error (ErrorCode: %d)", end == (off_t)-1 ? errno : EINVAL);
    return false;
  }
  int r;
  do r = ftruncate(fd, end - (off_t)count);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    SysLogger::log(6, "Truncate error (ErrorCode: %d)", errno);
    return false;
  }
  // Without this seek, a descriptor opened with truncation would keep its old offset past the new
  // end, and the next write would leave a gap; with offset 1000 and count 40, both the file size
  // and the offset become 960.
  lseek(fd, end - (off_t)count, SEEK_SET);
  return true;
}

int FileHandle::read(void* buffer, CUINT4 length) {
  if (fd == -1) {
    SysLogger::log(6, "%s", "Invalid File Handle!");
    return 0;
  }
  if (length > (CUINT4)INT_MAX) {
    SysLogger::log(6, "Read error (ErrorCode: %d)", EINVAL);
    return 0;
  }
  ssize_t n;
  // This is a single read, so it may return fewer than length bytes.
  do n = ::read(fd, buffer, length);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    SysLogger::log(6, "Read error (ErrorCode: %d)", errno);
    return 0;
  }
  return (int)n;
}

void FileHandle::close() {
  if (fd == -1) return;
  ::close(fd);
  fd = -1;
}

CBOOL FileHandle::syncClose() {
  if (fd == -1) return true;
  bool ok = true;
  // Both the sync and the close are attempted even when one fails, and fd is cleared in every
  // case.
  if (fdatasync(fd) != 0) {
    SysLogger::log(6, "Sync error (ErrorCode: %d)", errno);
    ok = false;
  }
  if (::close(fd) != 0) {
    SysLogger::log(6, "Close error (ErrorCode: %d)", errno);
    ok = false;
  }
  fd = -1;
  return ok;
}

CBOOL FileHandle::seekEnd() { return fd != -1 && lseek(fd, 0, SEEK_END) != (off_t)-1; }

CBOOL FileHandle::seekStart() { return fd != -1 && lseek(fd, 0, SEEK_SET) != (off_t)-1; }

CUINT4 FileHandle::size() {
  struct stat st;
  // 0 stands both for an empty file and for a failure.
  if (fd == -1 || fstat(fd, &st) != 0) return 0;
  return (CUINT4)st.st_size;
}

int FileHandle::readLine(char* buffer, int max) {
  int n = 0;
  while (n < max) {
    char c;
    if (read(&c, 1) != 1) break;
    if (c == '\r') {
      // For the input "ab\r\n" the buffer gets "ab\0" and the call returns 3; the byte after the
      // carriage return is consumed whatever it is.
      buffer[n++] = 0;
      read(&c, 1);
      return n;
    }
    buffer[n++] = c;
  }
  return n;
}

CBOOL FileHandle::transferBlock(void* block, CUINT4 size) {
  // A block of 4 bytes or fewer has nothing after its 4-byte head to transfer.
  if (fd == -1 || size <= 4) return false;
  char* body = static_cast<char*>(block) + 4;
  switch (mode & 3) {
    case MODE_READ:
      // A partial transfer still counts as success as long as at least one byte moved.
      return read(body, size - 4) > 0;
    case MODE_WRITE:
      return write(body, size - 4) > 0;
    default:
      return false;
  }
}
