/*
 * Serves the replicator's two kinds of request for a client worker. buildAttributesResponse and
 * attributesRequest answer a 300 with the list that attributeNames builds from the worker's LDAP
 * configuration. ldapSyncRequest rewrites a 302 in place into a SYNCUSER request whose user data
 * the attribute mapping fills. Every trace line goes through the worker's ProxyTrace, so all of
 * them carry its category and client name.
 */
#include "proxy/ReplicatorRequests.h"

#include <algorithm>

#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "Velk/Net/Socket.h"
#include "Velk/Time/TTLTimer.h"
#include "globals/CoreConfig.h"
#include "globals/Version.h"
#include "proxy/AttributeMapping.h"
#include "proxy/LdapConfig.h"
#include "Velk/DynToken/LdrTokenIDs.h"
#include "proxy/ProxyTrace.h"

using Velk::cwstring;
using Velk::DynToken::DynToken;

namespace {

constexpr const char* NL = "\n";
// The proxy's own build date and time, as the compiler writes them ("Apr  3 2009 07:05:09").
constexpr const char* kBuildDate = __DATE__ " " __TIME__;

// The names of the used slots of a rule list, up to the first free slot.
template <typename Keep>
void appendRuleNames(const LdapConfig& config, LdapConfig::RuleList list, std::vector<cwstring>& out,
                     Keep keep) {
  // The first free slot ends the list, and no later slot is looked at, even a used one.
  for (int slot = 0; slot < LdapConfig::ruleSlots(list); ++slot) {
    if (config.ruleSlotFree(list, slot)) break;
    cwstring name = fromUnits(config.ruleName(list, slot));
    if (keep(name)) out.push_back(name);
  }
}

}  // namespace

ReplicatorRequests::ReplicatorRequests(const LdapConfig& config, AttributeMapping& mapping, ProxyTrace& trace)
    : config_(config), mapping_(mapping), trace_(trace) {}

std::vector<cwstring> ReplicatorRequests::attributeNames() const {
  using List = LdapConfig::RuleList;
  std::vector<cwstring> names;
  for (const char* fixed : LEADING_ATTRIBUTES) names.emplace_back(fixed);
  if (config_.EnableSyncAttributes() != 0) {
    // The configured count is clamped to 0..SYNC_ATTRIBUTES, so a negative or oversized value
    // never indexes past the attribute slots. For example, a count of -3 adds no names.
    const int32_t count = std::clamp<int32_t>(config_.syncAttributeCount(), 0, LdapConfig::SYNC_ATTRIBUTES);
    for (int i = 0; i < count; ++i) names.push_back(fromUnits(config_.SyncAttributes(i)));
  }
  auto all = [](const cwstring&) { return true; };
  appendRuleNames(config_, List::AttributeBasedGroups, names, all);
  appendRuleNames(config_, List::AttributeBasedEnvironment, names,
                  [](const cwstring& name) { return name.find(static_cast<UINT2>('%')) < 0; });
  appendRuleNames(config_, List::AttributeBasedOU, names, all);
  for (const char* fixed : TRAILING_ATTRIBUTES) names.emplace_back(fixed);
  return names;
}

DynToken ReplicatorRequests::buildAttributesResponse(const DynToken& request) {
  const LdrAttributesRequestIDs ids;
  trace_.write(4, "LDAP Directory Replicator Attributes Request%s", NL);
  trace_.write(4, "ldrVersion: %X%s", request.getUINT4(ids.ldrVersion, 1), NL);
  const LdrAttributesResponseIDs answerIds;
  DynToken answer(TOKEN_LDR_ATTRIBUTES_RESPONSE);
  answer.setWStringVector(answerIds.attributeNames, attributeNames());
  answer.setUINT4(answerIds.groupTypes, static_cast<CUINT4>(config_.LDAPGroupTypes()));
  return answer;
}

void ReplicatorRequests::attributesRequest(Velk::Net::Socket* socket, DynToken& request,
                                           Velk::Time::TTLTimer& overall, CUINT4 spentMs,
                                           int32_t rcvTimeout) {
  try {
    DynToken answer = buildAttributesResponse(request);
    answer.send(socket, answerTimeoutMs(overall.remaining(), rcvTimeout));
  } catch (const Velk::Exception& e) {
    cwstring message(e.message());
    if (message.isEmpty()) {
      trace_.write(1, "Exception: code 0x%X%s", e.code(), NL);
    } else {
      trace_.write(1, "Exception: %s%s", message.c_str(), NL);
    }
  } catch (const std::exception& e) {
    trace_.write(1, "Exception: %s%s", e.what(), NL);
  }
  try {
    socket->close();
  } catch (const Velk::Exception& e) {
    VELK_LOG_EXCEPTION(&trace_.dispatcher(), e);
  }
  delete socket;
  trace_.write(4, "Attributes request time: %d ms for client: %s%s",
               static_cast<int>(spentMs + overall.elapsed()), CLIENT_WORD, NL);
}

CBOOL ReplicatorRequests::ldapSyncRequest(DynToken& request, const Velk::Time::TTLTimer& overall,
                                          CUINT4 spentMs) {
  const LdrSyncRequestIDs ids;
  trace_.write(4, "LDAP Directory Replicator Sync Request%s", NL);
  // A missing attributeValues element throws here, before anything in request has changed.
  std::vector<cwstring> list = request.getWStringVector(ids.attributeValues, 1);

  const SyncUserTokenIDs syncIds;
  const UserTokenIDs userIds;
  DynToken sync(TOKEN_SYNCUSER);
  DynToken user(TOKEN_USER);
  sync.setWString(syncIds.buildDate, cwstring(kBuildDate));
  // The worker charges spentMs again when it re-arms its timer from this budget: add it back, so
  // that the time spent before the conversion counts once.
  sync.setUINT4(syncIds.timeBudget, overall.remaining() + spentMs);
  user.setUINT4(userIds.requestFlags, REQUEST_KIND_FULL | REQUEST_REPLICATOR);
  sync.setUINT4(syncIds.clientType, Velk::DynToken::CLIENT_REPLICATOR);
  sync.setWString(syncIds.clientVersion, cwstring(VELK_VERSION_TEXT));
  user.setWString(userIds.clientName, cwstring(CLIENT_NAME));
  mapping_.mapUserAttributes(user, list);
  user.setWString(userIds.password, cwstring());
  user.setWString(userIds.authDomain, cwstring(AUTH_DOMAIN));

  // Without a mapped userName the request is refused. The prefix minus its last character names
  // the attribute in the trace line: a prefix "uid=" gives "uid". A prefix shorter than two
  // characters counts as unset.
  if (!user.exists(userIds.userName.id)) {
    cwstring prefix = fromUnits(config_.LDAPUserDNPrefix());
    if (prefix.length() < 2) {
      trace_.write(
          1, "LDAP Directory Replicator Sync Request refused: no user name, LDAPUserDNPrefix is not set%s",
          NL);
    } else {
      cwstring attribute = prefix.substr(0, prefix.length() - 1);
      trace_.write(
          1, "LDAP Directory Replicator Sync Request refused: no value for the user name attribute '%s'%s",
          attribute.c_str(), NL);
    }
    return 0;
  }
  sync.setDynToken(syncIds.userData, user);
  // The serialize and deserialize round trip overwrites the caller's token in place, so the caller
  // goes on with the SYNCUSER request.
  request.deserialize(sync.serialize());
  return 1;
}
