/*
 * Builds the SYNCUSER and replicator request tokens from plain structs, reads answer tokens back
 * into them, and runs one request and answer over TLS per call. buildSyncUserRequest nests a
 * TOKEN_USER token with the user data inside the TOKEN_SYNCUSER token, and readUserData reads that
 * same layout back. exchange calls exchangeToken, which opens its own socket, verifies the peer,
 * sends, receives and closes. exchange then hands the received token to readSyncUserAnswer. Each
 * Velk::Exception becomes a Failure value plus a text in *why, and calls share nothing but the
 * settings they read.
 */
#include "globals/net/SyncUserClient.h"

#include <cstdio>
#include <memory>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Net/SSLSocketOpenSSL.h"

using Velk::cwstring;
using Velk::DynToken::DynElementID;
using Velk::DynToken::DynToken;

namespace {

cwstring wide(const std::string& text) { return cwstring(text.c_str(), (CUINT4)text.size()); }

// Copies exactly length() bytes from c_str(), so the text's recorded length, not a terminating
// zero, decides what is kept.
std::string narrow(cwstring text) { return std::string(text.c_str(), text.length()); }

// Both list conversions keep the order of the elements, which the groups and attribute values
// depend on.
std::vector<cwstring> wideList(const std::vector<std::string>& texts) {
  std::vector<cwstring> list;
  for (const std::string& t : texts) list.push_back(wide(t));
  return list;
}

std::vector<std::string> narrowList(const std::vector<cwstring>& texts) {
  std::vector<std::string> list;
  for (const cwstring& t : texts) list.push_back(narrow(t));
  return list;
}

// The optional texts of the user data, each with the field that holds it. A client sends them only
// when they are set.
std::vector<std::pair<DynElementID, std::string SyncUserRequest::*>> optionalTexts(const UserTokenIDs& u) {
  return {
      {u.firstName, &SyncUserRequest::firstName},
      {u.surname, &SyncUserRequest::surname},
      {u.homeDirPath, &SyncUserRequest::homeDirPath},
      {u.profilePath, &SyncUserRequest::profilePath},
      {u.orgUnit, &SyncUserRequest::orgUnit},
      {u.homeDirDrive, &SyncUserRequest::homeDirDrive},
      {u.agentHomeDirPath, &SyncUserRequest::agentHomeDirPath},
  };
}

// The five texts and the flags are read without a presence check, so a token lacking one throws
// from its getter; readSyncUserAnswer passes that on, and exchange turns it into BadAnswer. Groups
// and the optional texts are read only when hasType finds them, so absent ones stay empty.
SyncUserRequest readUserData(const DynToken& token) {
  UserTokenIDs u;
  SyncUserRequest r;
  r.requestFlags = token.getUINT4(u.requestFlags, 1);
  r.clientName = narrow(token.getWString(u.clientName, 0));
  r.userName = narrow(token.getWString(u.userName, 0));
  r.password = narrow(token.getWString(u.password, 0));
  r.authDomain = narrow(token.getWString(u.authDomain, 0));
  if (token.hasType(u.groups)) r.groups = narrowList(token.getWStringVector(u.groups, 0));
  // The member pointer in each pair selects which field of r receives the text, so this one loop
  // serves all seven optional fields.
  for (const auto& [id, field] : optionalTexts(u)) {
    if (token.hasType(id)) r.*field = narrow(token.getWString(id, 0));
  }
  return r;
}

// All three elements are read without a presence check, so a domain status missing any of them
// throws.
SyncDomainStatus readDomainStatus(const DynToken& token) {
  DomainStatusTokenIDs ids;
  SyncDomainStatus status;
  status.domain = narrow(token.getWString(ids.domain, 0));
  status.agentName = narrow(token.getWString(ids.agentName, 0));
  status.aStatus = token.getUINT4(ids.AStatus, 1);
  return status;
}

// Always ten characters plus the terminating zero, which fit the 16-byte buffer; 31 gives
// "0x0000001F".
std::string hex(CUINT4 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

// Groups are always set, even as an empty list, while an optional text is set only when it is
// non-empty. This matches readUserData, which reads groups and optional texts only when present.
DynToken buildSyncUserRequest(const SyncUserRequest& r) {
  UserTokenIDs u;
  DynToken user(TOKEN_USER);
  user.setUINT4(u.requestFlags, r.requestFlags);
  user.setWString(u.clientName, wide(r.clientName));
  user.setWString(u.userName, wide(r.userName));
  user.setWString(u.password, wide(r.password));
  user.setWString(u.authDomain, wide(r.authDomain));
  user.setWStringVector(u.groups, wideList(r.groups));
  for (const auto& [id, field] : optionalTexts(u)) {
    if (!(r.*field).empty()) user.setWString(id, wide(r.*field));
  }

  // The outer token carries the client identification and the time budget, and the user token
  // built above goes inside it as one element.
  SyncUserTokenIDs s;
  DynToken request(TOKEN_SYNCUSER);
  request.setUINT4(s.clientType, r.clientType);
  request.setWString(s.clientVersion, wide(r.clientVersion));
  request.setWString(s.buildDate, wide(r.buildDate));
  request.setUINT4(s.timeBudget, r.timeBudgetMs);
  request.setDynToken(s.userData, user);
  return request;
}

// The domain status list and the user data are looked at only when a proxy status is present. An
// answer with user data but no proxy status therefore leaves hasUserData false.
SyncUserAnswer readSyncUserAnswer(const DynToken& token) {
  SyncUserTokenIDs s;
  SyncUserAnswer answer;
  answer.tokenId = token.getTokenID();
  if (token.hasType(s.domainStatus)) {
    answer.hasDomainStatus = true;
    answer.domainStatus = readDomainStatus(token.getDynToken(s.domainStatus));
  }
  if (token.hasType(s.proxyStatus)) {
    DynToken p = token.getDynToken(s.proxyStatus);
    answer.hasProxyStatus = true;
    ProxyStatusTokenIDs ids;
    answer.proxyHost = narrow(p.getWString(ids.proxyHost, 0));
    answer.pStatus = p.getUINT4(ids.PStatus, 1);
    answer.authStatus = p.getUINT4(ids.AuthStatus, 0);
    if (token.hasType(s.domainStatusList)) {
      for (const DynToken& d : token.getDynTokenVector(s.domainStatusList))
        answer.domainStatusList.push_back(readDomainStatus(d));
    }
    if (token.hasType(s.userData)) {
      answer.hasUserData = true;
      answer.userData = readUserData(token.getDynToken(s.userData));
    }
  }
  // The error code passed here is 0, so describeException shows only the message; exchange reports
  // this case as BadAnswer.
  if (!answer.hasDomainStatus && !answer.hasProxyStatus)
    VELK_THROW(0, "answer (message %u) carries neither a domain status nor a proxy status", answer.tokenId);
  return answer;
}

DynToken buildAttributesRequest(CUINT4 ldrVersion, CUINT4 timeBudgetMs) {
  LdrAttributesRequestIDs ids;
  DynToken request(TOKEN_LDR_ATTRIBUTES_REQUEST);
  request.setUINT4(ids.ldrVersion, ldrVersion);
  request.setUINT4(ids.timeBudget, timeBudgetMs);
  return request;
}

DynToken buildLdapSyncRequest(CUINT4 timeBudgetMs, const std::vector<std::string>& attributeValues) {
  LdrSyncRequestIDs ids;
  DynToken request(TOKEN_LDR_SYNC_REQUEST);
  request.setUINT4(ids.timeBudget, timeBudgetMs);
  request.setWStringVector(ids.attributeValues, wideList(attributeValues));
  return request;
}

// The message id is checked before any element is read, so an answer of another kind fails with
// both ids in the text instead of a getter error.
LdrAttributesAnswer readAttributesAnswer(const DynToken& token) {
  if (token.getTokenID() != TOKEN_LDR_ATTRIBUTES_RESPONSE)
    VELK_THROW(0, "answer is message %u, not the attributes answer %u", token.getTokenID(),
               (CUINT4)TOKEN_LDR_ATTRIBUTES_RESPONSE);
  LdrAttributesResponseIDs ids;
  LdrAttributesAnswer answer;
  answer.attributeNames = narrowList(token.getWStringVector(ids.attributeNames, 1));
  answer.groupTypes = token.getUINT4(ids.groupTypes, 1);
  return answer;
}

// Names appear in the order of the table, not in bit order. Each named bit is cleared from rest,
// so what remains is printed once in hexadecimal after the names. An aStatus of 0 gives an empty
// string.
std::string resultFlagNames(CUINT4 aStatus) {
  static const std::pair<CUINT4, const char*> names[] = {
      {RESULT_ENABLED, "RESULT_ENABLED"},
      {RESULT_PASSWORD_CHANGED, "RESULT_PASSWORD_CHANGED"},
      {RESULT_DELETED, "RESULT_DELETED"},
      {RESULT_CREATED, "RESULT_CREATED"},
      {RESULT_GROUPS_ADDED, "RESULT_GROUPS_ADDED"},
      {RESULT_GROUPS_REMOVED, "RESULT_GROUPS_REMOVED"},
      {RESULT_OK, "RESULT_OK"},
      {RESULT_ERROR, "RESULT_ERROR"},
      {RESULT_NO_AGENT, "RESULT_NO_AGENT"},
      {RESULT_NO_REPLY, "RESULT_NO_REPLY"},
  };
  std::string out;
  CUINT4 rest = aStatus;
  for (const auto& [bit, name] : names) {
    if (!(aStatus & bit)) continue;
    if (!out.empty()) out += ' ';
    out += name;
    rest &= ~bit;
  }
  if (rest != 0) {
    if (!out.empty()) out += ' ';
    out += hex(rest);
  }
  return out;
}

// Any value outside the four named ones, including unnamed error codes, falls through to its
// hexadecimal form.
std::string proxyStatusName(CUINT4 pStatus) {
  switch (pStatus) {
    case PSTATUS_OK:
      return "success";
    case E_TIMEOUT:
      return "E_TIMEOUT";
    case E_SYNC_USER:
      return "E_SYNC_USER";
    case E_AUTHENTICATION:
      return "E_AUTHENTICATION";
  }
  return hex(pStatus);
}

// A Velk::Exception with code 0x1F and system error 2 gets " [code 0x1F, system error 2]"
// appended. When both are 0, only the message, or "(no message)", is returned.
std::string describeException(const Velk::Exception& e) {
  cwstring message(e.message());
  std::string out = narrow(message);
  if (out.empty()) out = "(no message)";
  if (e.code() != 0 || e.systemError() != 0) {
    char codes[64];
    std::snprintf(codes, sizeof codes, " [code 0x%X, system error %u]", e.code(), e.systemError());
    out += codes;
  }
  return out;
}

SyncUserClient::SyncUserClient(Settings settings) : settings_(std::move(settings)) {}

// answer and why must point to valid objects; *answer is written only on success, and *why only on
// failure.
SyncUserClient::Failure SyncUserClient::exchange(const DynToken& request, CUINT4 waitMs,
                                                 SyncUserAnswer* answer, std::string* why) const {
  // Starts as an empty token of id 0; recv fills it in exchangeToken.
  DynToken received(0);
  Failure failure = exchangeToken(request, waitMs, &received, why);
  if (failure != Failure::None) return failure;
  try {
    *answer = readSyncUserAnswer(received);
  } catch (const Velk::Exception& e) {
    *why = "unreadable answer from " + settings_.host + ":" + std::to_string(settings_.port) + ": " +
           describeException(e);
    return Failure::BadAnswer;
  }
  return Failure::None;
}

// Each call creates, uses and closes its own socket and only reads settings_, which is what lets
// one client serve several threads at once.
SyncUserClient::Failure SyncUserClient::exchangeToken(const DynToken& request, CUINT4 waitMs,
                                                      DynToken* received, std::string* why) const {
  using Velk::Net::SSLSocket;
  auto socket = std::make_unique<Velk::Net::SSLSocketOpenSSL>(SSLSocket::MODE_DEFAULT);
  std::string where = settings_.host + ":" + std::to_string(settings_.port);
  try {
    cwstring cert = wide(settings_.certFile);
    cwstring key = wide(settings_.keyFile);
    cwstring ca = wide(settings_.caFile);
    // An empty CA directory: only the single CA file is used for verifying the peer.
    cwstring noCaPath;
    socket->setVerifyContext(cert, key, ca, noCaPath);
    // The peer certificate must carry server authentication plus the agent or proxy purpose,
    // chosen by settings_.peer.
    std::vector<cwstring> purposes{socket->oidServerAuth,
                                   settings_.peer == Peer::Agent ? socket->oidAgent : socket->oidProxy};
    socket->setRequiredOIDs(purposes);
    cwstring host = wide(settings_.host);
    socket->connect(host, settings_.port, settings_.connectTimeoutMs);
    // Runs after connect, so a refused certificate is reported like a refused connection, as
    // Failure::Connect.
    socket->verifyPeerCertificate(SSLSocket::VERIFY_REQUIRED_OIDS |
                                  (settings_.checkName ? SSLSocket::VERIFY_SUBJECT_NAME : 0));
  } catch (const Velk::Exception& e) {
    *why = "connecting to " + where + ": " + describeException(e);
    // Every return path closes the socket first; the unique_ptr then frees it.
    socket->close();
    return Failure::Connect;
  }

  try {
    // A peer that refuses the request may close before it has read all of it; the send then fails
    // and, as when it succeeds, the only question left is whether an answer comes.
    try {
      request.send(socket.get(), waitMs);
    } catch (const Velk::Exception& e) {
      *why = "sending to " + where + ": " + describeException(e);
      socket->close();
      return Failure::NoAnswer;
    }
    // Reached only when the send succeeded; a failure here falls to the outer catch, which sorts
    // it by its error code.
    received->recv(socket.get(), waitMs);
  } catch (const Velk::Exception& e) {
    // Token and range codes mean bytes came that are no token; anything else means none came.
    bool garbled = (e.code() >= Velk::ERR_TOKEN_HEADER && e.code() <= Velk::ERR_TOKEN_ADDRESS) ||
                   e.code() == Velk::ERR_RANGE;
    *why = (garbled ? "unreadable answer from " : "no answer from ") + where + ": " + describeException(e);
    socket->close();
    return garbled ? Failure::BadAnswer : Failure::NoAnswer;
  }
  socket->close();
  return Failure::None;
}
