// Listener and TLS settings of the [SA_CORE] (agent) and [SP_CORE] (proxy) sections.
//
// The configuration readers fill it; the listener copies it whole. Every field is zero or empty
// until the reader fills it.
#pragma once

#include <cstdint>

struct CoreConfig {
  char workingDirectory[1024];
  int32_t listenerPort;
  char listenAddress[256];  // proxy only; no key fills it, so the proxy listens on all addresses
  int32_t rcvTimeout;       // seconds: per-connection time budget
  int32_t singleLogic;      // agent: one logic thread instead of four
  int32_t ConnectTimeout;   // proxy: seconds for a connection to an agent
  char tlsCertFile[1024];
  char tlsKeyFile[1024];
  char tlsCaFile[1024];
  char tlsCaDir[1024];  // read, passed to no socket
  int32_t tlsOptions;   // read, used by nothing
  int32_t trustOptionsClient;
  int32_t trustOptionsServer;
  // Lowest TLS version admitted: "1.0", "1.1", "1.2" or "1.3"; empty means "1.2".
  // "1.0" and "1.1" also lower the security level of that context to 0, for legacy peers.
  char tlsMinVersion[8];
};

// A time-out setting in seconds as milliseconds: 0 for 0 or less, at most UINT32_MAX.
inline uint32_t secondsToMs(int32_t seconds) {
  if (seconds <= 0) return 0;
  uint64_t ms = (uint64_t)seconds * 1000u;
  return ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
}

// The time-out for writing an answer to a client: what its budget has left, but no more than
// rcvTimeout seconds. A client has as long to take its answer as to send its request, so one that
// never reads holds its connection that long, however large a budget it asked for.
inline uint32_t answerTimeoutMs(uint32_t budgetLeftMs, int32_t rcvTimeout) {
  const uint32_t limit = secondsToMs(rcvTimeout);
  return budgetLeftMs < limit ? budgetLeftMs : limit;
}
