// The attribute mapping rules: turn a directory user's attribute list (texts "name=value") into the
// elements of a user data message (message 2), by the [SP_LDAP] rules of the worker's LdapConfig:
// LDAPUserDNPrefix, the AttributeBasedEnvironment, AttributeBasedGroups and AttributeBasedOU slots
// and the SyncAttributes names.
//
// A client worker owns one mapping over its own copy of the settings. Texts are compared exactly,
// unit by unit. The mapping keeps the results of the organisational-unit rules of its last run in
// arrays of its own; the settings are only read, never written.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "Velk/Types.h"
#include "Velk/cwstring.h"

class LdapConfig;
class ProxyTrace;
namespace Velk {
namespace DynToken {
class DynToken;
}
namespace Log {
class LogDispatcher;
}
}  // namespace Velk

// The directory attributes that every request for a user's attributes names: these six first, then
// the names the rules need, then the last four. The helper program and the replicator both get them.
inline constexpr const char* LEADING_ATTRIBUTES[] = {"objectClass",    "KPXProfilePath",
                                                     "KPXShareName",   "KPXForcePasswordChange",
                                                     "KPXHomeDirPath", "KPXHomeDirDrive"};
inline constexpr const char* TRAILING_ATTRIBUTES[] = {"cn", "uid", "givenName", "sn"};

// The settings' 16-bit texts as a string of the library (unit for unit).
Velk::cwstring fromUnits(std::u16string_view units);

// Logs each text of the list, in order, as one level-5 record with this function's source position.
void dumpUserValues(const std::vector<Velk::cwstring>& list, Velk::Log::LogDispatcher& log);

class AttributeMapping {
 public:
  // Placeholder expansion stops after this many passes, so that a value that brings back its own
  // placeholder cannot make it run forever.
  static constexpr CUINT4 MAX_EXPANSION_PASSES = 16;
  // ... and before a pass whose result would be longer than this many units (a value that holds
  // its own placeholder twice doubles the text with every pass).
  static constexpr CUINT4 MAX_EXPANDED_UNITS = 4096;
  // A rule's result and the joined organisational unit hold at most this many units (their fields
  // hold 256 with the terminator); longer texts are cut there, with a trace line.
  static constexpr CUINT4 OU_TEXT_MAX = 255;
  static constexpr CUINT4 ENVIRONMENT_SLOTS = 30;
  static constexpr CUINT4 GROUP_SLOTS = 10;
  static constexpr CUINT4 OU_SLOTS = 10;

  // Neither the settings nor the trace are owned; both must outlive the mapping.
  AttributeMapping(const LdapConfig& config, ProxyTrace& trace);

  // Plain lookup: the value of the last entry whose name (the text before its first "=") equals
  // name; empty when none does. Entries without "=" are never found. Logs the name and the result.
  Velk::cwstring getAttributeValue2(const std::vector<Velk::cwstring>& list, const Velk::cwstring& name);
  Velk::cwstring getAttributeValue2(const std::vector<Velk::cwstring>& list, const UINT2* name);
  Velk::cwstring getAttributeValue2(const std::vector<Velk::cwstring>& list, const char* name);

  // Placeholder expansion: each "%name%" is replaced by the plain lookup of name, pass after pass
  // while a "%" remains (bounded by MAX_EXPANSION_PASSES and MAX_EXPANDED_UNITS). A text without "%"
  // comes back unchanged; one whose "%" has no partner gives the text as replaced so far (empty when
  // nothing was replaced). Logs each replacement and the result.
  Velk::cwstring getAttributeValue(const std::vector<Velk::cwstring>& list, const Velk::cwstring& text);
  Velk::cwstring getAttributeValue(const std::vector<Velk::cwstring>& list, const UINT2* text);

  // The attribute named inside a conditional rule ">(items:attribute)target": the text between the
  // ":" and the ")"; empty for every other rule.
  static Velk::cwstring parseRuleAttribute(const Velk::cwstring& rule);
  // Evaluates one environment rule (trim markers ">" and "<", "%s" templates, positive and negative
  // conditions) on value: the assignment "name=value", or empty when the rule gives nothing.
  static Velk::cwstring buildEnvAssignment(const Velk::cwstring& rule, const Velk::cwstring& value);
  // The same rule yielding only the value.
  static Velk::cwstring buildEnvValue(const Velk::cwstring& rule, const Velk::cwstring& value);

  // Maps one user into userData (a message-2 token): userName (upper-cased value of the
  // LDAPUserDNPrefix attribute), the environment rules (whose outputs, with "username=", are
  // appended to list), groups (templates, the groups userData holds, "__GROUP__=" entries), surname,
  // firstName, the paths, syncAttributes and orgUnit. Absent attributes leave their elements as they
  // were. Token and string failures are thrown (Velk::Exception) to the caller.
  void mapUserAttributes(Velk::DynToken::DynToken& userData, std::vector<Velk::cwstring>& list);

  // The result of organisational-unit slot k (0 to 9) of the last mapping; empty before the first
  // and for slots beyond the rules.
  const Velk::cwstring& ouResult(CUINT4 slot) const;

 private:
  Velk::cwstring lookup(const std::vector<Velk::cwstring>& list, const Velk::cwstring& name) const;
  Velk::cwstring cutOuText(const Velk::cwstring& text, const char* what);

  const LdapConfig& config_;
  ProxyTrace& trace_;
  std::array<Velk::cwstring, OU_SLOTS> ouResults_;
};
