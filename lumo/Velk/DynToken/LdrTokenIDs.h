// Element tables of the LDAP Directory Replicator's messages: 300 (attributes request), 301 (its
// answer) and 302 (sync request). Each table is a token of id 0 whose members are the addresses of
// its message's elements, like the tables of messages 1 to 4; an instance also serves as the token
// a receiver reads the message into.
#pragma once

#include "Velk/DynToken/DynToken.h"

enum : CUINT4 {
  TOKEN_LDR_ATTRIBUTES_REQUEST = 300,
  TOKEN_LDR_ATTRIBUTES_RESPONSE = 301,
  TOKEN_LDR_SYNC_REQUEST = 302,
};

// Message 300.
class LdrAttributesRequestIDs : public Velk::DynToken::DynToken {
 public:
  LdrAttributesRequestIDs();

  Velk::DynToken::DynElementID ldrVersion;  // 1 CUINT4: the replicator's version, only logged
  Velk::DynToken::DynElementID timeBudget;  // 2 CUINT4: milliseconds for the exchange
};

// Message 301.
class LdrAttributesResponseIDs : public Velk::DynToken::DynToken {
 public:
  LdrAttributesResponseIDs();

  Velk::DynToken::DynElementID attributeNames;  // 1 WSTRING_VECTOR: the attributes to fetch
  Velk::DynToken::DynElementID groupTypes;      // 2 CUINT4: the LDAPGroupTypes setting
};

// Message 302.
class LdrSyncRequestIDs : public Velk::DynToken::DynToken {
 public:
  LdrSyncRequestIDs();

  Velk::DynToken::DynElementID timeBudget;       // 1 CUINT4: milliseconds for the exchange
  Velk::DynToken::DynElementID attributeValues;  // 2 WSTRING_VECTOR: "name=value" of one user
};
