// The file on which the trace log writes.
//
// Failures never throw: each failed open, read or write goes to syslog with errno and the call
// returns false or 0. Every descriptor is close-on-exec; a file that open() creates or truncates
// is never reached through a symbolic link.
#pragma once

#include "Velk/Types.h"

class FileHandle {
 public:
  // MODE_CREATE is added to MODE_WRITE without truncate: append, creating the file (0640) when it
  // is absent.
  enum : CUINT4 { MODE_READ = 0, MODE_WRITE = 1, MODE_CREATE = 4, MODE_NONE = 0xFFFF };

  int fd;       // -1 when no file is open
  CUINT4 mode;  // MODE_READ, MODE_WRITE; MODE_NONE before the first open()

  FileHandle();
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  CBOOL isOpen() const { return fd != -1; }
  // mode & 3 must be MODE_READ or MODE_WRITE. Writing with truncate creates the file (0640) or
  // empties it; writing without truncate appends to an existing file, or to a new one with
  // MODE_CREATE.
  CBOOL open(const char* path, CUINT4 mode, CBOOL truncate);
  // Writes all length bytes (a short write is continued); returns the count written, which is less
  // only after a failure (reported).
  int write(const char* buffer, CUINT4 length);
  // Takes the last count bytes written through this handle back out of the file: the file is cut at
  // the current offset less count. True when it was; a failure is reported and leaves the file as it is.
  CBOOL cutBack(CUINT4 count);
  // One read; returns the count read, 0 at the end of the file or after an error.
  int read(void* buffer, CUINT4 length);
  void close();
  // Flushes the data to the disk and closes; true when both succeeded (or nothing was open).
  CBOOL syncClose();
  CBOOL seekEnd();
  CBOOL seekStart();
  CUINT4 size();
  // Reads up to max bytes, one at a time. A carriage return ends the line: it is replaced by a NUL,
  // the byte after it (the line feed) is dropped, and the count includes the NUL. Otherwise returns
  // the count stored at the end of the file or of the buffer, without a terminator.
  int readLine(char* buffer, int max);
  // Reads (read mode) or writes (write mode) the size - 4 bytes of block that follow its first 4;
  // true when at least one byte moved.
  CBOOL transferBlock(void* block, CUINT4 size);
};
