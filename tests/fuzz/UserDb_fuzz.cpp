// Loading and updating a user database file of arbitrary content: every record loaded is a whole
// line of the file, and the agent's add-or-refresh keeps every byte that was there. The same content
// as a kept file of updates is applied as whole records.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/userdb/UserDb.h"
#include "globals/GlobalClock.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string readAll() {
  std::ifstream in(USERDB_FILE, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The database lies in the working directory; the fuzzer's own files stay where it was started.
  static const std::string dir = [] {
    char pattern[] = "/tmp/velk-fuzz-userdb-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    static const std::string made = pattern;
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    InitDb(nullptr);
    GlobalClock::refresh();
    return std::string(pattern);
  }();
  static char home[4096];
  if (!getcwd(home, sizeof home) || chdir(dir.c_str()) != 0) abort();
  const std::string before(reinterpret_cast<const char*>(data), size);
  std::ofstream(USERDB_FILE, std::ios::binary | std::ios::trunc) << before;

  CUINT4 count = 0, active = 0;
  if (LoadDb(&count, &active, true)) {
    check(count > 0 && count <= USERDB_MAX_RECORDS && active <= count);
    for (CUINT4 i = 0; i < count; i++) {
      char record[USERDB_RECORD_LENGTH + 1];
      check(GetDbRecord(i, record));
      record[USERDB_RECORD_LENGTH] = '\n';
      check(memchr(record, '\n', USERDB_RECORD_LENGTH) == nullptr);
      // A loaded record is a line of the file: at its start or right after a line feed.
      const std::string line(record, sizeof record);
      size_t at = before.find(line);
      while (at != std::string::npos && at > 0 && before[at - 1] != '\n') at = before.find(line, at + 1);
      check(at != std::string::npos);
    }
  } else {
    check(count == 0 && active == 0);
  }
  ResetDbTable(true);

  check(UpdateDbUser("fuzzuser", 0));
  const std::string after = readAll();
  if (after.size() == before.size()) {
    // Refreshed in place: only the fields from the status on of one fuzzuser record may change.
    size_t first = 0, last = after.size();
    while (first < after.size() && after[first] == before[first]) first++;
    while (last > first && after[last - 1] == before[last - 1]) last--;
    if (first < last) {
      size_t start = before.rfind('\n', first);
      start = start == std::string::npos ? 0 : start + 1;
      check(before.compare(start, 9, "fuzzuser ") == 0);
      check(first >= start + USERDB_OFFSET_STATUS && last <= start + USERDB_RECORD_LENGTH);
    }
  } else {
    std::string kept = before;
    if (!kept.empty() && kept.back() != '\n') kept += '\n';
    check(after.size() == kept.size() + USERDB_RECORD_LENGTH + 1);
    check(after.compare(0, kept.size(), kept) == 0);
  }

  // The same bytes as the kept file of an earlier run, applied to an empty database: whatever it
  // holds, the database gets whole records only, at most one per line, and the kept file goes.
  std::ofstream(USERDB_KEPT_FILE, std::ios::binary | std::ios::trunc) << before;
  std::ofstream(USERDB_FILE, std::ios::binary | std::ios::trunc);
  InitDb(nullptr);
  check(ApplyDeferredDbUpdates());
  check(access(USERDB_KEPT_FILE, F_OK) != 0);
  const std::string applied = readAll();
  check(applied.size() % (USERDB_RECORD_LENGTH + 1) == 0);
  const size_t lines = size_t(std::count(before.begin(), before.end(), '\n'));
  check(applied.size() / (USERDB_RECORD_LENGTH + 1) <= lines);
  for (size_t at = 0; at < applied.size(); at += USERDB_RECORD_LENGTH + 1) {
    check(applied[at + USERDB_RECORD_LENGTH] == '\n' &&
          memchr(applied.data() + at, '\n', USERDB_RECORD_LENGTH) == nullptr);
    check(applied[at + USERDB_OFFSET_STATUS] == USERDB_STATUS_ACTIVE);
  }
  if (chdir(home) != 0) abort();
  return 0;
}
