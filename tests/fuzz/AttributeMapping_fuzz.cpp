// The attribute mapping on arbitrary rules and attribute lists: it must end (placeholder expansion
// bounded in passes and length), keep the organisational unit within its field, and fail, if at
// all, only with a Velk::Exception.
//
// The input is lines: "E<name>\t<rule>" an environment rule, "G<name>" a group template,
// "O<name>\t<rule>" an organisational-unit rule, "P<prefix>" LDAPUserDNPrefix, "S<name>" a
// synchronised attribute; every other line is an entry of the attribute list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "proxy/AttributeMapping.h"
#include "proxy/LdapConfig.h"
#include "proxy/ProxyTrace.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::u16string widen(std::string_view text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(c < 0x80 ? char16_t(c) : char16_t(0xFF00 | c));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using List = LdapConfig::RuleList;
  LdapConfig config;
  std::vector<Velk::cwstring> list;
  int slots[3] = {0, 0, 0};
  int sync = 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    const char kind = line.empty() ? '\0' : line[0];
    std::string_view rest = line.empty() ? line : line.substr(1);
    const size_t tab = rest.find('\t');
    std::string_view name = rest.substr(0, tab);
    std::string_view rule = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
    auto addRule = [&](List which, int& slot) {
      if (slot >= LdapConfig::ruleSlots(which) || name.empty()) return;
      config.setRuleName(which, slot, widen(name));
      config.setRuleValue(which, slot, widen(rule));
      ++slot;
    };
    if (kind == 'E') {
      addRule(List::AttributeBasedEnvironment, slots[0]);
    } else if (kind == 'G') {
      addRule(List::AttributeBasedGroups, slots[1]);
    } else if (kind == 'O') {
      addRule(List::AttributeBasedOU, slots[2]);
    } else if (kind == 'P') {
      config.setLDAPUserDNPrefix(widen(rest));
    } else if (kind == 'S' && sync < LdapConfig::SYNC_ATTRIBUTES) {
      config.setSyncAttributes(sync++, widen(rest));
      config.setSyncAttributeCount(sync);
    } else {
      list.emplace_back(std::string(line).c_str(), static_cast<CUINT4>(line.size()));
    }
  }
  ProxyTrace trace(nullptr, 2);
  AttributeMapping mapping(config, trace);
  UserTokenIDs ids;
  Velk::DynToken::DynToken user(TOKEN_USER);
  const size_t before = list.size();
  try {
    mapping.mapUserAttributes(user, list);
    check(list.size() >= before + 1 && list.size() <= before + 1 + 30);
    check(user.getWString(ids.orgUnit, 0).length() <= AttributeMapping::OU_TEXT_MAX);
    for (CUINT4 k = 0; k < AttributeMapping::OU_SLOTS; ++k)
      check(mapping.ouResult(k).length() <= AttributeMapping::OU_TEXT_MAX);
    for (const Velk::cwstring& entry : list) {
      check(entry.length() <= (1u << 20));
    }
  } catch (const Velk::Exception&) {
  }
  return 0;
}
