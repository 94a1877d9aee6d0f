/*
 * Checks the byte image behind LdapConfig, which every setter writes into. Integer fields are
 * stored as 4 little-endian bytes, wide text as 16-bit little-endian units, and the CA file path
 * as 8-bit characters. Each field has a fixed offset and width, and a text field always keeps one
 * terminating zero, so a value that is too long is cut and the setter returns false. The golden
 * test fills every field and rebuilds the image by hand, using the published offsets and the
 * rule-slot sizes written as literal numbers. Any byte that differs between the two images is a
 * failure.
 */
#include "proxy/LdapConfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Velk/Exception.h"

using RuleList = LdapConfig::RuleList;

namespace {

// Every field set to a value of its own; the image must hold each exactly at its offset in
// little-endian order and nothing anywhere else.
TEST(LdapConfig, GoldenOffsets) {
  LdapConfig c;
  std::vector<uint8_t> want(LdapConfig::SIZE, 0);
  // Writes v low byte first. The first value, -0x01020304, is 0xFEFDFCFC as unsigned, so it lands
  // as FC FC FD FE.
  auto putInt = [&](size_t off, int32_t v) {
    for (int i = 0; i < 4; i++) {
      want[off + i] = uint8_t(uint32_t(v) >> (8 * i));
    }
  };
  auto putUnits = [&](size_t off, const std::u16string& t) {
    for (size_t i = 0; i < t.size(); i++) {
      want[off + 2 * i] = uint8_t(t[i]);
      want[off + 2 * i + 1] = uint8_t(t[i] >> 8);
    }
  };
  struct IntField {
    size_t offset;
    void (LdapConfig::*set)(int32_t);
    int32_t (LdapConfig::*get)() const;
  };
  const IntField ints[] = {
      {LdapConfig::PortLDAPOffset, &LdapConfig::setPortLDAP, &LdapConfig::PortLDAP},
      {LdapConfig::PortLDAPSOffset, &LdapConfig::setPortLDAPS, &LdapConfig::PortLDAPS},
      {LdapConfig::LDAPVersionOffset, &LdapConfig::setLDAPVersion, &LdapConfig::LDAPVersion},
      {LdapConfig::LDAPAppendBaseDNOffset, &LdapConfig::setLDAPAppendBaseDN, &LdapConfig::LDAPAppendBaseDN},
      {LdapConfig::LDAPEnableSSLOffset, &LdapConfig::setLDAPEnableSSL, &LdapConfig::LDAPEnableSSL},
      {LdapConfig::LDAPTimeoutOffset, &LdapConfig::setLDAPTimeout, &LdapConfig::LDAPTimeout},
      {LdapConfig::LDAPServerTypOffset, &LdapConfig::setLDAPServerTyp, &LdapConfig::LDAPServerTyp},
      {LdapConfig::ouSearchListSetOffset, &LdapConfig::setOuSearchListSet, &LdapConfig::ouSearchListSet},
      {LdapConfig::LDAPGroupTypesOffset, &LdapConfig::setLDAPGroupTypes, &LdapConfig::LDAPGroupTypes},
      {LdapConfig::LDAPSearchForUserOffset, &LdapConfig::setLDAPSearchForUser,
       &LdapConfig::LDAPSearchForUser},
      {LdapConfig::EnableSyncAttributesOffset, &LdapConfig::setEnableSyncAttributes,
       &LdapConfig::EnableSyncAttributes},
      {LdapConfig::syncAttributeCountOffset, &LdapConfig::setSyncAttributeCount,
       &LdapConfig::syncAttributeCount},
  };
  // Adding 0x01010101 at each step gives every integer field a different value, so an offset
  // shared by two fields, or a getter reading a neighbour's offset, shows up. The second value is
  // -0x00010203.
  int32_t n = -0x01020304;
  for (const IntField& f : ints) {
    (c.*f.set)(n);
    EXPECT_EQ((c.*f.get)(), n);
    putInt(f.offset, n);
    n += 0x01010101;
  }
  struct TextField {
    size_t offset;
    size_t units;
    bool (LdapConfig::*set)(std::u16string_view);
  };
  const TextField texts[] = {
      {LdapConfig::LDAPHostNameOffset, 256, &LdapConfig::setLDAPHostName},
      {LdapConfig::LDAPBaseDNOffset, 256, &LdapConfig::setLDAPBaseDN},
      {LdapConfig::LDAPUserDNPrefixOffset, 64, &LdapConfig::setLDAPUserDNPrefix},
      {LdapConfig::LDAPUserDNSuffixOffset, 256, &LdapConfig::setLDAPUserDNSuffix},
      {LdapConfig::LDAPOUPrefixOffset, 256, &LdapConfig::setLDAPOUPrefix},
      {LdapConfig::LDAPOUSuffixOffset, 256, &LdapConfig::setLDAPOUSuffix},
      {LdapConfig::LDAPGroupsSearchBaseOffset, 260, &LdapConfig::setLDAPGroupsSearchBase},
  };
  for (const TextField& f : texts) {
    // Filled to the last unit but one, so both the field's start and its end are checked.
    std::u16string t(f.units - 1, u'\u0100');
    // U+0100 is stored as 00 01 and U+20AC as AC 20, so a byte-order mistake changes the image.
    // The field's last unit is left zero for the terminator.
    t[0] = u'\u20AC';
    EXPECT_TRUE((c.*f.set)(t));
    putUnits(f.offset, t);
  }
  EXPECT_TRUE(c.setLDAPSSLCACertFile(std::string(1023, 'c')));
  for (size_t i = 0; i < 1024; i++) {
    // 1023 'c' bytes followed by the zero terminator fill the 1024-byte field exactly.
    want[LdapConfig::LDAPSSLCACertFileOffset + i] = i < 1023 ? 'c' : 0;
  }
  ASSERT_TRUE(c.setLDAPOUSearchList(63, u"ou=last"));
  putUnits(LdapConfig::LDAPOUSearchListOffset + 63 * 512, u"ou=last");
  ASSERT_TRUE(c.setSyncAttributes(19, u"mail"));
  putUnits(LdapConfig::SyncAttributesOffset + 19 * 520, u"mail");
  struct Rule {
    RuleList list;
    int slot;
    size_t nameOffset;
    size_t valueUnits;
  };
  // A rule slot is a 256-unit name (512 bytes) followed by its value. For groups that is 512 +
  // 2816*2 = 6144 bytes per slot, and for the other two lists 512 + 512*2 = 1536, so slot 9 of the
  // groups list starts at 239048 + 9*6144.
  for (const Rule& r : {Rule{RuleList::AttributeBasedGroups, 9, 239048 + 9 * 6144, 2816},
                        Rule{RuleList::AttributeBasedEnvironment, 29, 300488 + 29 * 1536, 512},
                        Rule{RuleList::AttributeBasedOU, 9, 363984 + 9 * 1536, 512}}) {
    ASSERT_TRUE(c.setRuleName(r.list, r.slot, u"n"));
    ASSERT_TRUE(c.setRuleValue(r.list, r.slot, std::u16string(r.valueUnits - 1, u'v')));
    EXPECT_EQ(LdapConfig::ruleNameOffset(r.list, r.slot), r.nameOffset);
    putUnits(r.nameOffset, u"n");
    putUnits(r.nameOffset + 512, std::u16string(r.valueUnits - 1, u'v'));
  }

  const auto image = c.bytes();
  ASSERT_EQ(image.size(), 453048u);
  size_t wrong = 0;
  for (size_t i = 0; i < image.size(); i++)
    if (image[i] != want[i] && wrong++ < 5) ADD_FAILURE() << "byte " << i << " is " << int(image[i]);
  EXPECT_EQ(wrong, 0u);
}

TEST(LdapConfig, LongValuesAreCutAndLeaveNothingBehind) {
  LdapConfig c;
  // The prefix field holds 64 units, so 100 units are cut to 63 and the last unit, bytes 126 and
  // 127, stays zero.
  EXPECT_FALSE(c.setLDAPUserDNPrefix(std::u16string(100, u'p')));
  EXPECT_EQ(c.LDAPUserDNPrefix(), std::u16string(63, u'p'));
  EXPECT_EQ(c.bytes()[LdapConfig::LDAPUserDNPrefixOffset + 126], 0);
  EXPECT_EQ(c.bytes()[LdapConfig::LDAPUserDNSuffixOffset], 0);  // the next field is untouched
  EXPECT_TRUE(c.setLDAPUserDNPrefix(u"cn="));
  // "cn=" takes 6 bytes. Every later byte of the field must be zero again, so none of the earlier
  // 63 'p' units remain.
  for (size_t i = 6; i < 128; i++) EXPECT_EQ(c.bytes()[LdapConfig::LDAPUserDNPrefixOffset + i], 0) << i;
  EXPECT_FALSE(c.setLDAPSSLCACertFile(std::string(2000, 'f')));
  EXPECT_EQ(c.LDAPSSLCACertFile().size(), 1023u);
  EXPECT_FALSE(c.setRuleName(RuleList::AttributeBasedOU, 0, std::u16string(300, u'n')));
  EXPECT_EQ(c.ruleName(RuleList::AttributeBasedOU, 0).size(), 255u);
  c.freeRuleSlot(RuleList::AttributeBasedOU, 0);
  EXPECT_TRUE(c.ruleSlotFree(RuleList::AttributeBasedOU, 0));
  // AttributeBasedOU slots end at 9, as the golden test uses slot 9 as its last.
  EXPECT_THROW(c.ruleName(RuleList::AttributeBasedOU, 10), Velk::Exception);
  // A 4-byte integer at SIZE - 2 would run past the image, so setIntAt throws instead of writing.
  EXPECT_THROW(c.setIntAt(LdapConfig::SIZE - 2, 1), Velk::Exception);
}

}  // namespace
