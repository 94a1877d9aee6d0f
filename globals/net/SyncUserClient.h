// The sending side of one exchange with an agent or the agent proxy: a request as a client or the
// proxy puts it together (SYNCUSER, or the LDAP Directory Replicator's messages 300 and 302), sent
// over a mutually authenticated TLS connection, and the answer read back into plain values.
//
// The command-line test client (tools/velk_syncuser) and the agent benchmark are built on it. One
// connection carries one request and at most one answer; an agent or proxy that refuses a request
// (client type, used-up time budget, certificate) closes the connection without a word, which
// exchange() reports as SyncUserClient::NoAnswer.
#pragma once

#include <string>
#include <vector>

#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/LdrTokenIDs.h"
#include "Velk/Exception.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

// What goes into a message-1 request and its message-2 user data. Texts are 8-bit and widened as
// every text of the system is.
struct SyncUserRequest {
  CUINT4 clientType = 4;  // "Tavrin Proxy", what an agent accepts (with 5)
  std::string clientVersion;
  std::string buildDate;
  CUINT4 timeBudgetMs = 10000;
  CUINT4 requestFlags = 1;  // kind 1: full user data
  std::string clientName;
  std::string userName;
  std::string password;
  std::string authDomain;
  std::string firstName;
  std::string surname;
  std::string homeDirPath;
  std::string profilePath;
  std::string orgUnit;
  std::string homeDirDrive;
  std::string agentHomeDirPath;
  std::vector<std::string> groups;
};

// One domain status (message 4).
struct SyncDomainStatus {
  std::string domain;
  std::string agentName;
  CUINT4 aStatus = 0;
};

// The answer: an agent's carries its domain status; the proxy's carries the proxy status (message
// 3) and, when that is 0, one domain status per domain and, when the request asked for it
// (RETURNLOGONDATA), the user data. Of that user data only the texts and flags above fill
// userData; its clientType, clientVersion, buildDate and timeBudgetMs stay at their defaults.
struct SyncUserAnswer {
  CUINT4 tokenId = 0;
  bool hasDomainStatus = false;
  SyncDomainStatus domainStatus;
  bool hasProxyStatus = false;
  std::string proxyHost;
  CUINT4 pStatus = 0;
  CUINT4 authStatus = 0;
  std::vector<SyncDomainStatus> domainStatusList;
  bool hasUserData = false;
  SyncUserRequest userData;
};

// The proxy's answer to an attributes request (message 301).
struct LdrAttributesAnswer {
  std::vector<std::string> attributeNames;
  CUINT4 groupTypes = 0;
};

// The message-1 request with its user data.
Velk::DynToken::DynToken buildSyncUserRequest(const SyncUserRequest& request);
// Reads an answer token; a missing or malformed element throws as the token's getters do.
SyncUserAnswer readSyncUserAnswer(const Velk::DynToken::DynToken& answer);
// The replicator's attributes request (message 300) and sync request (message 302, the attribute
// values of one directory user, each "name=value").
Velk::DynToken::DynToken buildAttributesRequest(CUINT4 ldrVersion, CUINT4 timeBudgetMs);
Velk::DynToken::DynToken buildLdapSyncRequest(CUINT4 timeBudgetMs,
                                              const std::vector<std::string>& attributeValues);
// Reads an attributes answer (message 301); a missing or malformed element throws.
LdrAttributesAnswer readAttributesAnswer(const Velk::DynToken::DynToken& answer);

// The names of the result flags set in an AStatus word, lowest bit first, separated by blanks
// ("RESULT_PASSWORD_CHANGED RESULT_CREATED RESULT_OK"); bits without a name as hexadecimal.
std::string resultFlagNames(CUINT4 aStatus);
// The name of a proxy status ("success", "E_TIMEOUT", ...; hexadecimal for other values).
std::string proxyStatusName(CUINT4 pStatus);

class SyncUserClient {
 public:
  // The purpose the peer's certificate must carry besides TLS Web Server Authentication.
  enum class Peer { Agent, Proxy };
  // How an exchange ended without an answer.
  enum class Failure {
    None,
    Connect,    // no TCP connection, failed handshake, or the peer's certificate was refused
    NoAnswer,   // connected, but the peer closed the connection or sent nothing within the wait
    BadAnswer,  // the peer sent something that is not a SYNCUSER answer
  };

  struct Settings {
    std::string host = "127.0.0.1";
    CUINT4 port = 0;
    std::string certFile;
    std::string keyFile;
    std::string caFile;
    Peer peer = Peer::Agent;
    bool checkName = false;  // the peer certificate's common name must be the peer's host name
    CUINT4 connectTimeoutMs = 5000;
  };

  explicit SyncUserClient(Settings settings);

  // Connects, checks the peer's certificate, sends the request and waits up to waitMs for the
  // answer. Returns Failure::None with *answer filled, or the failure with *why saying what
  // happened. Never throws for a failure of the peer or the network. Several threads may use one
  // client at once.
  Failure exchange(const Velk::DynToken::DynToken& request, CUINT4 waitMs, SyncUserAnswer* answer,
                   std::string* why) const;
  // The same for any request: *received is the answer token as it came, not yet read.
  Failure exchangeToken(const Velk::DynToken::DynToken& request, CUINT4 waitMs,
                        Velk::DynToken::DynToken* received, std::string* why) const;

 private:
  Settings settings_;
};

// The exception as one line: its message, its code and system error when set.
std::string describeException(const Velk::Exception& e);
