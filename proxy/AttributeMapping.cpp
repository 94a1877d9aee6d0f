/*
 * Turns a directory user's list of "name=value" texts into user data token elements. There are
 * three ways to read the list: a plain lookup by name, "%name%" placeholder expansion, and
 * environment rules with trim markers, "%s" templates and positive or negative conditions, parsed
 * by the Rule and Condition helpers. mapUserAttributes runs the steps in order: the user name
 * first, then the environment rules, whose outputs (with "username=") are appended to the list so
 * that the later group, single-attribute, sync and organisational-unit lookups can find them. The
 * OU results of each run stay in ouResults_ for ouResult. Trace lines use Narrow copies because
 * c_str writes the string's cached narrow copy.
 */
#include "proxy/AttributeMapping.h"

#include <algorithm>

#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Log/LogDispatcher.h"
#include "proxy/LdapConfig.h"
#include "proxy/ProxyTrace.h"

using Velk::cwstring;
using Velk::DynToken::DynToken;

namespace {

constexpr const char* NL = "\n";
constexpr UINT2 kPercent = '%';
constexpr UINT2 kEquals = '=';

// Narrow copies for trace lines; c_str() needs a string of its own.
struct Narrow {
  // The copy lets callers holding const references still get a narrow text, since cwstring::c_str
  // is not const.
  explicit Narrow(const cwstring& text) : copy(text) {}
  const char* c_str() { return copy.c_str(); }
  cwstring copy;
};

cwstring concat(const cwstring& a, const cwstring& b) {
  cwstring out(a);
  out.append(b);
  return out;
}
cwstring concat(const cwstring& a, const char* b, const cwstring& c) {
  cwstring out(a);
  out.append(b);
  out.append(c);
  return out;
}

bool holdsTemplate(const cwstring& text) { return text.find("%s") >= 0; }

cwstring fillTemplate(const cwstring& body, const cwstring& value) {
  cwstring out(body);
  // Every "%s" is replaced, and inserted text is not scanned again, so a value that itself holds
  // "%s" stays as it is.
  out.replace("%s", value);
  return out;
}

// How many times from occurs in text, counted as cwstring::replace replaces: left to right, never
// overlapping.
uint64_t occurrences(const cwstring& text, const cwstring& from) {
  uint64_t count = 0;
  const CUINT4 f = from.length();
  // An empty pattern counts zero, as replace changes nothing for it; it would also keep p from
  // advancing.
  if (f == 0) return 0;
  // Example: text "%a%%a%" and from "%a%" match at 0 and 3, then p = 6 ends the loop, giving a
  // count of 2.
  for (CUINT4 p = 0; p + f <= text.length();) {
    int32_t at = text.find(from, p);
    if (at < 0) break;
    ++count;
    // Restarting after the whole match keeps matches from overlapping: "aaa" holds "aa" once.
    p = static_cast<CUINT4>(at) + f;
  }
  return count;
}

// A rule: the leading run of trim markers and the body after it.
struct Rule {
  explicit Rule(const cwstring& rule) {
    CUINT4 i = 0;
    // Markers may be mixed in any order, and each one cuts one unit: ">><x" gives left 2 and right
    // 1.
    for (; i < rule.length() && (rule[i] == '>' || rule[i] == '<'); ++i) (rule[i] == '>' ? left : right)++;
    markers = i > 0;
    // A rule made only of markers has an empty body but markers stays true.
    body = i < rule.length() ? rule.substr(i, 0xFFFFFFFF) : cwstring();
  }
  // The value without left units on the left and right units on the right; empty when it is too short.
  cwstring trim(const cwstring& value) const {
    // The sum is taken in 64 bits so that two large counts cannot wrap into a small cut.
    const uint64_t cut = static_cast<uint64_t>(left) + right;
    if (value.isEmpty() || value.length() < cut) return cwstring();
    // Example: "ABCDE" with left 2 and right 1 gives substr(2, 2) = "CD"; a value exactly as long
    // as the cut gives the empty text.
    return value.substr(left, value.length() - static_cast<CUINT4>(cut));
  }
  bool conditional() const { return markers && !body.isEmpty() && body[0] == '('; }

  CUINT4 left = 0;
  CUINT4 right = 0;
  bool markers = false;
  cwstring body;
};

// A conditional body "(" items [":" attribute] ")" target.
struct Condition {
  // False when the body has no ")".
  bool parse(const cwstring& body) {
    // The first ')' closes the list, so a ')' inside the items ends it early.
    int32_t close = body.find(static_cast<UINT2>(')'));
    if (close < 0) return false;
    // "()" has close 1 and gives an empty inner text.
    cwstring inner = close > 1 ? body.substr(1, static_cast<CUINT4>(close) - 1) : cwstring();
    int32_t colon = inner.find(static_cast<UINT2>(':'));
    if (colon >= 0) {
      // Everything after the first ':' is the attribute, further ':' included.
      attribute = inner.substr(static_cast<CUINT4>(colon) + 1, 0xFFFFFFFF);
      inner = colon > 0 ? inner.substr(0, static_cast<CUINT4>(colon)) : cwstring();
    }
    // tokenize works on the narrow copy and drops empty runs, so ",," gives no items; callers
    // check for an empty list.
    items = inner.tokenize(",;");
    target = body.substr(static_cast<CUINT4>(close) + 1, 0xFFFFFFFF);
    return true;
  }
  // Whether a value passes the list: it begins with an item (positive list) or with none (negative
  // list, whose first item begins with "!").
  bool accepts(const cwstring& value) const {
    // Only the first item decides whether the list is negative; items[0] exists because every
    // caller rejects an empty list first.
    const bool negative = items[0].length() > 0 && items[0][0] == '!';
    bool matched = false;
    // trim("!") strips '!' from both ends of every item. An item that is only "!" becomes empty,
    // and startsWith never matches an empty prefix.
    for (const cwstring& item : items) matched = matched || value.startsWith(item.trim("!"));
    return negative ? !matched : matched;
  }

  std::vector<cwstring> items;
  cwstring attribute;
  cwstring target;
};

}  // namespace

Velk::cwstring fromUnits(std::u16string_view units) {
  cwstring out;
  // A leading zero unit gives the empty string, keeping cwstring's rule; zero units further in are
  // copied.
  if (units.empty() || units[0] == 0) return out;
  UINT2* p = out.assignUnset(static_cast<CUINT4>(units.size()));
  for (size_t i = 0; i < units.size(); ++i) p[i] = static_cast<UINT2>(units[i]);
  return out;
}

void dumpUserValues(const std::vector<cwstring>& list, Velk::Log::LogDispatcher& log) {
  for (const cwstring& entry : list) {
    Narrow text(entry);
    // The entry is passed as an argument, not as the format, so a '%' in directory data is printed
    // as it stands.
    VELK_LOGF(&log, 5, "%s", text.c_str());
  }
}

AttributeMapping::AttributeMapping(const LdapConfig& config, ProxyTrace& trace)
    : config_(config), trace_(trace) {}

cwstring AttributeMapping::lookup(const std::vector<cwstring>& list, const cwstring& name) const {
  cwstring result;
  for (const cwstring& entry : list) {
    int32_t eq = entry.find(kEquals);
    // Only an entry whose first '=' sits at name's length can match, which rejects most entries
    // before any substring is built; an empty name matches entries that begin with "=".
    if (eq < 0 || static_cast<CUINT4>(eq) != name.length()) continue;
    if (eq > 0 && entry.substr(0, static_cast<CUINT4>(eq)) != name) continue;
    // The loop does not stop at a match, so the last matching entry wins.
    result = entry.substr(static_cast<CUINT4>(eq) + 1, 0xFFFFFFFF);
  }
  return result;
}

cwstring AttributeMapping::getAttributeValue2(const std::vector<cwstring>& list, const cwstring& name) {
  cwstring result = lookup(list, name);
  // The narrow copies are made only when level 4 is traced.
  if (trace_.passes(4)) {
    Narrow n(name), r(result);
    trace_.write(4, "getAttributeValue2: '%s' = '%s'%s", n.c_str(), r.c_str(), NL);
  }
  return result;
}

cwstring AttributeMapping::getAttributeValue2(const std::vector<cwstring>& list, const UINT2* name) {
  return getAttributeValue2(list, cwstring(name));
}

cwstring AttributeMapping::getAttributeValue2(const std::vector<cwstring>& list, const char* name) {
  return getAttributeValue2(list, cwstring(name));
}

cwstring AttributeMapping::getAttributeValue(const std::vector<cwstring>& list, const UINT2* text) {
  return getAttributeValue(list, cwstring(text));
}

cwstring AttributeMapping::getAttributeValue(const std::vector<cwstring>& list, const cwstring& text) {
  cwstring current(text);
  cwstring result;
  if (current.find(kPercent) < 0) {
    result = current;
  } else {
    for (CUINT4 pass = 0;; ++pass) {
      const int32_t first = current.find(kPercent);
      // current always holds a '%' here: it was checked before the loop, and the loop continues
      // only when result keeps one.
      const int32_t second = current.find(cwstring("%"), static_cast<CUINT4>(first) + 1);
      // A '%' without a partner ends the loop, leaving the previous pass's result, which is empty
      // on the first pass.
      if (second < 0) break;
      const cwstring name =
          current.substr(static_cast<CUINT4>(first) + 1, static_cast<CUINT4>(second - first - 1));
      const cwstring value = getAttributeValue2(list, name);
      cwstring placeholder("%");
      placeholder.append(name);
      placeholder.append("%");
      // Example: "%x%%x%" (6 units) with x = "abc" gives 6 + 2·3 − 2·3 = 6. Adding before
      // subtracting cannot go below zero, because the placeholders lie inside current.
      const uint64_t grown = static_cast<uint64_t>(current.length()) +
                             occurrences(current, placeholder) * value.length() -
                             occurrences(current, placeholder) * placeholder.length();
      // The check comes before replace, so a stopped expansion returns the last complete pass.
      if (pass >= MAX_EXPANSION_PASSES || grown > MAX_EXPANDED_UNITS) {
        Narrow t(current);
        trace_.write(1, "getAttributeValue: expansion of '%s' stopped after %u passes%s", t.c_str(), pass,
                     NL);
        break;
      }
      result = current;
      // All copies of this placeholder are replaced at once; placeholders brought in by the value
      // are handled on the next pass.
      result.replace(placeholder, value);
      if (trace_.passes(4)) {
        Narrow t(current), p(placeholder), v(value), r(result);
        trace_.write(4, "Replacing in '%s': '%s'->'%s' = '%s'%s", t.c_str(), p.c_str(), v.c_str(), r.c_str(),
                     NL);
      }
      if (result.find(kPercent) < 0) {
        current = result;
        break;
      }
      current = result;
    }
  }
  if (trace_.passes(4)) {
    Narrow t(current), r(result);
    trace_.write(4, "getAttributeValue: '%s' = '%s'%s", t.c_str(), r.c_str(), NL);
  }
  return result;
}

cwstring AttributeMapping::parseRuleAttribute(const cwstring& rule) {
  Rule r(rule);
  Condition c;
  // Rules that are not conditional, or whose body lacks ')', give no attribute.
  if (!r.conditional() || !c.parse(r.body)) return cwstring();
  return c.attribute;
}

cwstring AttributeMapping::buildEnvAssignment(const cwstring& rule, const cwstring& value) {
  Rule r(rule);
  // Without markers, a template gets the whole value; any other body becomes "body=value".
  if (!r.markers) return holdsTemplate(r.body) ? fillTemplate(r.body, value) : concat(r.body, "=", value);
  if (!r.conditional()) {
    // A value too short for its markers leaves the bare assignment, template or not.
    if (value.isEmpty() || value.length() < r.left + r.right) return concat(r.body, "=", cwstring());
    const cwstring trimmed = r.trim(value);
    return holdsTemplate(r.body) ? fillTemplate(r.body, trimmed) : concat(r.body, "=", trimmed);
  }
  Condition c;
  // An empty result tells mapUserAttributes to add nothing.
  if (!c.parse(r.body) || c.items.empty()) return cwstring();
  // Example: rule ">(DE:country)LANG" with value "DEU": the items are {"DE"}, the value is
  // accepted and trimmed by one unit, giving "LANG=EU". A value that is not accepted goes in
  // untrimmed.
  return concat(c.target, "=", c.accepts(value) ? r.trim(value) : value);
}

cwstring AttributeMapping::buildEnvValue(const cwstring& rule, const cwstring& value) {
  Rule r(rule);
  // Unlike buildEnvAssignment, a plain body is ignored here and the value comes back unchanged.
  if (!r.markers) return holdsTemplate(r.body) ? fillTemplate(r.body, value) : value;
  if (!r.conditional()) {
    // A value too short for its markers becomes empty through Rule::trim.
    const cwstring trimmed = r.trim(value);
    return holdsTemplate(r.body) ? fillTemplate(r.body, trimmed) : trimmed;
  }
  Condition c;
  if (!c.parse(r.body) || c.items.empty()) return cwstring();
  // Here the target is the template, and the value or trimmed value fills its "%s".
  return fillTemplate(c.target, c.accepts(value) ? r.trim(value) : value);
}

void AttributeMapping::mapUserAttributes(DynToken& userData, std::vector<cwstring>& list) {
  using List = LdapConfig::RuleList;
  const UserTokenIDs ids;

  // The user name: the value of the attribute that LDAPUserDNPrefix names ("uid=" names uid).
  cwstring userName;
  const cwstring prefix = fromUnits(config_.LDAPUserDNPrefix());
  if (prefix.length() > 1) {
    // The last unit of the prefix is dropped and the rest names the attribute; a length above 1
    // keeps that name from being empty.
    userName = getAttributeValue2(list, prefix.substr(0, prefix.length() - 1));
    if (!userName.isEmpty()) {
      userName.toUpper();
      userData.setWString(ids.userName, userName);
    }
  }
  // Added even when empty, so that rules and templates can always look up "username".
  list.push_back(concat(cwstring("username="), userName));

  for (int slot = 0; slot < LdapConfig::ruleSlots(List::AttributeBasedEnvironment); ++slot) {
    // Slots are read in order, and the first free slot ends the list.
    if (config_.ruleSlotFree(List::AttributeBasedEnvironment, slot)) break;
    const cwstring name = fromUnits(config_.ruleName(List::AttributeBasedEnvironment, slot));
    const cwstring rule = fromUnits(config_.ruleValue(List::AttributeBasedEnvironment, slot));
    cwstring input =
        name.find(kPercent) >= 0 ? getAttributeValue(list, name) : getAttributeValue2(list, name);
    // With no value, the attribute name from the rule's own condition becomes the input text.
    if (input.isEmpty()) input = parseRuleAttribute(rule);
    cwstring out = buildEnvAssignment(rule, input);
    // Appended outputs can be looked up by later slots and by the group templates below.
    if (!out.isEmpty()) list.push_back(out);
  }

  // The list holds directory data of the user: dumped only where the trace already shows it.
  if (trace_.passes(16)) dumpUserValues(list, trace_.dispatcher());

  std::vector<cwstring> groups;
  for (int slot = 0; slot < LdapConfig::ruleSlots(List::AttributeBasedGroups); ++slot) {
    if (config_.ruleSlotFree(List::AttributeBasedGroups, slot)) break;
    // Every used slot adds its expanded name, even when it is empty.
    groups.push_back(getAttributeValue(list, fromUnits(config_.ruleName(List::AttributeBasedGroups, slot))));
  }
  if (userData.exists(ids.groups.id)) {
    // Groups the token already holds follow the template groups.
    for (const cwstring& group : userData.getWStringVector(ids.groups, 1)) groups.push_back(group);
  }
  const cwstring groupMark("__GROUP__=");
  for (const cwstring& entry : list) {
    if (!entry.startsWith(groupMark)) continue;
    cwstring group = entry.substr(groupMark.length(), 0xFFFFFFFF);
    // A distinguished name gives its first value: "CN=Sales Team,OU=Groups" gives "Sales Team".
    const int32_t eq = group.find(kEquals);
    // Short entries or entries without '=' are kept whole.
    if (group.length() > 3 && eq >= 0) {
      group = group.substr(static_cast<CUINT4>(eq) + 1, 0xFFFFFFFF);
      const int32_t comma = group.find(static_cast<UINT2>(','));
      if (comma >= 0) group = group.substr(0, static_cast<CUINT4>(comma));
    }
    groups.push_back(group);
  }
  userData.setWStringVector(ids.groups, groups);
  if (trace_.passes(16)) {
    for (const cwstring& group : groups) {
      Narrow g(group);
      trace_.write(16, "Group: '%s'%s", g.c_str(), NL);
    }
  }

  const struct {
    const char* attribute;
    const Velk::DynToken::DynElementID& element;
  } singles[] = {
      {"sn", ids.surname},
      {"givenName", ids.firstName},
      {"KPXProfilePath", ids.profilePath},
      {"KPXHomeDirPath", ids.homeDirPath},
      {"KPXHomeDirDrive", ids.homeDirDrive},
      {"TVAHomeDirPath", ids.agentHomeDirPath},
  };
  for (const auto& single : singles) {
    cwstring value = getAttributeValue2(list, single.attribute);
    if (!value.isEmpty()) userData.setWString(single.element, value);
  }

  std::vector<cwstring> synced;
  // Clamped so that a count out of range in the settings cannot index past SYNC_ATTRIBUTES.
  const int32_t syncCount = std::clamp<int32_t>(config_.syncAttributeCount(), 0, LdapConfig::SYNC_ATTRIBUTES);
  for (int i = 0; i < syncCount; ++i) {
    const cwstring name = fromUnits(config_.SyncAttributes(i));
    cwstring value = getAttributeValue2(list, name);
    if (!value.isEmpty()) synced.push_back(concat(name, "=", value));
  }
  // The element is written only when at least one value was found, so otherwise it keeps its
  // contents.
  if (!synced.empty()) userData.setWStringVector(ids.syncAttributes, synced);

  // Every slot is cleared, so slots beyond this run's rules read back empty through ouResult.
  for (cwstring& result : ouResults_) result.clear();
  cwstring orgUnit;
  for (int slot = 0; slot < LdapConfig::ruleSlots(List::AttributeBasedOU); ++slot) {
    if (config_.ruleSlotFree(List::AttributeBasedOU, slot)) break;
    const cwstring name = fromUnits(config_.ruleName(List::AttributeBasedOU, slot));
    // The rule is the first half of the slot's value; the second half is where results used to be kept.
    const cwstring rule = fromUnits(config_.unitsAt(LdapConfig::ruleValueOffset(List::AttributeBasedOU, slot),
                                                    LdapConfig::RULE_NAME_UNITS));
    // The slot name and rule are expanded together as "name=rule", so placeholders in either are
    // filled.
    ouResults_[slot] = cutOuText(getAttributeValue(list, concat(name, "=", rule)), "OU rule result");
    if (slot > 0) orgUnit.append(",");
    // Results are joined with commas in slot order; an empty result falls back to the rule's
    // condition attribute name.
    orgUnit.append(ouResults_[slot].isEmpty() ? parseRuleAttribute(rule) : ouResults_[slot]);
  }
  orgUnit = cutOuText(orgUnit, "OU");
  if (!orgUnit.isEmpty()) {
    userData.setWString(ids.orgUnit, orgUnit);
    Narrow o(orgUnit);
    trace_.write(16, "OU: '%s'%s", o.c_str(), NL);
  }
}

const cwstring& AttributeMapping::ouResult(CUINT4 slot) const {
  static const cwstring empty;
  // The function-local static gives out-of-range slots a reference that stays valid.
  return slot < ouResults_.size() ? ouResults_[slot] : empty;
}

cwstring AttributeMapping::cutOuText(const cwstring& text, const char* what) {
  // Example: a 300-unit text keeps its first 255 units and writes a level-1 trace line.
  if (text.length() <= OU_TEXT_MAX) return text;
  Narrow t(text);
  trace_.write(1, "%s longer than %u characters cut: '%s'%s", what, OU_TEXT_MAX, t.c_str(), NL);
  return text.substr(0, OU_TEXT_MAX);
}
