#include "globals/net/SyncUserClient.h"

#include <cstdio>
#include <memory>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Net/SSLSocketOpenSSL.h"

using Velk::cwstring;
using Velk::DynToken::DynElementID;
using Velk::DynToken::DynToken;

namespace {

// Message 3, the proxy status: host name, PStatus, AuthStatus.
const DynElementID kProxyHost(TOKEN_PROXY_STATUS, Velk::DynToken::TYPE_WSTRING, 1);
const DynElementID kPStatus(TOKEN_PROXY_STATUS, Velk::DynToken::TYPE_CUINT4, 2);
const DynElementID kAuthStatus(TOKEN_PROXY_STATUS, Velk::DynToken::TYPE_CUINT4, 3);

cwstring wide(const std::string& text) { return cwstring(text.c_str(), (CUINT4)text.size()); }

std::string narrow(cwstring text) { return std::string(text.c_str(), text.length()); }

SyncDomainStatus readDomainStatus(const DynToken& token) {
  DomainStatusTokenIDs ids;
  SyncDomainStatus status;
  status.domain = narrow(token.getWString(ids.domain, 0));
  status.agentName = narrow(token.getWString(ids.agentName, 0));
  status.aStatus = token.getUINT4(ids.AStatus, 1);
  return status;
}

std::string hex(CUINT4 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

DynToken buildSyncUserRequest(const SyncUserRequest& r) {
  UserTokenIDs u;
  DynToken user(TOKEN_USER);
  user.setUINT4(u.requestFlags, r.requestFlags);
  user.setWString(u.clientName, wide(r.clientName));
  user.setWString(u.userName, wide(r.userName));
  user.setWString(u.password, wide(r.password));
  user.setWString(u.authDomain, wide(r.authDomain));
  std::vector<cwstring> groups;
  for (const std::string& g : r.groups) groups.push_back(wide(g));
  user.setWStringVector(u.groups, groups);
  // The optional texts travel only when they are set, as a client sends them.
  const std::pair<DynElementID, const std::string*> optional[] = {
      {u.firstName, &r.firstName},
      {u.surname, &r.surname},
      {u.homeDirPath, &r.homeDirPath},
      {u.profilePath, &r.profilePath},
      {u.orgUnit, &r.orgUnit},
      {u.homeDirDrive, &r.homeDirDrive},
      {u.agentHomeDirPath, &r.agentHomeDirPath},
  };
  for (const auto& [id, text] : optional) {
    if (!text->empty()) user.setWString(id, wide(*text));
  }

  SyncUserTokenIDs s;
  DynToken request(TOKEN_SYNCUSER);
  request.setUINT4(s.clientType, r.clientType);
  request.setWString(s.clientVersion, wide(r.clientVersion));
  request.setWString(s.buildDate, wide(r.buildDate));
  request.setUINT4(s.timeBudget, r.timeBudgetMs);
  request.setDynToken(s.userData, user);
  return request;
}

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
    answer.proxyHost = narrow(p.getWString(kProxyHost, 0));
    answer.pStatus = p.getUINT4(kPStatus, 1);
    answer.authStatus = p.getUINT4(kAuthStatus, 0);
    if (token.hasType(s.domainStatusList)) {
      for (const DynToken& d : token.getDynTokenVector(s.domainStatusList))
        answer.domainStatusList.push_back(readDomainStatus(d));
    }
  }
  if (!answer.hasDomainStatus && !answer.hasProxyStatus)
    VELK_THROW(0, "answer (message %u) carries neither a domain status nor a proxy status", answer.tokenId);
  return answer;
}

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

SyncUserClient::Failure SyncUserClient::exchange(const DynToken& request, CUINT4 waitMs,
                                                 SyncUserAnswer* answer, std::string* why) const {
  using Velk::Net::SSLSocket;
  auto socket = std::make_unique<Velk::Net::SSLSocketOpenSSL>(SSLSocket::MODE_DEFAULT);
  std::string where = settings_.host + ":" + std::to_string(settings_.port);
  try {
    cwstring cert = wide(settings_.certFile);
    cwstring key = wide(settings_.keyFile);
    cwstring ca = wide(settings_.caFile);
    cwstring noCaPath;
    socket->setVerifyContext(cert, key, ca, noCaPath);
    std::vector<cwstring> purposes{socket->oidServerAuth,
                                   settings_.peer == Peer::Agent ? socket->oidAgent : socket->oidProxy};
    socket->setRequiredOIDs(purposes);
    cwstring host = wide(settings_.host);
    socket->connect(host, settings_.port, settings_.connectTimeoutMs);
    socket->verifyPeerCertificate(SSLSocket::VERIFY_REQUIRED_OIDS |
                                  (settings_.checkName ? SSLSocket::VERIFY_SUBJECT_NAME : 0));
  } catch (const Velk::Exception& e) {
    *why = "connecting to " + where + ": " + describeException(e);
    socket->close();
    return Failure::Connect;
  }

  DynToken received(0);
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
    received.recv(socket.get(), waitMs);
  } catch (const Velk::Exception& e) {
    // Token and range codes mean bytes came that are no token; anything else means none came.
    bool garbled = (e.code() >= Velk::ERR_TOKEN_HEADER && e.code() <= Velk::ERR_TOKEN_ADDRESS) ||
                   e.code() == Velk::ERR_RANGE;
    *why = (garbled ? "unreadable answer from " : "no answer from ") + where + ": " + describeException(e);
    socket->close();
    return garbled ? Failure::BadAnswer : Failure::NoAnswer;
  }
  socket->close();

  try {
    *answer = readSyncUserAnswer(received);
  } catch (const Velk::Exception& e) {
    *why = "unreadable answer from " + where + ": " + describeException(e);
    return Failure::BadAnswer;
  }
  return Failure::None;
}
