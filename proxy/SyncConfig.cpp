/*
 * Reads the proxy's configuration file line by line and writes each key into a data block by
 * section: table-driven for [SP_CORE] and [SP_LOG], through LdapConfig setters for [SP_LDAP], and
 * into the shared DomainTable for every [SP_DOMAIN]. readConfigFile resets the section state and
 * the domain count, feeds every line through readLine and applyKey, then copies the block into the
 * snapshot, orders each domain's agents and resolves their addresses. copyTo hands out copies
 * whose domains pointer is the one table owned here. lockSnapshot and unlockSnapshot guard the
 * snapshot with lockWord_, and readConfigFile refuses to run while that word is set.
 */
#include "proxy/SyncConfig.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "globals/ConfigReader.h"
#include "globals/DecimalText.h"
#include "globals/StringHelpers.h"
#include "globals/SysLogger.h"

namespace {

const char CONFIG_FILE[] = "velktvp.conf";
// The check in readLine refuses a key of 256 or more characters, so a 255-character key is the
// longest applied.
constexpr size_t KEY_SIZE = 256;  // keys of 255 characters at most: no longer key exists
// Bit of trustOptionsClient that makes the client workers require the client purpose.
constexpr int32_t TRUST_REQUIRED_OIDS = 0x2;

// Maps the bracketed names to Section values; findConfigSection returns the value, or a negative
// number for an unknown name.
const ConfigSection SECTIONS[] = {
    {"SP_CORE", Proxy::SyncConfig::SP_CORE},
    {"SP_LOG", Proxy::SyncConfig::SP_LOG},
    {"SP_LDAP", Proxy::SyncConfig::SP_LDAP},
    {"SP_DOMAIN", Proxy::SyncConfig::SP_DOMAIN},
};

// Each entry gives the section, the key, whether case is ignored, the field's offset in the
// section struct and its width: 4 bytes for numbers, the whole array for texts, so a longer text
// is cut to fit.
#define CORE_NUMBER(key, field)                                                                     \
  {                                                                                                 \
    Proxy::SyncConfig::SP_CORE, key, true, ConfigKeyKind::number, offsetof(ProxyCoreConfig, field), \
        sizeof(int32_t)                                                                             \
  }
#define CORE_TEXT(key, field)                                                                     \
  {                                                                                               \
    Proxy::SyncConfig::SP_CORE, key, true, ConfigKeyKind::text, offsetof(ProxyCoreConfig, field), \
        sizeof(ProxyCoreConfig::field)                                                            \
  }
#define LOG_NUMBER(key, icase, field)                                                             \
  {                                                                                               \
    Proxy::SyncConfig::SP_LOG, key, icase, ConfigKeyKind::number, offsetof(SyncLogConfig, field), \
        sizeof(int32_t)                                                                           \
  }

// UsrHoldTimeout, SaProcessTimeout and AuthDomain are missing here because applyKey handles them
// before it consults this table.
const ConfigKey CORE_KEYS[] = {
    CORE_TEXT("workingDirectory", core.workingDirectory),
    CORE_NUMBER("listenerPort", core.listenerPort),
    CORE_NUMBER("rcvTimeout", core.rcvTimeout),
    CORE_NUMBER("ConnectTimeout", core.ConnectTimeout),
    CORE_NUMBER("tlsOptions", core.tlsOptions),
    CORE_TEXT("tlsCaDir", core.tlsCaDir),
    CORE_TEXT("tlsCaFile", core.tlsCaFile),
    CORE_TEXT("tlsCertFile", core.tlsCertFile),
    CORE_TEXT("tlsKeyFile", core.tlsKeyFile),
    CORE_NUMBER("trustOptionsServer", core.trustOptionsServer),
    CORE_NUMBER("trustOptionsClient", core.trustOptionsClient),
    CORE_TEXT("tlsMinVersion", core.tlsMinVersion),
    CORE_NUMBER("AuthDomainType", AuthDomainType),
    CORE_NUMBER("AuthDomainCheck", AuthDomainCheck),
    CORE_NUMBER("AuthServerConnectionTimeout", AuthServerConnectionTimeout),
    CORE_NUMBER("AuthServerReceiveTimeout", AuthServerReceiveTimeout),
};

// logCertInfo passes false for the case flag, so it is the one log key that must be written with
// exactly this case.
const ConfigKey LOG_KEYS[] = {
    {Proxy::SyncConfig::SP_LOG, "logFileName", true, ConfigKeyKind::text,
     offsetof(SyncLogConfig, logFileName), sizeof(SyncLogConfig::logFileName)},
    LOG_NUMBER("logLevel", true, logLevel),
    LOG_NUMBER("logToFile", true, logToFile),
    LOG_NUMBER("maxLogFileSize", true, maxLogFileSize),
    LOG_NUMBER("logCertInfo", false, logCertInfo),
};

#undef CORE_NUMBER
#undef CORE_TEXT
#undef LOG_NUMBER

// A numeric [SP_LDAP] key and the offset in the LdapConfig image that setIntAt writes.
struct LdapNumber {
  const char* key;
  size_t offset;
};
const LdapNumber LDAP_NUMBERS[] = {
    {"PortLDAP", LdapConfig::PortLDAPOffset},
    {"PortLDAPS", LdapConfig::PortLDAPSOffset},
    {"LDAPVersion", LdapConfig::LDAPVersionOffset},
    {"LDAPEnableSSL", LdapConfig::LDAPEnableSSLOffset},
    {"LDAPTimeout", LdapConfig::LDAPTimeoutOffset},
    {"LDAPServerTyp", LdapConfig::LDAPServerTypOffset},
    {"LDAPAppendBaseDN", LdapConfig::LDAPAppendBaseDNOffset},
    {"LDAPGroupTypes", LdapConfig::LDAPGroupTypesOffset},
    {"LDAPSearchForUser", LdapConfig::LDAPSearchForUserOffset},
    {"EnableSyncAttributes", LdapConfig::EnableSyncAttributesOffset},
};

// A text [SP_LDAP] key, its offset, and its capacity in 16-bit units.
struct LdapText {
  const char* key;
  size_t offset;
  size_t units;
};
const LdapText LDAP_TEXTS[] = {
    {"LDAPBaseDN", LdapConfig::LDAPBaseDNOffset, LdapConfig::LDAPBaseDNUnits},
    {"LDAPGroupsSearchBase", LdapConfig::LDAPGroupsSearchBaseOffset, LdapConfig::LDAPGroupsSearchBaseUnits},
    {"LDAPUserDNPrefix", LdapConfig::LDAPUserDNPrefixOffset, LdapConfig::LDAPUserDNPrefixUnits},
    {"LDAPUserDNSuffix", LdapConfig::LDAPUserDNSuffixOffset, LdapConfig::LDAPUserDNSuffixUnits},
    {"LDAPOUPrefix", LdapConfig::LDAPOUPrefixOffset, LdapConfig::LDAPOUPrefixUnits},
    {"LDAPOUSuffix", LdapConfig::LDAPOUSuffixOffset, LdapConfig::LDAPOUSuffixUnits},
    {"LDAPHostName", LdapConfig::LDAPHostNameOffset, LdapConfig::LDAPHostNameUnits},
};

// Ties a rule key to the LdapConfig list whose slots it fills.
struct RuleKey {
  const char* key;
  LdapConfig::RuleList list;
};
const RuleKey RULE_KEYS[] = {
    {"AttributeBasedGroups", LdapConfig::RuleList::AttributeBasedGroups},
    {"AttributeBasedEnvironment", LdapConfig::RuleList::AttributeBasedEnvironment},
    {"AttributeBasedOU", LdapConfig::RuleList::AttributeBasedOU},
};

// UTF-8 to 16-bit units; an invalid sequence becomes "?".
std::u16string fromUtf8(std::string_view text) {
  // The length is asked for first; a negative or zero answer still yields a one-unit buffer, so
  // the conversion always gets a valid pointer.
  const int length = Utf8ToWideLength(text.data(), CUINT4(text.size()));
  std::vector<UINT2> units(size_t(length > 0 ? length : 0) + 1);
  const int written = Utf8ToWideEx(0, text.data(), CUINT4(text.size()), units.data(), CUINT4(units.size()));
  std::u16string out;
  // Only the units the conversion reports as written are copied, so a failed conversion gives an
  // empty string.
  for (int i = 0; i < written; i++) out.push_back(char16_t(units[size_t(i)]));
  return out;
}

// Logs only when the setter reports that the value did not fit; a capacity of 64 units is reported
// as "cut to 63 characters".
void reportCut(bool fitted, const char* key, int lineNr, size_t width) {
  if (!fitted)
    SysLogger::log(6, "value of %s in line %d of config-file cut to %u characters", key, lineNr,
                   unsigned(width - 1));
}

// The pieces of text between the delimiters; empty pieces are skipped.
std::vector<std::string> splitAt(const char* text, const char* delimiters) {
  // StrTokR writes into the text it splits, so it works on a copy of the const input; "cn,
  // mail;uid" with " ;," gives cn, mail and uid.
  std::string copy = text;
  std::vector<std::string> pieces;
  char* state = nullptr;
  for (char* piece = StrTokR(copy.data(), delimiters, &state); piece;
       piece = StrTokR(nullptr, delimiters, &state))
    pieces.emplace_back(piece);
  return pieces;
}

// A number of seconds for a time-out: 0 to INT32_MAX; anything else refused and the field kept.
void readSeconds(int32_t* field, const char* text, const char* key, int lineNr) {
  // decimalToInt32 flags a number beyond int32_t range; so "3000000000" and "-5" are both refused,
  // while "0" disables the time-out.
  bool clamped = false;
  const int32_t seconds = decimalToInt32(text, &clamped);
  if (clamped || seconds < 0) {
    SysLogger::log(7,
                   "value of %s in line %d of config-file refused: '%.40s' is not a number of seconds from 0 "
                   "to 2147483647; %d kept",
                   key, lineNr, text, *field);
    return;
  }
  *field = seconds;
}

// Whether name is a dotted IPv4 address as inet_addr accepts it (also "127.1" and the like).
bool isNumericIPv4(const char* name) {
  // The empty name is kept out here, so resolveAgentAddresses treats it as unresolvable instead of
  // numeric.
  in_addr address;
  return name[0] != 0 && inet_aton(name, &address) != 0;
}

}  // namespace

// std::atomic cannot be swapped or moved, so the mark goes across by load and store while the
// plain fields are copied byte-wise.
void swapAgentEntries(AgentEntry& a, AgentEntry& b) {
  char text[AgentEntry::NAME_SIZE];
  memcpy(text, a.name, sizeof text);
  memcpy(a.name, b.name, sizeof text);
  memcpy(b.name, text, sizeof text);
  memcpy(text, a.address, sizeof text);
  memcpy(a.address, b.address, sizeof text);
  memcpy(b.address, text, sizeof text);
  std::swap(a.port, b.port);
  std::swap(a.priority, b.priority);
  const uint64_t mark = a.processTimeoutUntil.load();
  a.processTimeoutUntil.store(b.processTimeoutUntil.load());
  b.processTimeoutUntil.store(mark);
}

namespace Proxy {

// The snapshot starts with no table; it gains the shared pointer only when a successful reading
// copies data_ into it.
SyncConfig::SyncConfig() : table_(new DomainTable()) {
  memset(&data_.core, 0, sizeof data_.core);
  memset(&data_.log, 0, sizeof data_.log);
  data_.domains = table_.get();
  snapshot_ = data_;
  snapshot_.domains = nullptr;
}

SyncConfig::~SyncConfig() = default;

// The purpose-check warning is given only after a successful reading, since a failure returns
// first.
int SyncConfig::read() {
  const int result = readConfigFile("./", 0);
  if (result != 0) {
    SysLogger::log(7, "error reading config file");
    return result;
  }
  if ((data_.core.core.trustOptionsClient & TRUST_REQUIRED_OIDS) == 0)
    SysLogger::log(
        6,
        "WARNING: trustOptionsClient %d leaves the purpose check of client certificates off; set bit "
        "0x2 to require the client purpose",
        data_.core.core.trustOptionsClient);
  return 0;
}

void SyncConfig::trim(char* text) { trimConfigText(text); }

// Refused with -1 while a snapshot lock is held, so a reading never replaces data under a locked
// snapshot.
int SyncConfig::readConfigFile(const char* prefix, CBOOL verbose) {
  if (lockWord_.load() != 0) return -1;
  const std::string path = std::string(prefix ? prefix : "") + CONFIG_FILE;
  // Keys before the first section header land in no section; the domain count restarts so a second
  // reading rebuilds the table from slot 0, while core, log and LDAP values stay until a key
  // overwrites them.
  section_ = NO_SECTION;
  table_->count = 0;
  domainOverflow_ = false;
  const int result = readConfigLines(
      path, nullptr, [this, verbose](char* line, int lineNr) { readLine(line, lineNr, verbose); });
  // On either failure no snapshot is taken and agents are neither ordered nor resolved; lines
  // applied before the failure stay in data_.
  if (result == CONFIG_OPEN_FAILED) {
    syslog(LOG_ERR, "error opening config-file\n");
    return result;
  }
  if (result == CONFIG_READ_FAILED) {
    syslog(LOG_ERR, "error reading config-file\n");
    return result;
  }
  // The snapshot shares the table pointer, so the ordering and address resolution that follow are
  // visible through it as well.
  snapshot_ = data_;
  sortAgentsByPriority();
  resolveAgentAddresses();
  return 0;
}

void SyncConfig::readLine(char* line, int lineNr, CBOOL verbose) {
  // The raw line is copied for the verbose print before splitConfigLine receives the writable
  // buffer.
  const std::string whole = verbose ? std::string(line) : std::string();
  const ConfigLine parsed = splitConfigLine(line, ConfigValueEnd::lineEnd);
  switch (parsed.kind) {
    case ConfigLine::comment:
      if (verbose) printf("lineNr: %i comment '%s'\n", lineNr, line);
      return;
    case ConfigLine::section: {
      const int32_t found =
          findConfigSection(SECTIONS, sizeof SECTIONS / sizeof SECTIONS[0], parsed.name.c_str(), true);
      // An unknown header leaves section_ as it was, so the keys under it still go to the previous
      // section.
      if (found >= 0) section_ = found;
      if (found < 0) syslog(LOG_ERR, "illegal section in config-file\n");
      // Every [SP_DOMAIN] header opens a fresh domain slot, even when the section was already
      // current.
      if (found == SP_DOMAIN) openDomain(lineNr);
      if (verbose) printf("lineNr: %i >>>>section '%s' %i\n", lineNr, parsed.name.c_str(), section_);
      return;
    }
    case ConfigLine::pair:
      break;
  }
  if (verbose) {
    std::string shown = whole;
    trimConfigText(shown.data());
    printf("lineNr: %i >configLine: '%s'\n", lineNr, shown.c_str());
    printf("lineNr: %i pn: '%s' pv: '%s'\n", lineNr, parsed.name.c_str(), parsed.value.c_str());
  }
  // A line such as "=5" has a value but no key.
  if (parsed.name.empty()) {
    SysLogger::log(6, "line %d of config-file has no key before its \"=\"; ignored", lineNr);
    return;
  }
  if (parsed.name.size() >= KEY_SIZE) {
    SysLogger::log(6, "key in line %d of config-file longer than %u characters; ignored", lineNr,
                   unsigned(KEY_SIZE - 1));
    return;
  }
  applyKey(parsed.name.c_str(), parsed.value.c_str(), lineNr);
}

void SyncConfig::applyKey(const char* key, const char* value, int lineNr) {
  switch (section_) {
    case SP_CORE:
      if (StrICmp(key, "UsrHoldTimeout") == 0)
        return readSeconds(&data_.core.UsrHoldTimeout, value, key, lineNr);
      if (StrICmp(key, "SaProcessTimeout") == 0)
        return readSeconds(&data_.core.SaProcessTimeout, value, key, lineNr);
      if (StrICmp(key, "AuthDomain") == 0) {
        // A second AuthDomain line overwrites the first slot.
        copyConfigText(data_.core.AuthDomain[0], sizeof data_.core.AuthDomain[0], value, "AuthDomain",
                       lineNr);
        data_.core.authDomainCount = 1;
        return;
      }
      applyConfigKey(CORE_KEYS, sizeof CORE_KEYS / sizeof CORE_KEYS[0], SP_CORE, &data_.core, key, value,
                     lineNr);
      return;
    case SP_LOG:
      applyConfigKey(LOG_KEYS, sizeof LOG_KEYS / sizeof LOG_KEYS[0], SP_LOG, &data_.log, key, value, lineNr);
      return;
    case SP_LDAP:
      applyLdapKey(key, value, lineNr);
      return;
    case SP_DOMAIN:
      applyDomainKey(key, value, lineNr);
      return;
    default:
      return;  // keys before the first section belong nowhere
  }
}

// The tables are searched in order and the first match wins; a key matching none of them is
// ignored without a log line.
void SyncConfig::applyLdapKey(const char* key, const char* value, int lineNr) {
  LdapConfig& ldap = data_.ldap;
  for (const LdapNumber& n : LDAP_NUMBERS) {
    if (StrICmp(key, n.key) != 0) continue;
    // configNumber turns the text into a number for the int field at the table's offset.
    ldap.setIntAt(n.offset, configNumber(value, n.key, lineNr));
    return;
  }
  for (const LdapText& t : LDAP_TEXTS) {
    if (StrICmp(key, t.key) != 0) continue;
    reportCut(ldap.setUnitsAt(t.offset, t.units, fromUtf8(value)), t.key, lineNr, t.units);
    return;
  }
  if (StrICmp(key, "LDAPSSLCACertFile") == 0) {
    reportCut(ldap.setLDAPSSLCACertFile(value), "LDAPSSLCACertFile", lineNr,
              LdapConfig::LDAPSSLCACertFileBytes);
    return;
  }
  // Each SyncAttributes line starts again at slot 0 and sets the count to what this line stored:
  // "cn;mail, uid" gives 3, an empty value gives 0.
  if (StrICmp(key, "SyncAttributes") == 0) {
    const std::vector<std::string> pieces = splitAt(value, " ;,");
    int stored = 0;
    for (const std::string& piece : pieces) {
      if (stored == LdapConfig::SYNC_ATTRIBUTES) {
        SysLogger::log(
            6, "more than %d SyncAttributes in line %d of config-file; '%.64s' and later ones ignored",
            LdapConfig::SYNC_ATTRIBUTES, lineNr, piece.c_str());
        break;
      }
      reportCut(ldap.setSyncAttributes(stored, fromUtf8(piece)), "SyncAttributes", lineNr,
                LdapConfig::SYNC_ATTRIBUTE_UNITS);
      stored++;
    }
    ldap.setSyncAttributeCount(stored);
    return;
  }
  if (StrICmp(key, "LDAPOUSearchList") == 0) {
    // An empty value leaves the list and its flag as they were; any other value, even ";;" with no
    // entries, marks the list as set.
    if (value[0] == 0) return;
    ldap.setOuSearchListSet(1);
    const std::vector<std::string> pieces = splitAt(value, ";");
    int entry = 0;
    for (const std::string& piece : pieces) {
      if (entry == LdapConfig::OU_SEARCH_LIST_ENTRIES) {
        SysLogger::log(
            6,
            "more than %d entries of LDAPOUSearchList in line %d of config-file; '%.64s' and later "
            "ones ignored",
            LdapConfig::OU_SEARCH_LIST_ENTRIES, lineNr, piece.c_str());
        break;
      }
      // Entries are written from slot 0 in the order they appear in the value.
      reportCut(ldap.setLDAPOUSearchList(entry, fromUtf8(piece)), "LDAPOUSearchList", lineNr,
                LdapConfig::OU_SEARCH_LIST_UNITS);
      entry++;
    }
    return;
  }
  // Each rule line takes the first free slot of its list, so repeating a key appends rules until
  // the list is full.
  for (const RuleKey& r : RULE_KEYS) {
    if (StrICmp(key, r.key) != 0) continue;
    // name=text; an empty rule or one made only of "=" fills no slot.
    std::string_view rule = value;
    // Leading "=" signs are skipped: "==dept=Sales" yields the name "dept" and the text "Sales".
    const size_t nameStart = rule.find_first_not_of('=');
    if (nameStart == std::string_view::npos) return;
    int slot = 0;
    while (slot < LdapConfig::ruleSlots(r.list) && !ldap.ruleSlotFree(r.list, slot)) slot++;
    if (slot == LdapConfig::ruleSlots(r.list)) {
      SysLogger::log(6, "more than %d %s rules in config-file; line %d ignored",
                     LdapConfig::ruleSlots(r.list), r.key, lineNr);
      return;
    }
    rule.remove_prefix(nameStart);
    const size_t equals = rule.find('=');
    const std::string_view name = rule.substr(0, equals);
    const std::string_view text =
        equals == std::string_view::npos ? std::string_view() : rule.substr(equals + 1);
    // A text made only of "=" counts as none: "dept==" has no text.
    const bool hasText = text.find_first_not_of('=') != std::string_view::npos;
    // For the other two lists a rule without text keeps its name and gets an empty value.
    if (!hasText && r.list == LdapConfig::RuleList::AttributeBasedEnvironment) return;  // the slot stays free
    reportCut(ldap.setRuleName(r.list, slot, fromUtf8(name)), r.key, lineNr, LdapConfig::RULE_NAME_UNITS);
    if (ldap.ruleSlotFree(r.list, slot)) ldap.setRuleName(r.list, slot, u"?");  // a name must hold its slot
    const size_t units = LdapConfig::ruleValueUnits(r.list);
    reportCut(ldap.setRuleValue(r.list, slot, hasText ? fromUtf8(text) : std::u16string()), r.key, lineNr,
              units);
    return;
  }
}

// Past MAX_DOMAINS the overflow flag is set, which both silences further warnings and makes
// applyDomainKey drop the section's keys.
void SyncConfig::openDomain(int lineNr) {
  if (table_->count >= DomainTable::MAX_DOMAINS) {
    if (!domainOverflow_)
      SysLogger::log(
          7,
          "more than %d [SP_DOMAIN] sections in config-file; the section in line %d and every later one "
          "ignored",
          DomainTable::MAX_DOMAINS, lineNr);
    domainOverflow_ = true;
    return;
  }
  // The slot may still hold values from an earlier reading, so every field, all MAX_AGENTS agents
  // included, is reset before the count grows.
  DomainConfig& d = table_->domain[table_->count];
  d.Type = 0;
  memset(d.domainName, 0, sizeof d.domainName);
  d.agentCount = 0;
  d.lastprocessed.store(0);
  memset(d.SyncPolicyAllow, 0, sizeof d.SyncPolicyAllow);
  memset(d.SyncPolicyDeny, 0, sizeof d.SyncPolicyDeny);
  for (AgentEntry& a : d.agents) {
    memset(a.name, 0, sizeof a.name);
    memset(a.address, 0, sizeof a.address);
    a.port = 0;
    a.priority = 0;
    a.processTimeoutUntil.store(0);
  }
  table_->count++;
}

void SyncConfig::applyDomainKey(const char* key, const char* value, int lineNr) {
  // The count test keeps an empty table from being indexed at -1.
  if (domainOverflow_ || table_->count == 0) return;
  DomainConfig& d = table_->domain[table_->count - 1];
  if (StrICmp(key, "Type") == 0) {
    d.Type = configNumber(value, "Type", lineNr);
  } else if (StrICmp(key, "domainName") == 0) {
    copyConfigText(d.domainName, sizeof d.domainName, value, "domainName", lineNr);
  } else if (StrICmp(key, "SyncPolicyAllow") == 0) {
    copyConfigText(d.SyncPolicyAllow, sizeof d.SyncPolicyAllow, value, "SyncPolicyAllow", lineNr);
  } else if (StrICmp(key, "SyncPolicyDeny") == 0) {
    copyConfigText(d.SyncPolicyDeny, sizeof d.SyncPolicyDeny, value, "SyncPolicyDeny", lineNr);
  } else if (StrICmp(key, "Server1.Name") == 0) {
    copyConfigText(d.agents[0].name, sizeof d.agents[0].name, value, "Server1.Name", lineNr);
    // Server1.Name never lowers a count of 2 set by an earlier Server2.Name.
    if (d.agentCount < 1) d.agentCount = 1;
  } else if (StrICmp(key, "Server2.Name") == 0) {
    copyConfigText(d.agents[1].name, sizeof d.agents[1].name, value, "Server2.Name", lineNr);
    // A domain with only Server2.Name also gets 2 agents; agent 1's name stays empty, so its
    // address stays empty and it is never chosen.
    d.agentCount = 2;
  } else if (StrICmp(key, "Server1.Port") == 0) {
    d.agents[0].port = configNumber(value, "Server1.Port", lineNr);
  } else if (StrICmp(key, "Server2.Port") == 0) {
    d.agents[1].port = configNumber(value, "Server2.Port", lineNr);
  } else if (StrICmp(key, "Server1.Priority") == 0) {
    // The number is cast to unsigned, so -1 becomes 4294967295 and sorts after every non-negative
    // priority.
    d.agents[0].priority = CUINT4(configNumber(value, "Server1.Priority", lineNr));
  } else if (StrICmp(key, "Server2.Priority") == 0) {
    d.agents[1].priority = CUINT4(configNumber(value, "Server2.Priority", lineNr));
  }
}

// Swaps only when strictly lower, so agents with equal priority keep their file order; with two
// agents this is a single comparison.
void SyncConfig::sortAgentsByPriority() {
  for (int i = 0; i < table_->count; i++) {
    DomainConfig& d = table_->domain[i];
    for (int j = 0; j < d.agentCount; j++)
      for (int k = j; k < d.agentCount; k++)
        if (d.agents[k].priority < d.agents[j].priority) swapAgentEntries(d.agents[j], d.agents[k]);
  }
}

// Each domain's last choice and each agent's mark are cleared here, so a re-read starts without
// earlier choice state.
void SyncConfig::resolveAgentAddresses() {
  for (int i = 0; i < table_->count; i++) {
    DomainConfig& d = table_->domain[i];
    d.lastprocessed.store(0);
    // Each agent on its own: one name that fails must not cost the domain its other agents.
    for (int j = 0; j < d.agentCount; j++) {
      AgentEntry& agent = d.agents[j];
      agent.processTimeoutUntil.store(0);
      // The address is cleared before each attempt so no address from an earlier reading survives
      // a failed one.
      memset(agent.address, 0, sizeof agent.address);
      if (isNumericIPv4(agent.name)) {
        in_addr address;
        inet_aton(agent.name, &address);
        inet_ntop(AF_INET, &address, agent.address, sizeof agent.address);
        continue;
      }
      const int error =
          agent.name[0] == 0 ? EAI_NONAME : nameResolver(agent.name, agent.address, sizeof agent.address);
      if (error != 0) {
        // Cleared again because the resolver may have written into the buffer before failing.
        memset(agent.address, 0, sizeof agent.address);
        SysLogger::log(9, "Error resolving IP Address for SA: %s -> %s (%d)%s", d.domainName, agent.name,
                       error, "\n");
      }
    }
  }
}

// Asks for IPv4 stream addresses only and takes the first result; EAI_OVERFLOW when the text does
// not fit into size bytes.
int SyncConfig::resolveHostName(const char* name, char* address, size_t size) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int error = getaddrinfo(name, nullptr, &hints, &found);
  // Success without a result list is treated as a name that was not found.
  if (error == 0 && !found) error = EAI_NONAME;
  if (error == 0) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, address, socklen_t(size))) error = EAI_OVERFLOW;
  }
  if (found) freeaddrinfo(found);
  return error;
}

// A whole-struct copy: the core, log and LDAP image are duplicated, the domains pointer is shared.
void SyncConfig::copyTo(ProxyConfigData* buffer) const { *buffer = data_; }

int SyncConfig::lockSnapshot(ProxyConfigData* buffer) {
  CUINT4 unlocked = 0;
  // The exchange succeeds only from 0, so a second lock fails with -1 until unlockSnapshot is
  // called.
  if (!lockWord_.compare_exchange_strong(unlocked, CUINT4(SNAPSHOT_TICKET))) return -1;
  *buffer = snapshot_;
  return SNAPSHOT_TICKET;
}

int SyncConfig::unlockSnapshot(int ticket, const ProxyConfigData* data, CBOOL write) {
  const CUINT4 word = lockWord_.load();
  // A wrong ticket, or a call with nothing locked, changes nothing.
  if (word == 0 || word != CUINT4(ticket)) return -1;
  // With write and a null data pointer the lock is still released, but the snapshot is kept.
  if (write && data) snapshot_ = *data;
  lockWord_.store(0);
  return 0;
}

}  // namespace Proxy
