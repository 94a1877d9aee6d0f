#include "proxy/SharedSegment.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace {

// The kernel may attach a new segment where another thread detached one. ThreadSanitizer does not
// see that a detach comes before the attach that reuses its addresses; tell it.
#if defined(__SANITIZE_THREAD__)
char detachOrder;
void detached() { __tsan_release(&detachOrder); }
void attached() { __tsan_acquire(&detachOrder); }
#else
void detached() {}
void attached() {}
#endif

// A random key that is not IPC_PRIVATE (0); 0 when the random source fails (errno says why).
key_t randomKey() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t value = 0;
    ssize_t got = getrandom(&value, sizeof value, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof value)) return 0;
    if (static_cast<key_t>(value) != IPC_PRIVATE) return static_cast<key_t>(value);
  }
  errno = EAGAIN;
  return 0;
}

}  // namespace

int shmCreate(key_t key, CUINT4 size) {
  int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
  return id >= 0 ? id : -errno;
}

void* shmAttach(int id) {
  void* address = shmat(id, nullptr, 0);
  return address == reinterpret_cast<void*>(-1) ? nullptr : address;
}

void shmDetach(void* address) { shmdt(address); }

void shmRemove(int id) { shmctl(id, IPC_RMID, nullptr); }

SharedSegment::~SharedSegment() { release(); }

int SharedSegment::create(CUINT4 size) {
  release();
  int result = -EEXIST;
  for (int attempt = 0; attempt < MAX_KEY_ATTEMPTS; ++attempt) {
    key_t key = randomKey();
    if (key == 0) return -(errno != 0 ? errno : EAGAIN);
    result = shmCreate(key, size);
    if (result >= 0) {
      key_ = key;
      id_ = result;
      size_ = size;
      return 0;
    }
    if (result != -EEXIST) return result;
  }
  return result;
}

bool SharedSegment::attach() {
  if (id_ < 0 || data_ != nullptr) return data_ != nullptr;
  struct shmid_ds info;
  if (shmctl(id_, IPC_STAT, &info) != 0) return false;
  const uid_t self = geteuid();
  if (info.shm_perm.uid != self || info.shm_perm.cuid != self || (info.shm_perm.mode & 0777) != 0600 ||
      info.shm_segsz != size_)
    return false;
  data_ = static_cast<unsigned char*>(shmAttach(id_));
  if (data_ != nullptr) attached();
  return data_ != nullptr;
}

void SharedSegment::release() {
  if (data_ != nullptr) {
    // The helper has ended: nothing else writes here any more, and the password must not outlive us.
    explicit_bzero(data_, size_);
    detached();
    shmDetach(data_);
    data_ = nullptr;
  }
  if (id_ >= 0) shmRemove(id_);
  id_ = -1;
  key_ = 0;
  size_ = 0;
}
