// State of the user database module shared by its files (not for use outside the module).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>

#include "Velk/Types.h"
#include "globals/SyncLog.h"

struct UserDbState {
  SyncLog* log = nullptr;
  // Serialises every operation on the open file and the record table.
  std::mutex mutex;
  int fd = -1;
  off_t pos = 0;  // the current position: file offset of the next unread byte
  size_t bufPos = 0, bufLen = 0;
  off_t lastRecord = -1;  // start of the well-formed record found or written last
  CUINT4 used = 0;        // table slots in use
  int lockFd = -1;        // LockDb's descriptor, holding the flock until UnlockDb
};

extern UserDbState g_userDb;

// Every trace line of the module: category USR_DB, no module name, ended by a line feed.
#define DB_TRACE(level, ...)                                                              \
  do {                                                                                    \
    if (g_userDb.log) g_userDb.log->write(CAT_USR_DB, nullptr, level, __VA_ARGS__, "\n"); \
  } while (0)
