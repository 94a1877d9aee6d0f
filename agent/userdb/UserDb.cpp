#include "agent/userdb/UserDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/userdb/UserDbState.h"
#include "globals/AccountName.h"
#include "globals/GlobalClock.h"
#include "globals/TimeText.h"

const char USERDB_FILE[] = "./syncuserdb_sys.dat";
const char USERDB_TEMP_FILE[] = "./syncuserdb_sys.tmp";
const char USERDB_LOCK_FILE[] = "./syncuserdb_sys.lck";
const char USERDB_KEPT_FILE[] = "./syncuserdb_sys.kept";

UserDbState g_userDb;

namespace {

constexpr CUINT4 LINE = USERDB_RECORD_LENGTH + 1;  // a record and its line feed

// Every record of the table lives here, so that loading allocates nothing.
char g_table[USERDB_MAX_RECORDS][USERDB_RECORD_LENGTH];
// Read buffer of the open database and the first bytes of a line that spans two reads.
char g_readBuf[1 << 18];
char g_lineHead[LINE];
void (*g_writeStepHook)(int) = nullptr;

// Updates that the lock made the agent skip, in the order they were first kept, one per name with
// its latest time. Each is also a line of the kept file, unless writing it failed (not stored).
struct KeptUpdate {
  std::string name;
  CUINT4 seconds;
  bool stored;
};
std::vector<KeptUpdate> g_kept;
std::unordered_map<std::string, size_t> g_keptAt;  // name -> index in g_kept
// The kept file of an earlier run is read once, at the first time kept updates are applied.
bool g_keptFileRead = false;
// The kept file holds lines of this process or of an earlier run: removed once all are applied.
bool g_keptFileInUse = false;

// One physical line of the database: where it starts, how long it is without its line feed,
// whether it has one, and its first bytes (up to a record and its line feed).
struct Line {
  off_t start;
  size_t length;
  bool lf;
  const char* head;
  bool quick;  // taken by its length alone: a line feed inside is not ruled out yet
};

bool isRecord(const Line& line) { return line.lf && line.length == USERDB_RECORD_LENGTH; }

// A record's name is its name field up to the first blank (the whole field without one).
bool recordNameIs(const char* record, const char* name, size_t length) {
  if (length > USERDB_NAME_FIELD || memcmp(record, name, length) != 0) return false;
  return length == USERDB_NAME_FIELD || record[length] == ' ';
}

// Names reach the file only when they keep its format: one field, no blank, no line feed.
bool acceptName(const char* name, const char* what) {
  const char* refusal = accountNameRefusal(name, USERDB_NAME_FIELD - 1);
  if (!refusal) return true;
  DB_TRACE(1, "ERROR user name refused for %s in Database: %s%s", what, refusal);
  return false;
}

void resetReader(off_t position) {
  g_userDb.pos = position;
  g_userDb.bufPos = g_userDb.bufLen = 0;
}

// Next physical line from the current position; false at the end of the file or when a read
// fails (then *failed is set). Quick: when the byte where a record's line feed belongs is one,
// the line is taken as a record candidate without looking at the bytes before it. Any line that
// ends inside those bytes is shorter than a record, so the next line starts right after that
// line feed in either case.
bool nextLine(Line& line, bool* failed, bool quick = false) {
  line.start = g_userDb.pos;
  line.length = 0;
  line.lf = false;
  line.head = nullptr;
  line.quick = false;
  if (quick && g_userDb.bufLen - g_userDb.bufPos >= LINE &&
      g_readBuf[g_userDb.bufPos + USERDB_RECORD_LENGTH] == '\n') {
    line.head = g_readBuf + g_userDb.bufPos;
    line.length = USERDB_RECORD_LENGTH;
    line.lf = line.quick = true;
    g_userDb.bufPos += LINE;
    g_userDb.pos += LINE;
    return true;
  }
  size_t kept = 0;
  bool first = true;
  for (;;) {
    if (g_userDb.bufPos == g_userDb.bufLen) {
      ssize_t n;
      do n = pread(g_userDb.fd, g_readBuf, sizeof g_readBuf, g_userDb.pos);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        *failed = true;
        return false;
      }
      if (n == 0) break;
      g_userDb.bufPos = 0;
      g_userDb.bufLen = size_t(n);
    }
    const char* p = g_readBuf + g_userDb.bufPos;
    size_t available = g_userDb.bufLen - g_userDb.bufPos;
    const char* lf = static_cast<const char*>(memchr(p, '\n', available));
    size_t n = lf ? size_t(lf - p) : available;
    if (first && lf) {
      line.head = p;  // the whole line lies in the buffer
    } else {
      size_t c = kept < LINE ? std::min(n, LINE - kept) : 0;
      memcpy(g_lineHead + kept, p, c);
      kept += c;
      line.head = g_lineHead;
    }
    first = false;
    line.length += n;
    g_userDb.bufPos += n;
    g_userDb.pos += off_t(n);
    if (lf) {
      g_userDb.bufPos++;
      g_userDb.pos++;
      line.lf = true;
      break;
    }
  }
  return line.length > 0 || line.lf;
}

// A record of the database format: the name, active, the seconds and the date text of time, and
// a last field of "X". The line feed follows at offset USERDB_RECORD_LENGTH.
void buildRecord(char* record, const char* name, CUINT4 seconds, const SYSTEMTIME& time) {
  memset(record, 'X', USERDB_RECORD_LENGTH);
  memset(record, ' ', USERDB_NAME_FIELD);
  memcpy(record, name, strlen(name));
  for (CUINT4 at : {32u, 67u, 71u, 84u, 111u}) memcpy(record + at, " : ", 3);
  record[USERDB_OFFSET_STATUS] = USERDB_STATUS_ACTIVE;
  SetDbRecordSeconds(record, seconds);
  SetDbRecordDate(record, USERDB_OFFSET_DATE, time);
  record[USERDB_RECORD_LENGTH] = '\n';
}

enum class Found { yes, no, error };

Found findUser(const char* name, char* status, CUINT4* seconds) {
  g_userDb.lastRecord = -1;
  if (g_userDb.fd < 0) return Found::error;
  size_t length = strlen(name);
  Line line;
  bool failed = false;
  while (nextLine(line, &failed, true)) {
    if (!isRecord(line) || !recordNameIs(line.head, name, length)) continue;
    if (line.quick && memchr(line.head, '\n', USERDB_RECORD_LENGTH)) continue;
    if (status) *status = line.head[USERDB_OFFSET_STATUS];
    if (seconds) *seconds = GetDbRecordSeconds(line.head);
    g_userDb.lastRecord = line.start;
    return Found::yes;
  }
  if (failed) {
    DB_TRACE(1, "ERROR (%d) reading %s in FindDbUser()%s", errno, USERDB_FILE);
    return Found::error;
  }
  return Found::no;
}

// Writes all bytes at an offset, going on after a short write; returns the count written.
size_t writeAt(int fd, const char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, offset + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

size_t writeAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

// Appends a record and its line feed to the file on a line of its own: behind a line feed when the
// last line is open (a crash in the middle of an append leaves it so). A failed write is cut back
// out of the file, so that no fragment of a record stays.
struct Appended {
  bool ok;
  off_t record;    // where the record starts; after a failure, the end of the file it had
  size_t written;  // bytes of the record and its line feed written before a failure
  int error;
};

Appended appendRecord(int fd, const char* line, const char* file, const char* where) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {false, 0, 0, errno};
  const off_t end = st.st_size;
  char last = '\n';
  if (end > 0 && pread(fd, &last, 1, end - 1) != 1) last = 0;
  const size_t lead = last == '\n' ? 0 : 1;
  char text[LINE + 1];
  text[0] = '\n';
  memcpy(text + lead, line, LINE);
  const size_t size = lead + LINE;
  const size_t done = writeAt(fd, text, size, end);
  if (done == size) return {true, end + off_t(lead), LINE, 0};
  const int saved = errno;
  if (done > 0 && ftruncate(fd, end) != 0)
    DB_TRACE(1, "ERROR (%d) truncating %s in %s%s", errno, file, where);
  return {false, end, done > lead ? done - lead : 0, saved};
}

bool syncDirectory() {
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool ok = fsync(dir) == 0;
  int saved = errno;
  close(dir);
  errno = saved;
  return ok;
}

void closeFile() {
  if (g_userDb.fd >= 0) close(g_userDb.fd);
  g_userDb.fd = -1;
  g_userDb.lastRecord = -1;
  resetReader(0);
}

// A temporary file is complete when it is nothing but whole records.
bool isCompleteDatabase(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size % LINE != 0) return false;
  std::vector<char> block(LINE * 512);
  off_t offset = 0;
  while (offset < st.st_size) {
    ssize_t n = pread(fd, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || n % LINE != 0) return false;
    for (ssize_t i = 0; i < n; i += LINE) {
      const char* r = block.data() + i;
      if (r[USERDB_RECORD_LENGTH] != '\n' || memchr(r, '\n', USERDB_RECORD_LENGTH)) return false;
    }
    offset += n;
  }
  return true;
}

// A database missing beside a complete temporary file was caught between moving the old file
// aside and putting the new one in place: the temporary file is the database.
void restoreFromTemporary() {
  int fd = open(USERDB_TEMP_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  bool complete = isCompleteDatabase(fd);
  close(fd);
  if (!complete) {
    DB_TRACE(1, "ERROR %s is missing and %s is incomplete; it stays as it is%s", USERDB_FILE,
             USERDB_TEMP_FILE);
    return;
  }
  if (rename(USERDB_TEMP_FILE, USERDB_FILE) != 0) {
    DB_TRACE(1, "ERROR (%d)  restoring  %s%s", errno, USERDB_FILE);
    return;
  }
  syncDirectory();
  DB_TRACE(1, "Database %s was missing and has been restored from %s%s", USERDB_FILE, USERDB_TEMP_FILE);
}

bool updateOne(const char* name, CUINT4 seconds) {
  resetReader(0);
  switch (findUser(name, nullptr, nullptr)) {
    case Found::yes:
      return UpdateDbLastLogon(name, seconds);
    case Found::no:
      if (!AddDbUser(name)) return false;
      return seconds == 0 || UpdateDbLastLogon(name, seconds);
    case Found::error:
      break;
  }
  return false;
}

// Applies kept updates in the order they were kept; stops at the first that fails, which stays.
void applyKept() {
  size_t done = 0;
  while (done < g_kept.size() && updateOne(g_kept[done].name.c_str(), g_kept[done].seconds)) done++;
  if (done == 0) return;
  g_kept.erase(g_kept.begin(), g_kept.begin() + ptrdiff_t(done));
  g_keptAt.clear();
  for (size_t i = 0; i < g_kept.size(); i++) g_keptAt.emplace(g_kept[i].name, i);
}

// Keeps an update in memory: a new name goes last, a known one takes the later of the two times.
void keepUpdate(const std::string& name, CUINT4 seconds, bool stored) {
  auto at = g_keptAt.find(name);
  if (at == g_keptAt.end()) {
    g_keptAt.emplace(name, g_kept.size());
    g_kept.push_back({name, seconds, stored});
  } else if (seconds > g_kept[at->second].seconds) {
    g_kept[at->second].seconds = seconds;
    g_kept[at->second].stored = stored;
  }
}

// Opens the kept file as a regular file only: never through a link, never a directory, a device or
// a pipe. -1 when it could not be opened; *refused tells that something else stands in its place.
int openKeptFile(int flags, bool* refused) {
  *refused = false;
  int fd = open(USERDB_KEPT_FILE, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *refused = errno == ELOOP || errno == EISDIR || errno == ENXIO;
    return -1;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const int saved = errno;
    *refused = known;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Appends an update to the kept file, in the database's record format. False, with the reason
// logged, when it could not be written.
bool storeKept(const char* name, CUINT4 seconds) {
  bool refused = false;
  int fd = openKeptFile(O_RDWR | O_CREAT, &refused);
  if (fd < 0) {
    if (refused)
      DB_TRACE(1, "ERROR %s is a link or no regular file; update of user %s kept in memory only%s",
               USERDB_KEPT_FILE, name);
    else
      DB_TRACE(1, "ERROR (%d) writing %s; update of user %s kept in memory only%s", errno, USERDB_KEPT_FILE,
               name);
    return false;
  }
  g_keptFileInUse = true;
  char line[LINE];
  SYSTEMTIME time;
  timeToSystemTime(time_t(seconds), &time);
  buildRecord(line, name, seconds, time);
  Appended stored = {false, 0, 0, 0};
  if (fchmod(fd, 0600) == 0)
    stored = appendRecord(fd, line, USERDB_KEPT_FILE, "DeferDbUpdate()");
  else
    stored.error = errno;
  if (close(fd) != 0 && stored.ok) {
    stored.ok = false;
    stored.error = errno;
  }
  if (!stored.ok)
    DB_TRACE(1, "ERROR (%d) writing %s; update of user %s kept in memory only%s", stored.error,
             USERDB_KEPT_FILE, name);
  return stored.ok;
}

void traceNoRecord(CUINT4 lineNo, const char* file, size_t length) {
  DB_TRACE(1, "ERROR line %u of %s is no record (%u characters); ignored%s", lineNo, file, CUINT4(length));
}

// The update a line of the kept file holds: a valid name and a time of ten digits.
bool keptLine(const char* record, std::string* name) {
  name->assign(GetDbRecordName(record));
  if (name->find('\0') != std::string::npos || accountNameRefusal(name->c_str(), USERDB_NAME_FIELD - 1))
    return false;
  for (CUINT4 i = 0; i < 10; i++) {
    const char c = record[USERDB_OFFSET_SECONDS + i];
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads the kept file of an earlier run into the kept updates. The module's one reader reads it,
// so no database file may be open. A failed read is tried again the next time.
void readKeptFile() {
  bool refused = false;
  int fd = openKeptFile(O_RDONLY, &refused);
  if (fd < 0) {
    if (refused) {
      DB_TRACE(1, "ERROR %s is a link or no regular file; not read%s", USERDB_KEPT_FILE);
    } else if (errno != ENOENT) {
      DB_TRACE(1, "ERROR (%d) opening %s%s", errno, USERDB_KEPT_FILE);
      return;
    }
    g_keptFileRead = true;
    return;
  }
  closeFile();
  g_userDb.fd = fd;
  g_keptFileInUse = true;
  CUINT4 lineNo = 0, updates = 0;
  bool failed = false;
  Line line;
  std::string name;
  while (nextLine(line, &failed)) {
    lineNo++;
    if (!isRecord(line)) {
      traceNoRecord(lineNo, USERDB_KEPT_FILE, line.length);
    } else if (!keptLine(line.head, &name)) {
      DB_TRACE(1, "ERROR line %u of %s holds no valid update; ignored%s", lineNo, USERDB_KEPT_FILE);
    } else {
      keepUpdate(name, GetDbRecordSeconds(line.head), true);
      updates++;
    }
  }
  const int error = errno;
  closeFile();
  if (failed) {
    DB_TRACE(1, "ERROR (%d) reading %s%s", error, USERDB_KEPT_FILE);
    return;
  }
  g_keptFileRead = true;
  if (updates > 0) DB_TRACE(2, "%u kept Database updates read from %s%s", updates, USERDB_KEPT_FILE);
}

// Once every kept update is in the database, the kept file goes.
void dropKeptFile() {
  if (!g_kept.empty() || !g_keptFileRead || !g_keptFileInUse) return;
  if (unlink(USERDB_KEPT_FILE) != 0 && errno != ENOENT) {
    DB_TRACE(1, "ERROR (%d) deleting %s%s", errno, USERDB_KEPT_FILE);
    return;
  }
  g_keptFileInUse = false;
}

bool keptLeft() { return !g_kept.empty() || !g_keptFileRead || g_keptFileInUse; }

struct MaybeLock {
  explicit MaybeLock(bool take) : taken(take) {
    if (taken) g_userDb.mutex.lock();
  }
  ~MaybeLock() {
    if (taken) g_userDb.mutex.unlock();
  }
  bool taken;
};

bool loadLocked(CUINT4* count, CUINT4* active) {
  if (count) *count = 0;
  if (active) *active = 0;
  if (g_userDb.used != 0) return false;
  if (!OpenDb()) return false;
  CUINT4 records = 0, activeRecords = 0, lineNo = 0;
  bool tooMany = false, failed = false;
  Line line;
  while (nextLine(line, &failed)) {
    lineNo++;
    if (!isRecord(line)) {
      traceNoRecord(lineNo, USERDB_FILE, line.length);
      continue;
    }
    if (records == USERDB_MAX_RECORDS) {
      tooMany = true;
      break;
    }
    memcpy(g_table[records], line.head, USERDB_RECORD_LENGTH);
    if (line.head[USERDB_OFFSET_STATUS] == USERDB_STATUS_ACTIVE) activeRecords++;
    records++;
  }
  if (failed) DB_TRACE(1, "ERROR (%d) reading %s in LoadDb()%s", errno, USERDB_FILE);
  CloseDb();
  if (failed) return false;
  if (tooMany) {
    // Loading part of the file would drop the rest at the next write-back.
    DB_TRACE(1, "ERROR %s holds more than %u records; not loaded%s", USERDB_FILE, USERDB_MAX_RECORDS);
    return false;
  }
  if (records == 0) {
    if (lineNo == 0)
      DB_TRACE(2, "Database %s is empty%s", USERDB_FILE);
    else
      DB_TRACE(1, "ERROR Database %s holds no record%s", USERDB_FILE);
    return false;
  }
  g_userDb.used = records;
  if (count) *count = records;
  if (active) *active = activeRecords;
  return true;
}

// The name of a table record for messages: its whole blank-padded name field.
std::string nameField(CUINT4 slot) { return std::string(g_table[slot], USERDB_NAME_FIELD); }

bool failWrite(int fd) {
  DB_TRACE(1, "FATAL ERROR writing user Database. Try to restore Database%s");
  if (fd >= 0) close(fd);
  unlink(USERDB_TEMP_FILE);
  DB_TRACE(1, "Database %s left as it was%s", USERDB_FILE);
  return false;
}

void step(int n) {
  if (g_writeStepHook) g_writeStepHook(n);
}

// Writes the table into the temporary file, syncs it and renames it over the database, so that
// at every moment the database file holds either the old or the new complete set of records.
bool writeLocked(bool* started) {
  int fd = open(USERDB_TEMP_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    DB_TRACE(1, "ERROR (%d) opening %s in WriteDb()%s", errno, USERDB_TEMP_FILE);
    return false;  // the table stays filled
  }
  *started = true;
  if (fchmod(fd, 0600) != 0) {
    DB_TRACE(1, "ERROR (%d) chmod() %s in WriteDb()%s", errno, USERDB_TEMP_FILE);
    return failWrite(fd);
  }
  constexpr CUINT4 perBlock = sizeof g_readBuf / LINE;
  CUINT4 slots[perBlock];
  CUINT4 slot = 0;
  while (slot < g_userDb.used) {
    CUINT4 inBlock = 0;
    for (; slot < g_userDb.used && inBlock < perBlock; slot++) {
      if (g_table[slot][USERDB_OFFSET_STATUS] == USERDB_STATUS_DELETE) continue;
      memcpy(g_readBuf + inBlock * LINE, g_table[slot], USERDB_RECORD_LENGTH);
      g_readBuf[inBlock * LINE + USERDB_RECORD_LENGTH] = '\n';
      slots[inBlock++] = slot;
    }
    size_t size = size_t(inBlock) * LINE;
    size_t done = writeAll(fd, g_readBuf, size);
    if (done < size) {
      int saved = errno;
      std::string name = nameField(slots[done / LINE]);
      if (done % LINE < USERDB_RECORD_LENGTH)
        DB_TRACE(1, "ERROR 1 writing user %s to Database%s", name.c_str());
      else
        DB_TRACE(1, "ERROR 2 writing user %s to Database%s", name.c_str());
      DB_TRACE(1, "ERROR (%d) writing %s in WriteDb()%s", saved, USERDB_TEMP_FILE);
      return failWrite(fd);
    }
  }
  step(1);
  if (fsync(fd) != 0) {
    DB_TRACE(1, "ERROR (%d) syncing %s in WriteDb()%s", errno, USERDB_TEMP_FILE);
    return failWrite(fd);
  }
  int closed = close(fd);
  if (closed != 0) {
    DB_TRACE(1, "ERROR (%d) closing %s in WriteDb()%s", errno, USERDB_TEMP_FILE);
    return failWrite(-1);
  }
  step(2);
  if (rename(USERDB_TEMP_FILE, USERDB_FILE) != 0) {
    DB_TRACE(1, "ERROR (%d) renaming %s to %s in WriteDb()%s", errno, USERDB_TEMP_FILE, USERDB_FILE);
    return failWrite(-1);
  }
  step(3);
  if (!syncDirectory()) {
    DB_TRACE(1, "ERROR (%d) syncing the directory of %s in WriteDb()%s", errno, USERDB_FILE);
    return false;
  }
  DB_TRACE(4, "Database %s successfully written to disk%s", USERDB_FILE);
  return true;
}

}  // namespace

void SetDbRecordSeconds(char* record, CUINT4 seconds) {
  char text[16];
  snprintf(text, sizeof text, "%010u", seconds);
  memcpy(record + USERDB_OFFSET_SECONDS, text, 10);
}

std::string_view GetDbRecordName(const char* record) {
  const void* blank = memchr(record, ' ', USERDB_NAME_FIELD);
  return std::string_view(record,
                          blank ? size_t(static_cast<const char*>(blank) - record) : USERDB_NAME_FIELD);
}

CUINT4 GetDbRecordSeconds(const char* record) {
  uint64_t value = 0;
  for (CUINT4 i = 0; i < 10; i++) {
    char c = record[USERDB_OFFSET_SECONDS + i];
    if (c < '0' || c > '9') break;
    value = value * 10 + uint64_t(c - '0');
  }
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : CUINT4(value);
}

void SetDbRecordDate(char* record, CUINT4 offset, const SYSTEMTIME& time) {
  // Wide enough for any field values; the record takes the first 24 characters.
  char text[96];
  int n = formatSystemTime(&time, 1, text, sizeof text);
  size_t length = n < 0 ? 0 : std::min<size_t>(size_t(n), USERDB_DATE_LENGTH);
  memset(record + offset, ' ', USERDB_DATE_LENGTH);
  memcpy(record + offset, text, length);
}

void InitDb(SyncLog* log) {
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  g_userDb.log = log;
  closeFile();
  g_userDb.used = 0;
  g_kept.clear();
  g_keptAt.clear();
  g_keptFileRead = false;
  g_keptFileInUse = false;
}

void DestroyDbMutex() {
  // The trace log may be gone by now; nothing may write to it after this point.
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  closeFile();
  g_userDb.log = nullptr;
}

bool DbInitHook() { return true; }

bool CreateDb() {
  closeFile();
  g_userDb.fd = open(USERDB_FILE, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (g_userDb.fd < 0) {
    DB_TRACE(1, "ERROR (%d) opening %s in CreateDb()%s", errno, USERDB_FILE);
    return false;
  }
  if (fchmod(g_userDb.fd, 0600) != 0) {
    DB_TRACE(1, "ERROR (%d) chmod() %s in CreateDb()%s", errno, USERDB_FILE);
    return false;
  }
  return true;
}

bool OpenDb() {
  closeFile();
  int fd = open(USERDB_FILE, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    restoreFromTemporary();
    fd = open(USERDB_FILE, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = open(USERDB_FILE, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      created = fd >= 0;
      // Another process may have created it in between.
      if (fd < 0 && errno == EEXIST) fd = open(USERDB_FILE, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    DB_TRACE(1, "ERROR (%d) opening %s in OpenDb()%s", errno, USERDB_FILE);
    return false;
  }
  g_userDb.fd = fd;
  if (created && fchmod(fd, 0600) != 0) {
    DB_TRACE(1, "ERROR (%d) chmod() %s in OpenDb()%s", errno, USERDB_FILE);
    return false;
  }
  return true;
}

bool CloseDb() {
  if (g_userDb.fd < 0) return true;
  int fd = g_userDb.fd;
  g_userDb.fd = -1;
  closeFile();
  if (close(fd) != 0) {
    DB_TRACE(1, "ERROR (%d) closing %s in CloseDb()%s", errno, USERDB_FILE);
    return false;
  }
  return true;
}

bool FindDbUser(const char* name, char* status, CUINT4* seconds) {
  if (!acceptName(name, "search")) return false;
  return findUser(name, status, seconds) == Found::yes;
}

bool AddDbUser(const char* name) {
  g_userDb.lastRecord = -1;
  if (!acceptName(name, "add")) return false;
  if (g_userDb.fd < 0) {
    DB_TRACE(1, "ERROR 1 adding user %s to Database%s", name);
    return false;
  }
  char line[LINE];
  SYSTEMTIME now;
  GlobalClock::copyTime(&now);
  buildRecord(line, name, GlobalClock::seconds(), now);
  const Appended added = appendRecord(g_userDb.fd, line, USERDB_FILE, "AddDbUser()");
  if (!added.ok) {
    if (added.written < USERDB_RECORD_LENGTH)
      DB_TRACE(1, "ERROR 1 adding user %s to Database%s", name);
    else
      DB_TRACE(1, "ERROR 2 adding user %s to Database%s", name);
    DB_TRACE(1, "ERROR (%d) writing %s in AddDbUser()%s", added.error, USERDB_FILE);
    resetReader(added.record);
    return false;
  }
  resetReader(added.record + off_t(LINE));
  g_userDb.lastRecord = added.record;
  DB_TRACE(4, "User %s successfully added to Database%s", name);
  return true;
}

bool UpdateDbLastLogon(const char* name, CUINT4 seconds) {
  const off_t at = g_userDb.lastRecord;
  char record[LINE];
  // Only inside the well-formed record that was just found or written, checked once more.
  if (g_userDb.fd < 0 || at < 0 || pread(g_userDb.fd, record, LINE, at) != ssize_t(LINE) ||
      record[USERDB_RECORD_LENGTH] != '\n' || memchr(record, '\n', USERDB_RECORD_LENGTH) ||
      !recordNameIs(record, name, strlen(name))) {
    DB_TRACE(1, "ERROR updating user %s's last logon time in Database%s", name);
    return false;
  }
  if (seconds == 0) seconds = GlobalClock::seconds();
  record[USERDB_OFFSET_STATUS] = USERDB_STATUS_ACTIVE;
  SetDbRecordSeconds(record, seconds);
  SYSTEMTIME time;
  timeToSystemTime(time_t(seconds), &time);
  SetDbRecordDate(record, USERDB_OFFSET_DATE, time);
  memset(record + USERDB_OFFSET_LAST, 'X', USERDB_DATE_LENGTH);
  const size_t size = USERDB_RECORD_LENGTH - USERDB_OFFSET_STATUS;
  size_t done = writeAt(g_userDb.fd, record + USERDB_OFFSET_STATUS, size, at + USERDB_OFFSET_STATUS);
  resetReader(at + off_t(LINE));
  if (done < size) {
    DB_TRACE(1, "ERROR updating user %s's last logon time in Database%s", name);
    return false;
  }
  DB_TRACE(4, "User %s's last logon time updated successfully in Database%s", name);
  return true;
}

bool UpdateDbUser(const char* name, CUINT4 seconds) {
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  if (!acceptName(name, "update")) return false;
  if (!g_keptFileRead) readKeptFile();
  if (!OpenDb()) return false;
  applyKept();
  bool result = updateOne(name, seconds);
  if (!CloseDb()) return false;
  dropKeptFile();
  return result;
}

bool DeferDbUpdate(const char* name, CUINT4 seconds) {
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  if (!acceptName(name, "a kept update")) return false;
  if (seconds == 0) seconds = GlobalClock::seconds();
  auto at = g_keptAt.find(name);
  const bool known = at != g_keptAt.end();
  if (known && g_kept[at->second].seconds >= seconds) return true;
  if (!known && g_kept.size() >= USERDB_MAX_RECORDS) {
    DB_TRACE(1, "ERROR too many kept Database updates; user %s not kept%s", name);
    return false;
  }
  keepUpdate(name, seconds, storeKept(name, seconds));
  if (!known) DB_TRACE(2, "Database locked; update of user %s kept for later%s", name);
  return true;
}

bool ApplyDeferredDbUpdates() {
  {
    std::lock_guard<std::mutex> guard(g_userDb.mutex);
    if (!keptLeft()) return true;
  }
  if (IsDbLocked()) return false;
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  if (!g_keptFileRead) readKeptFile();
  if (!g_kept.empty()) {
    if (!OpenDb()) return false;
    applyKept();
    if (!CloseDb()) return false;
  }
  dropKeptFile();
  return !keptLeft();
}

bool FlushDeferredDbUpdates() {
  if (ApplyDeferredDbUpdates()) return true;
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  CUINT4 left = 0, lost = 0;
  for (KeptUpdate& k : g_kept) {
    if (!k.stored) k.stored = storeKept(k.name.c_str(), k.seconds);
    ++(k.stored ? left : lost);
  }
  if (lost > 0)
    DB_TRACE(1, "ERROR %u kept Database updates could not be written to %s and are lost%s", lost,
             USERDB_KEPT_FILE);
  if (left > 0)
    DB_TRACE(2, "%u kept Database updates left in %s for the next start%s", left, USERDB_KEPT_FILE);
  return false;
}

CUINT4 CountDeferredDbUpdates() {
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  return CUINT4(g_kept.size());
}

bool LoadDb(CUINT4* count, CUINT4* active, bool lock) {
  MaybeLock guard(lock);
  return loadLocked(count, active);
}

void ResetDbTable(bool lock) {
  MaybeLock guard(lock);
  g_userDb.used = 0;
}

bool GetDbRecord(CUINT4 index, char* record) {
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  if (index >= g_userDb.used) return false;
  memcpy(record, g_table[index], USERDB_RECORD_LENGTH);
  return true;
}

bool PutDbRecord(CUINT4 index, const char* record) {
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  // A line feed inside would split the record in two lines of the file.
  if (index >= g_userDb.used || memchr(record, '\n', USERDB_RECORD_LENGTH)) return false;
  memcpy(g_table[index], record, USERDB_RECORD_LENGTH);
  return true;
}

CUINT4 CountDbUsers() {
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  CUINT4 count = 0, active = 0;
  loadLocked(&count, &active);
  g_userDb.used = 0;
  return active;
}

bool WriteDb() {
  std::lock_guard<std::mutex> guard(g_userDb.mutex);
  if (g_userDb.used == 0) return true;
  closeFile();
  bool started = false;
  bool result = writeLocked(&started);
  if (started) g_userDb.used = 0;
  return result;
}

void SetDbWriteStepHook(void (*hook)(int step)) { g_writeStepHook = hook; }
