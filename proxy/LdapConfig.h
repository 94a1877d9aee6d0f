// The LDAP settings that the proxy hands to the LDAP helper program.
//
// The record is the exact little-endian byte image that starts the shared-memory request the helper
// reads: 453,048 bytes, integers 32-bit signed little-endian, 16-bit texts as little-endian units
// zero-terminated within their width, one 8-bit text. Every byte not named here stays zero; the
// request writer fills some of them per request and the helper answers into others. The image
// lives in an owned heap block and is written byte by byte; nothing overlays it with a struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

class LdapConfig {
 public:
  static constexpr size_t SIZE = 453048;

  // Offsets of the fields from the start of the image.
  static constexpr size_t LDAPHostNameOffset = 3612;
  static constexpr size_t PortLDAPOffset = 4132;
  static constexpr size_t PortLDAPSOffset = 4136;
  static constexpr size_t LDAPVersionOffset = 4140;
  static constexpr size_t LDAPBaseDNOffset = 4144;
  static constexpr size_t LDAPUserDNPrefixOffset = 4656;
  static constexpr size_t LDAPUserDNSuffixOffset = 4784;
  static constexpr size_t LDAPOUPrefixOffset = 5296;
  static constexpr size_t LDAPOUSuffixOffset = 5808;
  static constexpr size_t LDAPAppendBaseDNOffset = 6320;
  static constexpr size_t LDAPEnableSSLOffset = 7348;
  static constexpr size_t LDAPTimeoutOffset = 7352;
  static constexpr size_t LDAPServerTypOffset = 7356;
  static constexpr size_t LDAPSSLCACertFileOffset = 8724;
  static constexpr size_t ouSearchListSetOffset = 205244;
  static constexpr size_t LDAPOUSearchListOffset = 205248;
  static constexpr size_t AttributeBasedGroupsOffset = 239048;
  static constexpr size_t AttributeBasedEnvironmentOffset = 300488;
  static constexpr size_t LDAPGroupTypesOffset = 346568;
  static constexpr size_t AttributeBasedOUOffset = 363984;
  static constexpr size_t LDAPSearchForUserOffset = 379344;
  static constexpr size_t EnableSyncAttributesOffset = 409868;
  static constexpr size_t syncAttributeCountOffset = 409872;
  static constexpr size_t SyncAttributesOffset = 409876;
  static constexpr size_t LDAPGroupsSearchBaseOffset = 452520;

  // Widths of the text fields, in 16-bit units (the terminator included) or, for the 8-bit
  // text, in bytes.
  static constexpr size_t LDAPHostNameUnits = 256;
  static constexpr size_t LDAPBaseDNUnits = 256;
  static constexpr size_t LDAPUserDNPrefixUnits = 64;
  static constexpr size_t LDAPUserDNSuffixUnits = 256;
  static constexpr size_t LDAPOUPrefixUnits = 256;
  static constexpr size_t LDAPOUSuffixUnits = 256;
  static constexpr size_t LDAPGroupsSearchBaseUnits = 260;
  static constexpr size_t LDAPSSLCACertFileBytes = 1024;
  static constexpr int OU_SEARCH_LIST_ENTRIES = 64;
  static constexpr size_t OU_SEARCH_LIST_UNITS = 256;
  static constexpr int SYNC_ATTRIBUTES = 20;
  static constexpr size_t SYNC_ATTRIBUTE_UNITS = 260;
  static constexpr size_t RULE_NAME_UNITS = 256;

  // The three rule lists: AttributeBasedGroups (10 rules, values of 2816 units),
  // AttributeBasedEnvironment (30, 512) and AttributeBasedOU (10, 512). A slot is free while the
  // first unit of its name is 0.
  enum class RuleList { AttributeBasedGroups, AttributeBasedEnvironment, AttributeBasedOU };
  static constexpr int ruleSlots(RuleList list) {
    return list == RuleList::AttributeBasedEnvironment ? 30 : 10;
  }
  static constexpr size_t ruleValueUnits(RuleList list) {
    return list == RuleList::AttributeBasedGroups ? 2816 : 512;
  }
  static constexpr size_t ruleOffset(RuleList list) {
    return list == RuleList::AttributeBasedGroups        ? AttributeBasedGroupsOffset
           : list == RuleList::AttributeBasedEnvironment ? AttributeBasedEnvironmentOffset
                                                         : AttributeBasedOUOffset;
  }

  // An image of SIZE zero bytes.
  LdapConfig();
  LdapConfig(const LdapConfig& other);
  LdapConfig& operator=(const LdapConfig& other);
  LdapConfig(LdapConfig&&) noexcept;
  LdapConfig& operator=(LdapConfig&&) noexcept;
  ~LdapConfig();

  // Every byte back to zero.
  void clear();
  // The whole image, for the shared-memory writer.
  std::span<const unsigned char> bytes() const { return {image_.get(), SIZE}; }

  // Integer fields.
  int32_t PortLDAP() const { return intAt(PortLDAPOffset); }
  void setPortLDAP(int32_t v) { setIntAt(PortLDAPOffset, v); }
  int32_t PortLDAPS() const { return intAt(PortLDAPSOffset); }
  void setPortLDAPS(int32_t v) { setIntAt(PortLDAPSOffset, v); }
  int32_t LDAPVersion() const { return intAt(LDAPVersionOffset); }
  void setLDAPVersion(int32_t v) { setIntAt(LDAPVersionOffset, v); }
  int32_t LDAPAppendBaseDN() const { return intAt(LDAPAppendBaseDNOffset); }
  void setLDAPAppendBaseDN(int32_t v) { setIntAt(LDAPAppendBaseDNOffset, v); }
  int32_t LDAPEnableSSL() const { return intAt(LDAPEnableSSLOffset); }
  void setLDAPEnableSSL(int32_t v) { setIntAt(LDAPEnableSSLOffset, v); }
  int32_t LDAPTimeout() const { return intAt(LDAPTimeoutOffset); }
  void setLDAPTimeout(int32_t v) { setIntAt(LDAPTimeoutOffset, v); }
  int32_t LDAPServerTyp() const { return intAt(LDAPServerTypOffset); }
  void setLDAPServerTyp(int32_t v) { setIntAt(LDAPServerTypOffset, v); }
  int32_t ouSearchListSet() const { return intAt(ouSearchListSetOffset); }
  void setOuSearchListSet(int32_t v) { setIntAt(ouSearchListSetOffset, v); }
  int32_t LDAPGroupTypes() const { return intAt(LDAPGroupTypesOffset); }
  void setLDAPGroupTypes(int32_t v) { setIntAt(LDAPGroupTypesOffset, v); }
  int32_t LDAPSearchForUser() const { return intAt(LDAPSearchForUserOffset); }
  void setLDAPSearchForUser(int32_t v) { setIntAt(LDAPSearchForUserOffset, v); }
  int32_t EnableSyncAttributes() const { return intAt(EnableSyncAttributesOffset); }
  void setEnableSyncAttributes(int32_t v) { setIntAt(EnableSyncAttributesOffset, v); }
  int32_t syncAttributeCount() const { return intAt(syncAttributeCountOffset); }
  void setSyncAttributeCount(int32_t v) { setIntAt(syncAttributeCountOffset, v); }

  // 16-bit text fields. A setter writes the text and zero units to the end of the field; a text
  // that leaves no room for the terminator is cut to the field minus one unit and the setter
  // returns false (the caller reports the cut).
  std::u16string LDAPHostName() const { return unitsAt(LDAPHostNameOffset, LDAPHostNameUnits); }
  bool setLDAPHostName(std::u16string_view t) { return setUnitsAt(LDAPHostNameOffset, LDAPHostNameUnits, t); }
  std::u16string LDAPBaseDN() const { return unitsAt(LDAPBaseDNOffset, LDAPBaseDNUnits); }
  bool setLDAPBaseDN(std::u16string_view t) { return setUnitsAt(LDAPBaseDNOffset, LDAPBaseDNUnits, t); }
  std::u16string LDAPUserDNPrefix() const { return unitsAt(LDAPUserDNPrefixOffset, LDAPUserDNPrefixUnits); }
  bool setLDAPUserDNPrefix(std::u16string_view t) {
    return setUnitsAt(LDAPUserDNPrefixOffset, LDAPUserDNPrefixUnits, t);
  }
  std::u16string LDAPUserDNSuffix() const { return unitsAt(LDAPUserDNSuffixOffset, LDAPUserDNSuffixUnits); }
  bool setLDAPUserDNSuffix(std::u16string_view t) {
    return setUnitsAt(LDAPUserDNSuffixOffset, LDAPUserDNSuffixUnits, t);
  }
  std::u16string LDAPOUPrefix() const { return unitsAt(LDAPOUPrefixOffset, LDAPOUPrefixUnits); }
  bool setLDAPOUPrefix(std::u16string_view t) { return setUnitsAt(LDAPOUPrefixOffset, LDAPOUPrefixUnits, t); }
  std::u16string LDAPOUSuffix() const { return unitsAt(LDAPOUSuffixOffset, LDAPOUSuffixUnits); }
  bool setLDAPOUSuffix(std::u16string_view t) { return setUnitsAt(LDAPOUSuffixOffset, LDAPOUSuffixUnits, t); }
  std::u16string LDAPGroupsSearchBase() const {
    return unitsAt(LDAPGroupsSearchBaseOffset, LDAPGroupsSearchBaseUnits);
  }
  bool setLDAPGroupsSearchBase(std::u16string_view t) {
    return setUnitsAt(LDAPGroupsSearchBaseOffset, LDAPGroupsSearchBaseUnits, t);
  }

  // The 8-bit text field; the same cut rule in bytes.
  std::string LDAPSSLCACertFile() const;
  bool setLDAPSSLCACertFile(std::string_view text);

  // LDAPOUSearchList entries 0 to 63.
  std::u16string LDAPOUSearchList(int entry) const;
  bool setLDAPOUSearchList(int entry, std::u16string_view text);

  // SyncAttributes names 0 to 19.
  std::u16string SyncAttributes(int slot) const;
  bool setSyncAttributes(int slot, std::u16string_view text);

  // Rule slots: name and value of slot 0 to ruleSlots(list) - 1.
  bool ruleSlotFree(RuleList list, int slot) const;
  std::u16string ruleName(RuleList list, int slot) const;
  std::u16string ruleValue(RuleList list, int slot) const;
  bool setRuleName(RuleList list, int slot, std::u16string_view text);
  bool setRuleValue(RuleList list, int slot, std::u16string_view text);
  // Zeroes the slot's name and value, so the slot is free again.
  void freeRuleSlot(RuleList list, int slot);
  // Byte offsets of a slot's name and value, for the request writer.
  static constexpr size_t ruleNameOffset(RuleList list, int slot) {
    return ruleOffset(list) + size_t(slot) * 2 * (RULE_NAME_UNITS + ruleValueUnits(list));
  }
  static constexpr size_t ruleValueOffset(RuleList list, int slot) {
    return ruleNameOffset(list, slot) + 2 * RULE_NAME_UNITS;
  }

  // Generic field access at a byte offset; an offset or width outside the image throws
  // Velk::Exception 0x10002.
  int32_t intAt(size_t offset) const;
  void setIntAt(size_t offset, int32_t value);
  std::u16string unitsAt(size_t offset, size_t widthUnits) const;
  bool setUnitsAt(size_t offset, size_t widthUnits, std::u16string_view text);

 private:
  std::unique_ptr<unsigned char[]> image_;
};

// Every field lies inside the image and no list runs into the next field.
static_assert(LdapConfig::LDAPGroupsSearchBaseOffset + 2 * LdapConfig::LDAPGroupsSearchBaseUnits <=
              LdapConfig::SIZE);
static_assert(LdapConfig::SyncAttributesOffset +
                  2 * LdapConfig::SYNC_ATTRIBUTES * LdapConfig::SYNC_ATTRIBUTE_UNITS <=
              LdapConfig::LDAPGroupsSearchBaseOffset);
static_assert(LdapConfig::ruleNameOffset(LdapConfig::RuleList::AttributeBasedOU, 10) <=
              LdapConfig::LDAPSearchForUserOffset);
static_assert(LdapConfig::ruleNameOffset(LdapConfig::RuleList::AttributeBasedEnvironment, 30) <=
              LdapConfig::LDAPGroupTypesOffset);
static_assert(LdapConfig::ruleNameOffset(LdapConfig::RuleList::AttributeBasedGroups, 10) <=
              LdapConfig::AttributeBasedEnvironmentOffset);
static_assert(LdapConfig::LDAPOUSearchListOffset +
                  2 * LdapConfig::OU_SEARCH_LIST_ENTRIES * LdapConfig::OU_SEARCH_LIST_UNITS <=
              LdapConfig::AttributeBasedGroupsOffset);
