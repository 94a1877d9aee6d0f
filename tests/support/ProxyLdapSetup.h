// What the tests of the proxy's attribute mapping, LDAP verification and replicator requests share:
// a worker's trace (into a file, up to level 16), its LDAP settings and its attribute mapping.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Velk/cwstring.h"
#include "globals/SyncLog.h"
#include "proxy/AttributeMapping.h"
#include "proxy/LdapConfig.h"
#include "proxy/ProxyTrace.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLog.h"

namespace velktest {

// The 8-bit copy of a string (the low byte of each unit), for comparisons.
inline std::string narrow(const Velk::cwstring& text) {
  Velk::cwstring copy(text);
  return std::string(copy.c_str(), copy.length());
}
inline std::vector<std::string> narrow(const std::vector<Velk::cwstring>& texts) {
  std::vector<std::string> out;
  for (const Velk::cwstring& t : texts) out.push_back(narrow(t));
  return out;
}
inline std::vector<Velk::cwstring> texts(std::initializer_list<const char*> items) {
  std::vector<Velk::cwstring> out;
  for (const char* item : items) out.emplace_back(item);
  return out;
}

struct ProxyLdapSetup {
  using List = LdapConfig::RuleList;

  TempDir dir;
  std::unique_ptr<SyncLog> log = makeTraceLog(dir.file("trace.log"), 5);
  ProxyTrace trace{log.get(), CAT_LOGIC1};
  LdapConfig config;
  AttributeMapping mapping{config, trace};

  // The next free slot of a rule list gets name and value.
  void rule(List list, const std::u16string& name, const std::u16string& value) {
    for (int slot = 0; slot < LdapConfig::ruleSlots(list); ++slot) {
      if (!config.ruleSlotFree(list, slot)) continue;
      config.setRuleName(list, slot, name);
      config.setRuleValue(list, slot, value);
      return;
    }
  }
  void syncAttributes(std::initializer_list<std::u16string> names) {
    int i = 0;
    for (const std::u16string& name : names) config.setSyncAttributes(i++, name);
    config.setSyncAttributeCount(i);
  }
  std::string traceText() const { return readFile(dir.file("trace.log")); }
  bool traced(const std::string& text) const { return traceText().find(text) != std::string::npos; }
};

}  // namespace velktest
