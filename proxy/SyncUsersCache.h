// Which agent of each domain served a user recently, so that the user's next request goes to the
// same agent first.
//
// One cache per proxy, owned by the server core. The client workers insert every requesting user,
// the domain threads look up the remembered agent and record the agent that answered, the first
// worker purges expired users now and then. Every operation takes the one cache mutex for its whole
// work (init excepted); it is never held while another lock is taken.
//
// Times are the process's monotonic millisecond tick GlobalClock::msSinceStart64(): the cached
// clock that the main loop refreshes, 64 bits wide so that nothing wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Velk/Types.h"

class SyncLog;

struct UserDomainHold {
  uint64_t holdUntil;  // tick until which agentIndex stays the user's agent there; 0 = none
  uint8_t agentIndex;  // 0-based position in the domain's agents
};

struct UserCacheEntry {
  static constexpr int DOMAINS = 100;  // indexed like the domain table

  std::unique_ptr<char[]> userName;  // the name as the client sent it; null in an unused entry
  uint64_t expiry;                   // insertion + holdTime; governs removal while no hold is set
  UserDomainHold domainHolds[DOMAINS];
};

class SyncUsersCache {
 public:
  static constexpr CUINT4 MAX_ENTRIES = 1000;
  static constexpr uint64_t PURGE_BUDGET_MS = 1000;

  SyncUsersCache();
  virtual ~SyncUsersCache();
  SyncUsersCache(const SyncUsersCache&) = delete;
  SyncUsersCache& operator=(const SyncUsersCache&) = delete;

  // Empties the cache and sets the hold time (UsrHoldTimeout; negative counts as 0). Called once
  // at start-up, before other threads use the cache.
  void init(int32_t holdSeconds);
  // true when the user is present (its expiry not renewed) or was appended; false when the cache
  // holds MAX_ENTRIES users or the name is null.
  bool insert(const char* userName);
  // On a match: true, the entry's index and the domain's agentIndex and holdUntil (0 and 0 where
  // the user has no hold). No match or a domain index outside the table: false, entry index -1.
  // Every output is optional.
  bool find(const char* userName, uint8_t domainIndex, int* entryIndex = nullptr,
            uint8_t* agentIndex = nullptr, uint64_t* holdUntil = nullptr);
  // Records agentIndex as the user's agent in the domain until now + holdTime. The entry is
  // looked up by name when entryIndex no longer holds that user (entries move down on removal).
  // false for entry index -1, a domain index outside the table, or a user no longer cached.
  bool update(int entryIndex, const char* userName, uint8_t domainIndex, uint8_t agentIndex);
  // Removes the entry; later entries move one place down. false for an index not in use.
  bool remove(int entryIndex);
  // Removes every user whose domain holds have all passed or, without a hold, whose expiry has
  // passed; works at most about PURGE_BUDGET_MS and leaves the rest for the next purge. true when
  // at least one user was removed.
  bool removeExpired();
  // Writes the whole cache to the trace log at level 4, category 9, with the given domain's hold.
  void dump(SyncLog* log, uint8_t domainIndex);

  // Users in the cache and the hold time in milliseconds.
  CUINT4 count();
  uint64_t holdTime();

 private:
  int indexOfLocked(const char* userName) const;
  void removeLocked(CUINT4 index);

  std::mutex mutex_;
  std::unique_ptr<UserCacheEntry[]> entries_;
  CUINT4 count_ = 0;
  uint64_t holdTime_ = 0;
};
