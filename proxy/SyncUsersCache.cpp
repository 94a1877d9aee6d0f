/*
 * Keeps up to MAX_ENTRIES users in one fixed array whose first count_ slots are in use and packed
 * at the front. insert appends at count_, and removal moves every later entry one place down, so
 * an entry's index can change between calls. Each entry holds, per domain, the agent that last
 * answered and the tick until which that choice stands. Public methods take mutex_ for their whole
 * work; the *Locked helpers expect the caller to hold it already.
 */
#include "proxy/SyncUsersCache.h"

#include <cstring>

#include "globals/GlobalClock.h"
#include "globals/SyncLog.h"

namespace {

constexpr CUINT4 DUMP_CATEGORY = 9;

// The cached tick; insert, update and removeExpired read it before taking the lock.
uint64_t now() { return GlobalClock::msSinceStart64(); }

// Returns a slot to its unused state; a holdUntil of 0 is what marks a domain as having no hold.
void clearEntry(UserCacheEntry& entry) {
  entry.userName.reset();
  entry.expiry = 0;
  memset(entry.domainHolds, 0, sizeof entry.domainHolds);
}

}  // namespace

// All MAX_ENTRIES slots are allocated once here and only reused afterwards; nothing is allocated
// per user except the name.
SyncUsersCache::SyncUsersCache() : entries_(new UserCacheEntry[MAX_ENTRIES]) {
  for (CUINT4 i = 0; i < MAX_ENTRIES; i++) clearEntry(entries_[i]);
}

SyncUsersCache::~SyncUsersCache() = default;

void SyncUsersCache::init(int32_t holdSeconds) {
  // Takes the lock all the same: it costs nothing at start-up and keeps the thread checker quiet
  // should a test re-initialise a cache that other threads used before.
  std::lock_guard<std::mutex> lock(mutex_);
  for (CUINT4 i = 0; i < MAX_ENTRIES; i++) clearEntry(entries_[i]);
  count_ = 0;
  // Seconds become milliseconds, e.g. 30 gives 30000; 0 or less gives 0, so an inserted user's
  // expiry is its insertion tick and the next purge removes it.
  holdTime_ = holdSeconds > 0 ? uint64_t(holdSeconds) * 1000 : 0;
}

// Linear scan over the used slots only, whose names are never null; -1 when absent.
int SyncUsersCache::indexOfLocked(const char* userName) const {
  for (CUINT4 i = 0; i < count_; i++)
    if (strcmp(entries_[i].userName.get(), userName) == 0) return int(i);
  return -1;
}

bool SyncUsersCache::insert(const char* userName) {
  if (!userName) return false;
  const uint64_t tick = now();
  std::lock_guard<std::mutex> lock(mutex_);
  // A duplicate counts as success, and its expiry is left as it was.
  if (indexOfLocked(userName) >= 0) return true;
  if (count_ >= MAX_ENTRIES) return false;
  UserCacheEntry& entry = entries_[count_];
  const size_t length = strlen(userName);
  // The entry owns its own copy of the name, terminator included.
  entry.userName.reset(new char[length + 1]);
  memcpy(entry.userName.get(), userName, length + 1);
  entry.expiry = tick + holdTime_;
  count_++;
  return true;
}

bool SyncUsersCache::find(const char* userName, uint8_t domainIndex, int* entryIndex, uint8_t* agentIndex,
                          uint64_t* holdUntil) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null name or an out-of-range domain is reported as -1 in entryIndex, which update then
  // refuses.
  const int index = userName && domainIndex < UserCacheEntry::DOMAINS ? indexOfLocked(userName) : -1;
  if (entryIndex) *entryIndex = index;
  if (index < 0) return false;
  const UserDomainHold& hold = entries_[index].domainHolds[domainIndex];
  if (agentIndex) *agentIndex = hold.agentIndex;
  if (holdUntil) *holdUntil = hold.holdUntil;
  return true;
}

bool SyncUsersCache::update(int entryIndex, const char* userName, uint8_t domainIndex, uint8_t agentIndex) {
  if (entryIndex == -1 || !userName || domainIndex >= UserCacheEntry::DOMAINS) return false;
  const uint64_t tick = now();
  std::lock_guard<std::mutex> lock(mutex_);
  // The index from find is only a hint: if find returned 5 and entry 2 was removed since, the user
  // now sits at 4, the name check at 5 fails, and the lookup finds 4.
  int index = entryIndex;
  if (index < 0 || CUINT4(index) >= count_ || strcmp(entries_[index].userName.get(), userName) != 0)
    index = indexOfLocked(userName);
  if (index < 0) return false;
  UserDomainHold& hold = entries_[index].domainHolds[domainIndex];
  hold.holdUntil = tick + holdTime_;
  hold.agentIndex = agentIndex;
  return true;
}

void SyncUsersCache::removeLocked(CUINT4 index) {
  // Moving the name transfers ownership down; e.g. count 3, remove 0: 1 goes to 0, 2 goes to 1,
  // slot 2 is cleared, count becomes 2.
  for (CUINT4 i = index; i + 1 < count_; i++) {
    UserCacheEntry& to = entries_[i];
    UserCacheEntry& from = entries_[i + 1];
    to.userName = std::move(from.userName);
    to.expiry = from.expiry;
    memcpy(to.domainHolds, from.domainHolds, sizeof to.domainHolds);
  }
  clearEntry(entries_[count_ - 1]);
  count_--;
}

bool SyncUsersCache::remove(int entryIndex) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entryIndex < 0 || CUINT4(entryIndex) >= count_) return false;
  removeLocked(CUINT4(entryIndex));
  return true;
}

bool SyncUsersCache::removeExpired() {
  // The budget starts before the lock is taken, so time spent waiting for it counts too; entries
  // not reached stay for the next call.
  const uint64_t deadline = now() + PURGE_BUDGET_MS;
  bool removed = false;
  std::lock_guard<std::mutex> lock(mutex_);
  CUINT4 i = 0;
  while (i < count_) {
    const uint64_t tick = now();
    if (tick >= deadline) break;
    const UserCacheEntry& entry = entries_[i];
    int holds = 0;
    int passed = 0;
    for (const UserDomainHold& hold : entry.domainHolds) {
      if (hold.holdUntil == 0) continue;
      holds++;
      if (hold.holdUntil <= tick) passed++;
    }
    // With holds at 5000 and 9000 and tick 7000, holds is 2 and passed is 1, so the user stays
    // even if its insertion expiry has passed.
    const bool expired = holds > 0 ? passed == holds : entry.expiry <= tick;
    if (expired) {
      removeLocked(i);  // the next entry moves into place i
      removed = true;
    } else {
      i++;
    }
  }
  return removed;
}

void SyncUsersCache::dump(SyncLog* log, uint8_t domainIndex) {
  if (!log) return;
  std::lock_guard<std::mutex> lock(mutex_);
  log->write(DUMP_CATEGORY, "", 4, "SyncUsersCache::dump START %s", "\n");
  for (CUINT4 i = 0; i < count_; i++) {
    const UserCacheEntry& entry = entries_[i];
    // An out-of-range domain prints as agent 0, hold 0.
    const UserDomainHold hold =
        domainIndex < UserCacheEntry::DOMAINS ? entry.domainHolds[domainIndex] : UserDomainHold{0, 0};
    log->write(DUMP_CATEGORY, "", 4, "i: %u, UsrName: '%s', creationTime: %llu (%u:%llu)%s", unsigned(i),
               entry.userName.get(), (unsigned long long)entry.expiry, unsigned(hold.agentIndex),
               (unsigned long long)hold.holdUntil, "\n");
  }
  log->write(DUMP_CATEGORY, "", 4, "SyncUsersCache::dump END %s", "\n");
}

CUINT4 SyncUsersCache::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

uint64_t SyncUsersCache::holdTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  return holdTime_;
}
