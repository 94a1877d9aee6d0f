// Weak stand-ins for the LDAP helper's classes while their definitions are still being written:
// the verification refuses, the replicator's requests end without an answer. The real definitions
// replace these at link time. To be removed once they have landed.
#include "Velk/Net/Socket.h"
#include "proxy/AttributeMapping.h"
#include "proxy/LdapVerify.h"
#include "proxy/ReplicatorRequests.h"

__attribute__((weak)) AttributeMapping::AttributeMapping(const LdapConfig& config, ProxyTrace& trace)
    : config_(config), trace_(trace) {}

__attribute__((weak))
LdapVerify::LdapVerify(const LdapConfig& config, AttributeMapping& mapping, ProxyTrace& trace)
    : config_(config), mapping_(mapping), trace_(trace) {}

__attribute__((weak)) CBOOL LdapVerify::LDAPVerify(const user_Token&, Velk::DynToken::DynToken&,
                                                   int32_t& authStatus, Velk::Time::TTLTimer&, CBOOL) {
  authStatus = -1;
  return 0;
}

__attribute__((weak))
ReplicatorRequests::ReplicatorRequests(const LdapConfig& config, AttributeMapping& mapping, ProxyTrace& trace)
    : config_(config), mapping_(mapping), trace_(trace) {}

__attribute__((weak)) void ReplicatorRequests::attributesRequest(Velk::Net::Socket* socket,
                                                                 Velk::DynToken::DynToken&,
                                                                 Velk::Time::TTLTimer&, CUINT4) {
  socket->close();
  delete socket;
}

__attribute__((weak)) CBOOL ReplicatorRequests::ldapSyncRequest(Velk::DynToken::DynToken&,
                                                                const Velk::Time::TTLTimer&, CUINT4) {
  return 0;
}
