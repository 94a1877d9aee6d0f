// A SYNCUSER exchange with an account agent, as the agent proxy holds it, for tests: one request over
// mutual TLS with a certificate of the test PKI, and the agent's domain status back.
#pragma once

#include <string>
#include <vector>

#include "Velk/Types.h"

namespace velktest {

struct SyncRequest {
  CUINT4 clientType = 4;  // the agent proxy
  CUINT4 timeBudgetMs = 10000;
  CUINT4 requestFlags = 2;  // kind in the low byte
  std::string clientName = "test-client";
  std::string userName = "velkuser";
  std::string password;
  // When not empty, sent instead of password: 16-bit units, so that a test can send characters that
  // do not fit in 8 bits.
  std::vector<UINT2> passwordUnits;
  std::vector<std::string> groups;
};

struct SyncAnswer {
  bool answered = false;  // false: the connection ended without an answer (error says how)
  CUINT4 status = 0;      // AStatus
  std::string agentName;
  std::string domain;
  std::string error;
};

// Connects to host:port with identity.pem/.key of the test PKI (trusting ca.pem), sends the request
// and reads the answer, each step within waitMs.
SyncAnswer sendSyncRequest(CUINT4 port, const SyncRequest& request, const std::string& identity = "proxy",
                           CUINT4 waitMs = 10000, const std::string& host = "127.0.0.1");

}  // namespace velktest
