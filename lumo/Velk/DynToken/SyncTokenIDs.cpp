/*
 * Builds the element tables of messages 1 to 4: each constructor starts a token of id 0 and sets
 * every member to the message number, type code and element id used on the wire. The table's own
 * token id stays 0 while its members carry the message number, so getters through these members
 * throw 0x20005 on an instance until recv or deserialize gives it that number. The destructors do
 * nothing beyond DynToken's.
 */
#include "Velk/DynToken/SyncTokenIDs.h"

using Velk::DynToken::DynElementID;
using namespace Velk::DynToken;

SyncUserTokenIDs::SyncUserTokenIDs()
    : DynToken(0),
      clientType(TOKEN_SYNCUSER, TYPE_CUINT4, 1),
      clientVersion(TOKEN_SYNCUSER, TYPE_WSTRING, 2),
      buildDate(TOKEN_SYNCUSER, TYPE_WSTRING, 3),
      timeBudget(TOKEN_SYNCUSER, TYPE_CUINT4, 4),
      syncSpare5(TOKEN_SYNCUSER, TYPE_CUINT4, 5),
      userData(TOKEN_SYNCUSER, TYPE_DYNTOKEN, 6),
      proxyStatus(TOKEN_SYNCUSER, TYPE_DYNTOKEN, 7),
      domainStatus(TOKEN_SYNCUSER, TYPE_DYNTOKEN, 8),
      domainStatusList(TOKEN_SYNCUSER, TYPE_DYNTOKEN_VECTOR, 9) {}

SyncUserTokenIDs::~SyncUserTokenIDs() {}

// DynTokenHelper's conversions read message 2 through a fresh UserTokenIDs, so renumbering an
// element here changes the element that every reader and writer of message 2 uses.
UserTokenIDs::UserTokenIDs()
    : DynToken(0),
      requestFlags(TOKEN_USER, TYPE_CUINT4, 1),
      clientName(TOKEN_USER, TYPE_WSTRING, 2),
      userName(TOKEN_USER, TYPE_WSTRING, 3),
      password(TOKEN_USER, TYPE_WSTRING, 4),
      webNewPassword(TOKEN_USER, TYPE_WSTRING, 5),
      groups(TOKEN_USER, TYPE_WSTRING_VECTOR, 6),
      homeDirPath(TOKEN_USER, TYPE_WSTRING, 7),
      profilePath(TOKEN_USER, TYPE_WSTRING, 8),
      orgUnit(TOKEN_USER, TYPE_WSTRING, 9),
      surname(TOKEN_USER, TYPE_WSTRING, 10),
      firstName(TOKEN_USER, TYPE_WSTRING, 11),
      authDomain(TOKEN_USER, TYPE_WSTRING, 12),
      homeDirDrive(TOKEN_USER, TYPE_WSTRING, 13),
      newPassword(TOKEN_USER, TYPE_WSTRING, 14),
      syncAttributes(TOKEN_USER, TYPE_WSTRING_VECTOR, 15),
      clientCertificate(TOKEN_USER, TYPE_BYTEBUFFER, 16),
      userSpare17(TOKEN_USER, TYPE_WSTRING, 17),
      userSpare18(TOKEN_USER, TYPE_WSTRING, 18),
      agentHomeDirPath(TOKEN_USER, TYPE_WSTRING, 19),
      ClientLogonServer(TOKEN_USER, TYPE_WSTRING, 20),
      directoryList(TOKEN_USER, TYPE_WSTRING_VECTOR, 21),
      directoryText(TOKEN_USER, TYPE_WSTRING, 22) {}

UserTokenIDs::~UserTokenIDs() {}

ProxyStatusTokenIDs::ProxyStatusTokenIDs()
    : DynToken(0),
      proxyHost(TOKEN_PROXY_STATUS, TYPE_WSTRING, 1),
      PStatus(TOKEN_PROXY_STATUS, TYPE_CUINT4, 2),
      AuthStatus(TOKEN_PROXY_STATUS, TYPE_CUINT4, 3) {}

ProxyStatusTokenIDs::~ProxyStatusTokenIDs() {}

DomainStatusTokenIDs::DomainStatusTokenIDs()
    : DynToken(0),
      domain(TOKEN_DOMAIN_STATUS, TYPE_WSTRING, 1),
      agentName(TOKEN_DOMAIN_STATUS, TYPE_WSTRING, 2),
      AStatus(TOKEN_DOMAIN_STATUS, TYPE_CUINT4, 3) {}

DomainStatusTokenIDs::~DomainStatusTokenIDs() {}
