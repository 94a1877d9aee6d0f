// Element tables of the agent protocol's messages 1 (SYNCUSER), 2 (user data), 3 (proxy status)
// and 4 (domain status), and the status values that messages 3 and 4 carry.
//
// Each table is a token of id 0 whose members are the addresses of its message's elements; an
// instance also serves as the token a receiver reads a message into (recv gives it the message's
// id, after which the members match only when the message number does).
#pragma once

#include "Velk/DynToken/DynToken.h"

// Message numbers (token ids).
enum : CUINT4 {
  TOKEN_SYNCUSER = 1,
  TOKEN_USER = 2,
  TOKEN_PROXY_STATUS = 3,
  TOKEN_DOMAIN_STATUS = 4,
};

// Message 1: request envelope and both answers.
class SyncUserTokenIDs : public Velk::DynToken::DynToken {
 public:
  SyncUserTokenIDs();
  ~SyncUserTokenIDs();

  Velk::DynToken::DynElementID clientType;        // 1 CUINT4: the sender's client type
  Velk::DynToken::DynElementID clientVersion;     // 2 WSTRING
  Velk::DynToken::DynElementID buildDate;         // 3 WSTRING
  Velk::DynToken::DynElementID timeBudget;        // 4 CUINT4: milliseconds for the whole exchange
  Velk::DynToken::DynElementID syncSpare5;        // 5 CUINT4: unused
  Velk::DynToken::DynElementID userData;          // 6 DYNTOKEN: a message 2
  Velk::DynToken::DynElementID proxyStatus;       // 7 DYNTOKEN: a message 3
  Velk::DynToken::DynElementID domainStatus;      // 8 DYNTOKEN: a message 4
  Velk::DynToken::DynElementID domainStatusList;  // 9 DYNTOKEN_VECTOR: messages 4
};

// Message 2: the user data.
class UserTokenIDs : public Velk::DynToken::DynToken {
 public:
  UserTokenIDs();
  ~UserTokenIDs();

  Velk::DynToken::DynElementID requestFlags;       // 1 CUINT4: kind in the low byte, REQUEST_* bits
  Velk::DynToken::DynElementID clientName;         // 2 WSTRING
  Velk::DynToken::DynElementID userName;           // 3 WSTRING
  Velk::DynToken::DynElementID password;           // 4 WSTRING
  Velk::DynToken::DynElementID webNewPassword;     // 5 WSTRING
  Velk::DynToken::DynElementID groups;             // 6 WSTRING_VECTOR
  Velk::DynToken::DynElementID homeDirPath;        // 7 WSTRING
  Velk::DynToken::DynElementID profilePath;        // 8 WSTRING
  Velk::DynToken::DynElementID orgUnit;            // 9 WSTRING
  Velk::DynToken::DynElementID surname;            // 10 WSTRING
  Velk::DynToken::DynElementID firstName;          // 11 WSTRING
  Velk::DynToken::DynElementID authDomain;         // 12 WSTRING
  Velk::DynToken::DynElementID homeDirDrive;       // 13 WSTRING
  Velk::DynToken::DynElementID newPassword;        // 14 WSTRING
  Velk::DynToken::DynElementID syncAttributes;     // 15 WSTRING_VECTOR: "name=value" texts
  Velk::DynToken::DynElementID clientCertificate;  // 16 BYTEBUFFER
  Velk::DynToken::DynElementID userSpare17;        // 17 WSTRING: unused
  Velk::DynToken::DynElementID userSpare18;        // 18 WSTRING: unused
  Velk::DynToken::DynElementID agentHomeDirPath;   // 19 WSTRING
  Velk::DynToken::DynElementID ClientLogonServer;  // 20 WSTRING
  Velk::DynToken::DynElementID directoryList;      // 21 WSTRING_VECTOR
  Velk::DynToken::DynElementID directoryText;      // 22 WSTRING
};

// Message 4: the status of one domain.
class DomainStatusTokenIDs : public Velk::DynToken::DynToken {
 public:
  DomainStatusTokenIDs();
  ~DomainStatusTokenIDs();

  Velk::DynToken::DynElementID domain;     // 1 WSTRING
  Velk::DynToken::DynElementID agentName;  // 2 WSTRING
  Velk::DynToken::DynElementID AStatus;    // 3 CUINT4: RESULT_* flags
};

// Message 3: the proxy's status in its answer to a client.
class ProxyStatusTokenIDs : public Velk::DynToken::DynToken {
 public:
  ProxyStatusTokenIDs();
  ~ProxyStatusTokenIDs();

  Velk::DynToken::DynElementID proxyHost;   // 1 WSTRING: the proxy's host name
  Velk::DynToken::DynElementID PStatus;     // 2 CUINT4: PSTATUS_OK or an E_* value
  Velk::DynToken::DynElementID AuthStatus;  // 3 CUINT4: AUTH_STATUS_UNSET, 0, or the LDAP helper's exit code
};

// Bits of a user data message's requestFlags above the request kind (the low byte).
enum : CUINT4 {
  REQUEST_KIND_MASK = 0xFF,
  REQUEST_KIND_FULL = 1,            // full user data; 2 and 3 carry the user name only
  REQUEST_RETURNLOGONDATA = 0x100,  // the client wants the user data back in the proxy's answer
  REQUEST_REPLICATOR = 0x200,       // set by the proxy on the requests it builds for the replicator
};

// Agent result flags (AStatus).
enum : CUINT4 {
  RESULT_ENABLED = 0x1,
  RESULT_PASSWORD_CHANGED = 0x2,
  RESULT_DELETED = 0x4,
  RESULT_CREATED = 0x8,
  RESULT_GROUPS_ADDED = 0x10,
  RESULT_GROUPS_REMOVED = 0x20,
  RESULT_OK = 0x10000,
  RESULT_ERROR = 0x20000,
  RESULT_NO_AGENT = 0x40000,   // proxy only: no agent of the domain could be used
  RESULT_NO_REPLY = 0x100000,  // agent: refused, no answer is sent; proxy: the agent timed out
};

// Proxy status (PStatus of message 3); 0 is success.
enum : CUINT4 {
  PSTATUS_OK = 0,
  E_TIMEOUT = 0x11,         // budget used up or unknown client type: no answer at all
  E_SYNC_USER = 0x12,       // blank password, or domain threads still running at the deadline
  E_AUTHENTICATION = 0x13,  // the domain check or the LDAP verification refused the request
};

// Authentication status (AuthStatus of message 3) unless the proxy sets another value.
constexpr CUINT4 AUTH_STATUS_UNSET = 0xFFFFFFFF;
