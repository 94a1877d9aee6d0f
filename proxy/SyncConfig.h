// The agent proxy's settings, read once at start-up from "velktvp.conf" in the working directory.
//
// File format as the agent's (the shared configuration line reader), except that section names and
// keys compare ignoring case (all but logCertInfo, which must be written exactly so) and that a
// value keeps every further "=" (of a=b=c the value is b=c). Sections: [SP_CORE], [SP_LOG],
// [SP_LDAP] and up to 100 [SP_DOMAIN], each of which opens the next domain.
//
// Every proxy thread works on its own copy of the data block (copyTo); all copies point to the one
// DomainTable, whose choice state (lastprocessed, processTimeoutUntil) changes at run time under
// the table's choiceMutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Velk/Types.h"
#include "globals/CoreConfig.h"
#include "globals/SyncLog.h"
#include "proxy/LdapConfig.h"

// [SP_CORE].
struct ProxyCoreConfig {
  static constexpr int AUTH_DOMAINS = 10;
  static constexpr int AUTH_DOMAIN_SIZE = 32;

  CoreConfig core;           // listener, TLS and client-check settings; tlsMinVersion included
  int32_t UsrHoldTimeout;    // seconds the user cache keeps the agent that served a user; 0 or more
  int32_t SaProcessTimeout;  // seconds an agent that failed is skipped (PROCESS_TIMEOUT); 0 or more
  char AuthDomain[AUTH_DOMAINS][AUTH_DOMAIN_SIZE];  // the file fills only the first slot
  int32_t authDomainCount;                          // 1 once an AuthDomain key was read, else 0
  int32_t AuthDomainType;               // 0 compare with AuthDomain, 2 verify through LDAP, others refuse
  int32_t AuthDomainCheck;              // read, used by nothing
  int32_t AuthServerConnectionTimeout;  // read, used by nothing
  int32_t AuthServerReceiveTimeout;     // read, used by nothing
  int32_t preferClientLogonServer;      // no key sets it: always 0
};

// One agent of a domain. name, address, port and priority are read-only after start-up.
struct AgentEntry {
  static constexpr int NAME_SIZE = 32;

  char name[NAME_SIZE];     // host name or dotted IPv4 address from the file
  char address[NAME_SIZE];  // dotted IPv4 address; empty when the name did not resolve: never chosen
  int32_t port;             // TLS port of the agent
  CUINT4 priority;          // lower numbers first; a negative number in the file sorts last
  // Monotonic millisecond tick (GlobalClock::msSinceStart64) until which the agent carries the
  // PROCESS_TIMEOUT mark; 0 = no mark. Written under DomainTable::choiceMutex; atomic so that a
  // reader outside the mutex is no data race.
  std::atomic<uint64_t> processTimeoutUntil{0};
};

// Exchanges two whole agent records (the atomic mark included); only while no other thread runs.
void swapAgentEntries(AgentEntry& a, AgentEntry& b);

struct DomainConfig {
  static constexpr int NAME_SIZE = 32;
  static constexpr int POLICY_SIZE = 1024;
  static constexpr int MAX_AGENTS = 32;        // room in the record
  static constexpr int CONFIGURED_AGENTS = 2;  // Server1 and Server2

  int32_t Type;                        // from the file; nothing reads it
  char domainName[NAME_SIZE];          // sent back to the client with the domain's status
  uint8_t agentCount;                  // 0, 1 or 2 configured agents
  std::atomic<uint8_t> lastprocessed;  // 1-based index of the agent chosen last, 0 = none;
                                       // written under DomainTable::choiceMutex
  char SyncPolicyAllow[POLICY_SIZE];   // groups ("," or ";") whose users go to this domain
  char SyncPolicyDeny[POLICY_SIZE];    // groups whose users never go to this domain
  AgentEntry agents[MAX_AGENTS];       // ordered by priority after reading
};

// One per process, shared by every copy of the data block.
struct DomainTable {
  static constexpr int MAX_DOMAINS = 100;

  // Guards every domain's lastprocessed and every agent's processTimeoutUntil while the proxy
  // runs. Never held across a network operation or while the user cache is called.
  std::mutex choiceMutex;
  uint8_t count = 0;  // domains read, at most MAX_DOMAINS; read-only after start-up
  DomainConfig domain[MAX_DOMAINS]{};
};

// The proxy configuration data block: what copyTo hands out.
struct ProxyConfigData {
  ProxyCoreConfig core{};          // [SP_CORE]
  SyncLogConfig log{};             // [SP_LOG]
  LdapConfig ldap;                 // [SP_LDAP]: the image the helper program reads
  DomainTable* domains = nullptr;  // [SP_DOMAIN]: owned by SyncConfig, shared by every copy
};

// Named apart from the account agent's reader of the same name: both may end up in one program.
namespace Proxy {

class SyncConfig {
 public:
  enum Section : int32_t {
    NO_SECTION = 0,
    SP_CORE = 1,
    SP_LOG = 2,
    SP_LDAP = 3,
    SP_DOMAIN = 4,
  };
  static constexpr int SNAPSHOT_TICKET = 0xABCD;

  // Zeroed data block, snapshot and lock word; allocates the zeroed domain table.
  SyncConfig();
  // Frees the domain table: every copy of the data block is dead with it.
  virtual ~SyncConfig();
  SyncConfig(const SyncConfig&) = delete;
  SyncConfig& operator=(const SyncConfig&) = delete;

  // Reads "./velktvp.conf"; a result other than 0 is also reported to syslog ("error reading
  // config file"). After a reading it warns in syslog when trustOptionsClient leaves the check of
  // the clients' certificate purpose off.
  int read();
  // Reads "velktvp.conf" behind the prefix: 0 when read (a failed address resolution included),
  // -1 while the snapshot is locked, -2 when the file cannot be opened, -3 when reading it failed.
  // Verbose prints one line per input line to stdout.
  int readConfigFile(const char* prefix, CBOOL verbose);
  // Copies the data block, with the shared domains pointer, into buffer.
  void copyTo(ProxyConfigData* buffer) const;
  // After-read steps: orders each domain's agents by priority (stable, compared unsigned), then
  // resolves each agent's address on its own and clears the choice state.
  void sortAgentsByPriority();
  void resolveAgentAddresses();
  // Removes blanks, TAB, CR and LF at both ends, in place.
  static void trim(char* text);

  // A lock pair over the copy taken after every reading; nothing in the proxy calls it.
  // lockSnapshot: -1 while locked; else locks with SNAPSHOT_TICKET, copies the snapshot into
  // buffer and returns the ticket. unlockSnapshot: -1 unless locked with ticket; with write the
  // data becomes the snapshot; unlocks and returns 0.
  int lockSnapshot(ProxyConfigData* buffer);
  int unlockSnapshot(int ticket, const ProxyConfigData* data, CBOOL write);

  // Read-only view of the data block (tests and start-up checks).
  const ProxyConfigData& data() const { return data_; }

  // Turns a host name into a dotted IPv4 address of at most size - 1 characters: 0, or the
  // getaddrinfo error. resolveAgentAddresses calls it for every name that is not already a dotted
  // address; a test that must send no look-up off the machine (the fuzz target) replaces it.
  using NameResolver = int (*)(const char* name, char* address, size_t size);
  static int resolveHostName(const char* name, char* address, size_t size);
  NameResolver nameResolver = &SyncConfig::resolveHostName;

  // 1 only while the server core constructs its first worker, which so becomes the worker that
  // purges the user cache; 0 otherwise.
  uint8_t firstWorker = 0;

 private:
  void readLine(char* line, int lineNr, CBOOL verbose);
  void applyKey(const char* key, const char* value, int lineNr);
  void applyLdapKey(const char* key, const char* value, int lineNr);
  void applyDomainKey(const char* key, const char* value, int lineNr);
  void openDomain(int lineNr);

  ProxyConfigData data_;
  ProxyConfigData snapshot_;
  std::atomic<CUINT4> lockWord_{0};
  int32_t section_ = NO_SECTION;
  std::unique_ptr<DomainTable> table_;
  bool domainOverflow_ = false;  // a section beyond MAX_DOMAINS is open: its keys are ignored
};

}  // namespace Proxy
