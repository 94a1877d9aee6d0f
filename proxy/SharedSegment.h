// One System V shared-memory segment for one exchange with a helper program.
//
// Every segment is fresh: made exclusively (IPC_CREAT | IPC_EXCL, mode 0600) under a new random
// non-zero key, another key being tried when one is taken. A segment that someone else made is
// never attached, so another local user cannot plant one under a key the proxy will use, read the
// password from it or forge the answer. Before it is used the segment is checked to belong to this
// process's user, to have mode 0600 and the size asked for. It is wiped, detached and removed on
// every way out.
#pragma once

#include <sys/types.h>

#include "Velk/Types.h"

// The four system calls the exchange uses, with the error convention of the proxy.
// shmCreate: a new segment of the key and size with mode 0600, only when none of that key exists
// (IPC_CREAT | IPC_EXCL); the segment id, or minus the error number (-EEXIST when the key is taken).
int shmCreate(key_t key, CUINT4 size);
// The segment's address, or null when it cannot be attached.
void* shmAttach(int id);
void shmDetach(void* address);
void shmRemove(int id);

class SharedSegment {
 public:
  // How many random keys create() tries before it gives up.
  static constexpr int MAX_KEY_ATTEMPTS = 32;

  SharedSegment() = default;
  // release().
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  // Makes a fresh segment of size bytes under a random non-zero key. 0 on success; otherwise minus
  // the error number of the last attempt (-EEXIST when every key tried was taken).
  int create(CUINT4 size);
  // Checks the segment made by create() (owner and creator this process's effective user, mode
  // 0600, the size asked for) and attaches it. False, with nothing attached, when a check or the
  // attach fails.
  bool attach();
  // Overwrites the whole segment with zeros (when attached), detaches it and removes it; does
  // nothing for a segment that was never made. Safe to call twice.
  void release();

  key_t key() const { return key_; }
  int id() const { return id_; }
  // The attached bytes (null until attach()).
  unsigned char* data() const { return data_; }
  CUINT4 size() const { return size_; }

 private:
  key_t key_ = 0;
  int id_ = -1;
  CUINT4 size_ = 0;
  unsigned char* data_ = nullptr;
};
