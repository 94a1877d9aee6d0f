#include "globals/SyncLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Velk/Log/VisibleText.h"
#include "globals/FileHandle.h"
#include "globals/GlobalClock.h"
#include "globals/Runtime.h"
#include "globals/SysLogger.h"
#include "globals/TimeText.h"

namespace {

constexpr int TEXT_SIZE = 1025;    // formatting bound: at most 1024 characters
constexpr int TEXT_KEPT = 1023;    // longest text kept unchanged
constexpr int TEXT_CUT_AT = 1018;  // a longer text keeps this many characters, then "...\n"
constexpr int LINE_SIZE = 1152;    // longest file line (1084 + an instance number) and terminator
constexpr CUINT4 LEVEL_MASK = 0x7FFFF;
constexpr int MAX_LEVEL_NUMBER = 19;  // the highest level bit below the exact-mode bit
constexpr int MAX_COLLISION_SUFFIX = 9999;

int nextSlot(int index) { return index + 1 >= SyncLog::RING_USED ? 0 : index + 1; }

CUINT4 levelFlagsFor(int level) {
  int n = level & 255;
  CUINT4 flags = 0;
  if (n != 0) {
    if (n > MAX_LEVEL_NUMBER) n = MAX_LEVEL_NUMBER;
    flags = 1u << (n - 1);
  }
  if (level & SyncLog::EXACT_LEVEL) flags |= SyncLog::EXACT_LEVEL;
  return flags;
}

// Stores a formatted text (length characters; cut when the formatting bound cut it) as one file
// line: control bytes as their stand-ins, except the final line feed that every writer gives, and at
// most TEXT_KEPT characters with that line feed; a text that is or grows longer keeps its first
// TEXT_CUT_AT characters, followed by "...\n". A text without a line end of its own is ended here, so
// that the next record never joins its line. out holds TEXT_KEPT + 1 characters and a terminator.
void storeText(char* out, const char* text, size_t length, bool cut) {
  const size_t body = cut ? length : Velk::Log::withoutLineEnd(text, length);
  const bool lineEnd = body != length;
  size_t taken = 0;
  size_t written = 0;
  if (!cut) {
    written = Velk::Log::copyVisible(text, body, out, TEXT_KEPT - (lineEnd ? 1 : 0), &taken);
    if (taken == body) {
      out[written++] = '\n';
      out[written] = '\0';
      return;
    }
  }
  written = Velk::Log::copyVisible(text, body, out, TEXT_CUT_AT);
  memcpy(out + written, "...\n", 5);
}

// The directory part (up to and including the last '/', "." without one) and the file-name part.
void splitPath(const char* name, char* dir, size_t dirSize, const char** file) {
  const char* slash = strrchr(name, '/');
  if (slash == nullptr) {
    snprintf(dir, dirSize, ".");
    *file = name;
  } else {
    snprintf(dir, dirSize, "%.*s", (int)(slash - name + 1), name);
    *file = slash + 1;
  }
}

// The rotated copies' name parts: the file-name part up to its last '.', and from there to the end.
void splitExtension(const char* file, size_t* stemLength, const char** extension) {
  const char* dot = strrchr(file, '.');
  *stemLength = dot ? (size_t)(dot - file) : strlen(file);
  *extension = dot ? dot : file + strlen(file);
}

// The last byte of the file at name; -1 when it is empty or cannot be read.
int lastByteOf(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd == -1) return -1;
  struct stat st;
  unsigned char last = 0;
  const bool got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                   pread(fd, &last, 1, st.st_size - 1) == 1;
  close(fd);
  return got ? last : -1;
}

bool takeDigits(const char*& p, int count) {
  for (int i = 0; i < count; ++i, ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Renames without ever replacing an existing file; false with errno set (EEXIST when to exists).
bool renameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: check first, then rename.
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return rename(from, to) == 0;
}

}  // namespace

SyncLog::SyncLog(const SyncLogConfig& config)
    : levelFlags_(0),
      categoryMask_(0),
      writeIndex_(0),
      readIndex_(0),
      fileOutput_(0),
      output_(0),
      levelNumber_(0),
      maxSize_(0),
      fileName_{},
      fileNameTooLong_(false),
      ring_(new SyncLogRecord[RING_SLOTS]()),
      file_(nullptr),
      fileSize_(0),
      openLine_(false),
      config_(config),
      syncWrite_(0) {
  config_.output = 1;
  config_.syncWrite = 1;
  pthread_mutex_init(&ringMutex_, nullptr);
  pthread_mutex_init(&hexMutex_, nullptr);
  applyConfig();
}

SyncLog::~SyncLog() {
  pthread_mutex_lock(&ringMutex_);
  if (file_ != nullptr) {
    file_->syncClose();
    delete file_;
    file_ = nullptr;
  }
  pthread_mutex_unlock(&ringMutex_);
  pthread_mutex_destroy(&ringMutex_);
  pthread_mutex_destroy(&hexMutex_);
}

void SyncLog::applyConfig() {
  fileOutput_ = (config_.logToFile & 0xFF) != 0;
  output_ = config_.output != 0;
  levelNumber_ = config_.logLevel;
  maxSize_ = config_.maxLogFileSize;
  size_t length = strnlen(config_.logFileName, sizeof config_.logFileName);
  // A longer name is refused rather than cut: a cut path could name another file.
  fileNameTooLong_ = length > (size_t)MAX_FILE_NAME;
  if (fileNameTooLong_) length = 0;
  memcpy(fileName_, config_.logFileName, length);
  fileName_[length] = '\0';
  syncWrite_.store(config_.syncWrite != 0, std::memory_order_relaxed);
}

void SyncLog::configure(int mode, CUINT4 categoryMask, int level, CBOOL clearRing) {
  pthread_mutex_lock(&ringMutex_);
  if (mode == 255) {
    applyConfig();
    level = levelNumber_;
  } else {
    fileOutput_ = (mode & 2) != 0;
  }
  if (fileOutput_) openFile(fileName_);
  categoryMask_.store(categoryMask, std::memory_order_relaxed);
  levelFlags_.store(levelFlagsFor(level), std::memory_order_relaxed);
  if (clearRing) writeIndex_ = readIndex_ = 0;
  pthread_mutex_unlock(&ringMutex_);
}

bool SyncLog::passes(CUINT4 category, int level) const {
  CUINT4 flags = levelFlags_.load(std::memory_order_relaxed);
  if ((categoryMask_.load(std::memory_order_relaxed) & category) == 0) return false;
  if ((flags & LEVEL_MASK) == 0) return false;  // level number 0 admits nothing
  if ((flags & EXACT_LEVEL) && (flags & (CUINT4)level) == 0) return false;
  return (int)(flags & LEVEL_MASK) >= level;
}

void SyncLog::write(CUINT4 category, const char* module, int level, const char* format, ...) {
  if (passes(category, level)) {
    char text[TEXT_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const bool cut = n > TEXT_KEPT;
    const size_t length = n < 0 ? 0 : cut ? (size_t)TEXT_SIZE - 1 : (size_t)n;

    pthread_mutex_lock(&ringMutex_);
    if (syncWrite_.load(std::memory_order_relaxed)) GlobalClock::refresh();
    SyncLogRecord& record = ring_[writeIndex_];
    GlobalClock::copyTime(&record.time);
    record.category = category;
    record.threadId = (CUINT4)pthread_self();
    // The module column is cut after the stand-ins are put in, so it stays MODULE_WIDTH wide.
    size_t moduleLength = 0;
    if (module != nullptr)
      moduleLength =
          Velk::Log::copyVisible(module, strnlen(module, MODULE_WIDTH), record.module, MODULE_WIDTH);
    memset(record.module + moduleLength, ' ', MODULE_WIDTH - moduleLength);
    record.module[MODULE_WIDTH] = '\0';
    storeText(record.text, text, length, cut);
    writeIndex_ = nextSlot(writeIndex_);
    if (writeIndex_ == readIndex_) {
      // The ring is full: the oldest waiting record gives way, and the next one marks the loss.
      readIndex_ = nextSlot(readIndex_);
      SyncLogRecord& marker = ring_[readIndex_];
      marker.category = CAT_WRAPPED;
      marker.module[0] = '\0';
      if (marker.text[0] == '\0' || marker.text[0] == '\n') {
        snprintf(marker.text, sizeof marker.text, "\n");
      } else {
        marker.text[1] = '\n';
        marker.text[2] = '\0';
      }
    }
    pthread_mutex_unlock(&ringMutex_);
  }
  if (syncWrite_.load(std::memory_order_relaxed)) flushRecord();
}

size_t SyncLog::formatLine(const SyncLogRecord& record, char* out, size_t outSize) const {
  char time[32];
  char name[THREAD_NAME_SIZE];
  formatSystemTime(&record.time, 1, time, sizeof time);
  threadName(record.category, name, sizeof name);
  const int n =
      snprintf(out, outSize, "%s%s %8X  %s -> %s", time, name, record.threadId, record.module, record.text);
  if (n < 0) return 0;
  return (size_t)n < outSize ? (size_t)n : outSize - 1;
}

CBOOL SyncLog::flushRecord() {
  pthread_mutex_lock(&ringMutex_);
  if (readIndex_ == writeIndex_) {
    pthread_mutex_unlock(&ringMutex_);
    return 0;
  }
  if (fileOutput_ && file_ != nullptr) {
    // After a line left open, the record starts on a line of its own.
    char line[LINE_SIZE + 1];
    line[0] = '\n';
    const size_t start = openLine_ ? 1 : 0;
    const CUINT4 length = (CUINT4)(start + formatLine(ring_[readIndex_], line + start, sizeof line - start));
    const int written = file_->write(line, length);
    if (written == (int)length) {
      fileSize_ += (CUINT4)written;
      openLine_ = false;
    } else if (written > 0) {
      dropPartLine(line, (CUINT4)written);
    }
    if (fileSize_ >= maxSize_) rotateFile(fileName_);
  }
  readIndex_ = nextSlot(readIndex_);
  pthread_mutex_unlock(&ringMutex_);
  return 1;
}

void SyncLog::dropPartLine(const char* line, CUINT4 written) {
  if (file_->cutBack(written)) return;
  // The part stays: it is counted, and the next record ends its line first.
  fileSize_ += written;
  openLine_ = line[written - 1] != '\n';
}

char* SyncLog::hexDump(char* out, const unsigned char* data, CUINT4 length, int outSize, int level,
                       CUINT4 category) {
  static const char digits[] = "0123456789ABCDEF";
  if (out == nullptr || outSize <= 0) return out;
  pthread_mutex_lock(&hexMutex_);
  out[0] = '\0';
  if (passes(category, level)) {
    uint64_t count = length;
    bool cut = count * 2 >= (uint64_t)outSize;
    if (cut) count = outSize / 2 >= 2 ? (uint64_t)(outSize / 2 - 2) : 0;
    for (uint64_t i = 0; i < count; ++i) {
      out[2 * i] = digits[data[i] >> 4];
      out[2 * i + 1] = digits[data[i] & 15];
    }
    out[2 * count] = '\0';
    if (cut && outSize >= 4) memcpy(out + 2 * count, "...", 4);
  }
  pthread_mutex_unlock(&hexMutex_);
  return out;
}

int SyncLog::getLevel() const {
  CUINT4 flags = levelFlags_.load(std::memory_order_relaxed);
  int n = 0;
  for (int bit = 0; bit < MAX_LEVEL_NUMBER; ++bit) {
    if (flags & (1u << bit)) n = bit + 1;
  }
  return n + (int)(flags & EXACT_LEVEL);
}

CUINT4 SyncLog::childLogLevel() const { return (getLevel() & 16) ? 5 : 1; }

void SyncLog::clearRing() {
  pthread_mutex_lock(&ringMutex_);
  writeIndex_ = readIndex_ = 0;
  pthread_mutex_unlock(&ringMutex_);
}

void SyncLog::setSyncWrite(CBOOL on) { syncWrite_.store(on != 0, std::memory_order_relaxed); }

CUINT4 SyncLog::fileOutputMode() const {
  pthread_mutex_lock(&ringMutex_);
  CUINT4 mode = fileOutput_ ? 2 : 0;
  pthread_mutex_unlock(&ringMutex_);
  return mode;
}

void SyncLog::threadName(CUINT4 category, char* out, size_t outSize) {
  int instance = (int32_t)category >> 16;
  const char* logic = nullptr;
  const char* name = " ???      ";
  switch (category & 0xFFFF) {
    case CAT_LISTENER:
      name = " LISTENER ";
      break;
    case CAT_LOGIC1:
      name = " LOGIC1   ";
      logic = "1";
      break;
    case CAT_LOGIC2:
      name = " LOGIC2   ";
      logic = "2";
      break;
    case CAT_LOGIC3:
      name = " LOGIC3   ";
      logic = "3";
      break;
    case CAT_LOGIC4:
      name = " LOGIC4   ";
      logic = "4";
      break;
    case CAT_THRD_CRTL:
      name = " THRD_CRTL";
      break;
    case CAT_SECA_CRTL:
      name = " SECA_CRTL";
      break;
    case CAT_USR_DB:
      name = " USR_DB   ";
      break;
    case CAT_WRAPPED:
      name = " Wrapped! ";
      break;
  }
  if (logic != nullptr && instance != 0) {
    snprintf(out, outSize, " LOGIC%s_%d ", logic, instance);
  } else {
    snprintf(out, outSize, "%s", name);
  }
}

CBOOL SyncLog::fileExists(const char* name) {
  char dir[MAX_FILE_NAME + 2];
  const char* file;
  splitPath(name, dir, sizeof dir, &file);
  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  CBOOL found = 0;
  while (struct dirent* entry = readdir(d)) {
    if (strcmp(entry->d_name, file) == 0) {
      found = 1;
      break;
    }
  }
  closedir(d);
  return found;
}

bool SyncLog::isRotatedCopy(const char* logName, const char* entry) {
  const char* file = strrchr(logName, '/');
  file = file ? file + 1 : logName;
  size_t stemLength;
  const char* extension;
  splitExtension(file, &stemLength, &extension);
  if (strncmp(entry, file, stemLength) != 0) return false;
  const char* p = entry + stemLength;
  // _yyyy_mm_dd_hh_mm_ss
  static const int widths[] = {4, 2, 2, 2, 2, 2};
  for (int width : widths) {
    if (*p++ != '_' || !takeDigits(p, width)) return false;
  }
  // An optional collision suffix _<n> (the extension never starts with '_').
  if (*p == '_') {
    ++p;
    const char* start = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == start || p - start > 4) return false;
  }
  return strcmp(p, extension) == 0;
}

void SyncLog::closeFile() {
  if (file_ == nullptr) return;
  file_->syncClose();
  sleepMs(CLOSE_PAUSE_MS);
  delete file_;
  file_ = nullptr;
}

CBOOL SyncLog::openForAppend(const char* name) {
  // Always append, creating the file when absent: an existing log is never truncated.
  if (!file_->open(name, FileHandle::MODE_WRITE | FileHandle::MODE_CREATE, 0)) return 0;
  file_->seekEnd();
  fileSize_ = file_->size();
  // A log that an earlier run left with an open last line (a crash, a cut that failed) is continued
  // on a line of its own.
  const int last = fileSize_ > 0 ? lastByteOf(name) : -1;
  openLine_ = last != -1 && last != '\n';
  return 1;
}

void SyncLog::openFile(const char* name) {
  fileSize_ = 0;
  closeFile();
  if (fileNameTooLong_) {
    SysLogger::log(7, "Log file name longer than %d characters: file logging off", MAX_FILE_NAME);
    fileOutput_ = 0;
    return;
  }
  file_ = new FileHandle;
  if (ensureDiskSpace(name) && openForAppend(name)) return;
  delete file_;
  file_ = nullptr;
  fileOutput_ = 0;
}

CBOOL SyncLog::moveFile(const char* from, const char* to) { return renameNoReplace(from, to) ? 1 : 0; }

void SyncLog::rotateFile(const char* name) {
  closeFile();
  SYSTEMTIME t;
  GlobalClock::copyTime(&t);

  const char* file = strrchr(name, '/');
  file = file ? file + 1 : name;
  size_t stemLength;
  const char* extension;
  splitExtension(file, &stemLength, &extension);
  int baseLength = (int)(file - name + stemLength);

  // A second rotation within the same second gets a further suffix instead of replacing the first.
  char rotated[MAX_FILE_NAME + 64];
  bool moved = false;
  int error = 0;
  for (int suffix = 0; suffix <= MAX_COLLISION_SUFFIX; ++suffix) {
    char collision[8] = "";
    if (suffix > 0) snprintf(collision, sizeof collision, "_%d", suffix);
    snprintf(rotated, sizeof rotated, "%.*s_%04d_%02d_%02d_%02d_%02d_%02d%s%s", baseLength, name, t.wYear,
             t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, collision, extension);
    if (moveFile(name, rotated)) {
      moved = true;
      break;
    }
    error = errno;
    if (error != EEXIST) break;
  }
  if (!moved) {
    // The full file stays where it is and logging goes on in it; the next attempt comes after
    // another maximum size of lines, not with every line.
    SysLogger::log(7, "Error (%d) moving log file %s to %s: logging goes on in it", error, name, rotated);
  }

  file_ = new FileHandle;
  if (!ensureDiskSpace(name) || !openForAppend(name)) {
    delete file_;
    file_ = nullptr;
    fileOutput_ = 0;
  }
  fileSize_ = 0;
}

bool SyncLog::freeBytes(const char* directory, uint64_t* out) {
  struct statfs fs;
  if (statfs(directory, &fs) != 0) {
    SysLogger::log(7, "Error statfs() (ErrorCode: %d)", errno);
    return false;
  }
  *out = (uint64_t)fs.f_bavail * (uint64_t)fs.f_bsize;
  return true;
}

CBOOL SyncLog::ensureDiskSpace(const char* name) {
  char dir[MAX_FILE_NAME + 2];
  const char* file;
  splitPath(name, dir, sizeof dir, &file);
  uint64_t available = 0;
  if (!freeBytes(dir, &available)) return 0;
  if (available >= MIN_FREE_BYTES) return 1;

  DIR* d = opendir(dir);
  if (d == nullptr) {
    SysLogger::log(7, "Error opendir() (ErrorCode: %d)", errno);
    return 0;
  }
  bool found = false;
  time_t oldestTime = 0;
  uint64_t oldestSize = 0;
  char oldest[256] = "";
  while (struct dirent* entry = readdir(d)) {
    if (!isRotatedCopy(name, entry->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      SysLogger::log(7, "Error stat() (ErrorCode: %d)", errno);
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (!found || st.st_mtime < oldestTime) {
      found = true;
      oldestTime = st.st_mtime;
      oldestSize = (uint64_t)st.st_size;
      snprintf(oldest, sizeof oldest, "%s", entry->d_name);
    }
  }
  if (!found || oldestSize < maxSize_) {
    closedir(d);
    SysLogger::log(7, "Less than 50 MiB free in %s and no full rotated log file to delete: file logging off",
                   dir);
    return 0;
  }
  bool deleted = unlinkat(dirfd(d), oldest, 0) == 0;
  int error = errno;
  closedir(d);
  if (!deleted) {
    SysLogger::log(7, "Error (%d) deleting file %s%s%s to get enough DISK SPACE for file logging", error, dir,
                   dir[strlen(dir) - 1] == '/' ? "" : "/", oldest);
    return 0;
  }
  return 1;
}

void writeControlLine(SyncLog* log, const char* format, ...) {
  if (log == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log->write(CAT_THRD_CRTL, nullptr, 1, "%s", text);
}
