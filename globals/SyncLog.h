// The trace log: one per process, written to by every thread.
//
// Each message is filtered by category and level, kept as a fixed-size record in a ring and written
// out as one text line to the log file, which is rotated by size under a time-stamped name:
//   <day>.<month>.<year>  <hh>:<mm>:<ss>:<ms><thread name> <thread id %8X>  <module 12> -> <text>
// Every record is one whole line: a text without a line end of its own gets one, and a write that
// stopped part-way (a full disk) is cut back out of the file, so the next record starts a line.
// Rotated copies are named <base>_<yyyy>_<mm>_<dd>_<hh>_<mm>_<ss>[_<n>]<extension> in the log's
// directory; when less than 50 MiB are free the oldest copy is deleted. Failures go to syslog; no
// operation throws.
//
// Lock order: the ring mutex may be held while the clock's or syslog's mutex is taken, never the
// other way round.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Velk/Types.h"

class FileHandle;

// The [SA_LOG], [SP_LOG] and [SECA_LOG] settings. The readers start from a zeroed record.
struct SyncLogConfig {
  CUINT4 output;           // no key; the trace log sets it in its own copy
  char logFileName[1024];  // at most 253 characters are used
  int32_t logLevel;        // level number n (0 = nothing); n + 0x80000 = exact-level mode
  int32_t logToFile;       // file output when the low 8 bits are non-zero
  CUINT4 maxLogFileSize;   // bytes at which the file is rotated
  CUINT4 syncWrite;        // no key; the trace log sets it in its own copy (write-through)
  int32_t logCertInfo;     // asks the listener and the logic threads for certificate details
};

// Trace categories, which are also the daemons' thread kinds. The upper 16 bits of a category may
// carry an instance number, shown by the four logic names.
enum SyncLogCategory : CUINT4 {
  CAT_LISTENER = 1,
  CAT_LOGIC1 = 2,
  CAT_LOGIC2 = 4,
  CAT_LOGIC3 = 8,
  CAT_LOGIC4 = 16,
  CAT_THRD_CRTL = 0x20,
  CAT_SECA_CRTL = 0x30,
  CAT_USR_DB = 0x40,
  CAT_WRAPPED = 0xFFFF,
};

// One ring entry.
struct SyncLogRecord {
  SYSTEMTIME time;
  CUINT4 category;
  CUINT4 threadId;
  char module[20];  // 12 characters, blank-padded, and a terminator
  char text[1028];  // up to 1024 characters and a terminator
};

class SyncLog {
 public:
  static constexpr int RING_SLOTS = 5000;
  static constexpr int RING_USED = 4999;  // slots 0 to 4998 take records
  static constexpr int MODULE_WIDTH = 12;
  static constexpr int MAX_FILE_NAME = 253;
  static constexpr int EXACT_LEVEL = 0x80000;
  // Space for any thread name, instance number and terminator included.
  static constexpr size_t THREAD_NAME_SIZE = 16;
  // Below this many free bytes the oldest rotated copy is deleted.
  static constexpr uint64_t MIN_FREE_BYTES = 0x3200000;
  // Pause after closing a file before it is moved aside or reopened.
  static constexpr CUINT4 CLOSE_PAUSE_MS = 250;

  // Copies the configuration and applies it; no file is opened before configure.
  explicit SyncLog(const SyncLogConfig& config);
  virtual ~SyncLog();
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  // Mode 255 applies the stored configuration again and takes its level number; any other mode
  // sets file output from bit 2 and takes the level argument. Opens the file when file output is
  // on. The daemons call it once at start-up with (255, their mask, 0, false).
  void configure(int mode, CUINT4 categoryMask, int level, CBOOL clearRing);
  // Filters, formats, stores and, with write-through, writes out one waiting record. Every control
  // byte of the module name and of the text is stored as its caret stand-in ("^J", "^[", "^?"), except
  // the text's final line feed, which ends the file line (a text without one is given one); then the
  // module column is cut to 12 characters and a text of more than 1023 characters becomes its first
  // 1018, "..." and a line feed.
  void write(CUINT4 category, const char* module, int level, const char* format, ...) VELK_PRINTF(5, 6);
  // Writes the oldest waiting record to the file; false when none waits. A record written only in
  // part is cut back out of the file, which then ends with its last whole record again.
  CBOOL flushRecord();
  // Hexadecimal text of a byte block under the same filter; always fits outSize bytes with its
  // terminator, "..." marking a cut dump. Returns out.
  char* hexDump(char* out, const unsigned char* data, CUINT4 length, int outSize, int level, CUINT4 category);

  // True when the filter admits a message of this category and level.
  bool passes(CUINT4 category, int level) const;
  CBOOL logCertInfo() const { return config_.logCertInfo != 0; }
  // The level number of the level flags, plus 0x80000 in exact-level mode; 0 for nothing.
  int getLevel() const;
  // 5 when the level number is 16 or more, else 1: the level handed to the LDAP helper program.
  CUINT4 childLogLevel() const;
  void clearRing();
  void setSyncWrite(CBOOL on);
  CUINT4 fileOutputMode() const;  // 2 when file output is on, else 0
  CBOOL outputFlag() const { return output_; }
  CUINT4 categoryMask() const { return categoryMask_.load(std::memory_order_relaxed); }

  // The thread name of a category, as it stands in the file lines (out: THREAD_NAME_SIZE bytes).
  static void threadName(CUINT4 category, char* out, size_t outSize);
  // True when the name is an entry of its directory ("." when it has no '/').
  static CBOOL fileExists(const char* name);
  // True when entry names a rotated copy of the log file logName: the log's base name, the
  // time-stamp fields of the rotation, an optional collision suffix "_<n>" and the extension.
  static bool isRotatedCopy(const char* logName, const char* entry);

 protected:
  void applyConfig();
  void openFile(const char* name);
  void rotateFile(const char* name);
  CBOOL moveFile(const char* from, const char* to);
  CBOOL ensureDiskSpace(const char* name);
  // Free bytes for unprivileged users in the directory; false (and a syslog line) when statfs fails.
  virtual bool freeBytes(const char* directory, uint64_t* out);

 private:
  void closeFile();
  CBOOL openForAppend(const char* name);
  // The record's file line into out; returns its length (what out holds without the terminator).
  size_t formatLine(const SyncLogRecord& record, char* out, size_t outSize) const;
  // Takes the written part of line back out of the file; where that fails, the part is counted and
  // the next record starts with a line end.
  void dropPartLine(const char* line, CUINT4 written);

  mutable pthread_mutex_t ringMutex_;
  pthread_mutex_t hexMutex_;
  std::atomic<CUINT4> levelFlags_;
  std::atomic<CUINT4> categoryMask_;
  int writeIndex_;
  int readIndex_;
  CBOOL fileOutput_;
  CBOOL output_;
  int levelNumber_;
  CUINT4 maxSize_;
  char fileName_[MAX_FILE_NAME + 1];
  bool fileNameTooLong_;
  std::unique_ptr<SyncLogRecord[]> ring_;
  FileHandle* file_;
  CUINT4 fileSize_;
  bool openLine_;  // the file ends in a line without its line end
  SyncLogConfig config_;
  std::atomic<CBOOL> syncWrite_;
};

// A level-1 line of the control thread (CAT_THRD_CRTL, no module text), as the daemons' start-up and
// stop write them; nothing while there is no trace log yet.
void writeControlLine(SyncLog* log, const char* format, ...) VELK_PRINTF(2, 3);
