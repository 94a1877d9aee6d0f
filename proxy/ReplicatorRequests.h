// The LDAP Directory Replicator's own requests, as a client worker serves them:
//   300: answered with 301, the directory attributes the replicator is to fetch for each user and
//        the configured group types; the connection then ends;
//   302: the attribute values of one directory user, turned into an ordinary SYNCUSER request
//        (message 1) of client type 5 whose user data the attribute mapping makes; the worker then
//        serves it like any SYNCUSER request, without an authentication-domain check.
#pragma once

#include <vector>

#include "Velk/Types.h"
#include "Velk/cwstring.h"

class AttributeMapping;
class LdapConfig;
class ProxyTrace;
namespace Velk {
namespace DynToken {
class DynToken;
}
namespace Net {
class Socket;
}
namespace Time {
class TTLTimer;
}
}  // namespace Velk

class ReplicatorRequests {
 public:
  // The client name of the requests made from a 302, and the client word of the 300 trace line.
  static constexpr const char* CLIENT_NAME = "VelkLDR_2006";
  static constexpr const char* CLIENT_WORD = "VelkLDR";
  static constexpr const char* AUTH_DOMAIN = "LDAP LOGON";

  // None of the three is owned; all must outlive the object. config is the worker's own copy.
  ReplicatorRequests(const LdapConfig& config, AttributeMapping& mapping, ProxyTrace& trace);

  // The attributeNames of a 301 answer, in their order, duplicates kept: six fixed names, the
  // SyncAttributes names (when EnableSyncAttributes is set), the AttributeBasedGroups names, the
  // AttributeBasedEnvironment names without "%", the AttributeBasedOU names, then "cn", "uid",
  // "givenName", "sn".
  std::vector<Velk::cwstring> attributeNames() const;
  // The 301 answer to a received 300 request: reads and logs ldrVersion (mandatory: a missing one
  // throws Velk::Exception), then attributeNames and groupTypes.
  Velk::DynToken::DynToken buildAttributesResponse(const Velk::DynToken::DynToken& request);
  // Serves a 300 request: sends the 301 answer on socket with the time the overall timer has left,
  // at most rcvTimeout seconds (answerTimeoutMs); an exception is logged and nothing further is
  // sent. In every case the socket is closed and deleted (it belongs to this call from here on) and
  // the time is logged: spentMs (charged before the overall timer was armed) plus the timer's
  // elapsed milliseconds.
  void attributesRequest(Velk::Net::Socket* socket, Velk::DynToken::DynToken& request,
                         Velk::Time::TTLTimer& overall, CUINT4 spentMs, int32_t rcvTimeout);

  // Turns a received 302 request in place into a SYNCUSER request of client type 5 with the mapped
  // user data, requestFlags 0x201, an empty password and authDomain "LDAP LOGON". Its timeBudget is
  // what the overall timer has left plus spentMs, the milliseconds the worker charged before it
  // armed the overall timer: the worker charges them once more when it re-arms the timer from the
  // converted request, so the time already spent counts once. Returns false, with a trace line and
  // the request unchanged, when the mapping gave no user name (LDAPUserDNPrefix unset, or no value
  // for its attribute): the worker ends the request without an answer. A missing attributeValues
  // element throws (Velk::Exception).
  CBOOL ldapSyncRequest(Velk::DynToken::DynToken& request, const Velk::Time::TTLTimer& overall,
                        CUINT4 spentMs);

 private:
  const LdapConfig& config_;
  AttributeMapping& mapping_;
  ProxyTrace& trace_;
};
