/*
 * Tests for AttributeMapping, which reads a list of "name=value" attribute texts, writes values
 * into a user DynToken and appends environment assignments to the same list. The fixture gets
 * config, mapping, rule and traced from ProxyLdapSetup. Rules go into the
 * AttributeBasedEnvironment, AttributeBasedGroups and AttributeBasedOU lists, and then
 * mapUserAttributes runs. The static helpers buildEnvAssignment, buildEnvValue and
 * parseRuleAttribute are checked on their own for the rule syntax of '<' and '>' markers and
 * "(items:attribute)" filters. Further cases cover lookup, placeholder expansion and its bounds,
 * groups, synchronised attributes and the 255-unit organisational-unit field.
 */
#include "proxy/AttributeMapping.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "tests/support/ProxyLdapSetup.h"

using Velk::cwstring;
using Velk::DynToken::DynToken;
using velktest::narrow;
using velktest::texts;
using List = LdapConfig::RuleList;

namespace {

class AttributeMappingTest : public ::testing::Test, protected velktest::ProxyLdapSetup {
 protected:
  // Narrows the first string of element id.
  std::string value(const DynToken& user, const Velk::DynToken::DynElementID& id) {
    return narrow(user.getWString(id, 1));
  }
  UserTokenIDs ids;
};

TEST_F(AttributeMappingTest, WorkedExampleEndToEnd) {
  // With the "uid=" prefix, the user name comes from uid, upper-cased: maple gives MAPLE.
  config.setLDAPUserDNPrefix(u"uid=");
  rule(List::AttributeBasedEnvironment, u"department", u"DEPT");
  rule(List::AttributeBasedEnvironment, u"%department%_%location%", u"SITE");
  // One '>' drops one leading unit, so 0471 becomes 471.
  rule(List::AttributeBasedEnvironment, u"phone", u">AREA");
  // The filter item 0 matches 0471, so the unit is dropped; the "!0" below negates the filter, so
  // 0471 stays whole.
  rule(List::AttributeBasedEnvironment, u"phone", u">(0:phone)NUM");
  rule(List::AttributeBasedEnvironment, u"phone", u">(!0:phone)NUM2");
  rule(List::AttributeBasedEnvironment, u"fax", u"<(x:fax)FAX");
  rule(List::AttributeBasedGroups, u"%department%_staff", u"");
  rule(List::AttributeBasedOU, u"ou", u"%department%");
  std::vector<cwstring> list = texts({"uid=maple", "department=Sales", "location=North", "phone=0471",
                                      "sn=Stone", "__GROUP__=CN=Sales Team,OU=Groups,DC=corp"});
  DynToken user(TOKEN_USER);

  // After the 6 inputs, mapUserAttributes appends "username=" and then one assignment per
  // environment rule, in rule order.
  mapping.mapUserAttributes(user, list);

  EXPECT_EQ(value(user, ids.userName), "MAPLE");
  const std::vector<std::string> all = narrow(list);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 6, all.end()),
            (std::vector<std::string>{"username=MAPLE", "DEPT=Sales", "SITE=Sales_North", "AREA=471",
                                      "NUM=471", "NUM2=0471", "FAX=fax"}));
  // Group templates come first, followed by the CN taken from each __GROUP__ distinguished name.
  EXPECT_EQ(narrow(user.getWStringVector(ids.groups, 1)),
            (std::vector<std::string>{"Sales_staff", "Sales Team"}));
  EXPECT_EQ(value(user, ids.surname), "Stone");
  // orgUnit is the OU rule name joined to its expanded value.
  EXPECT_EQ(value(user, ids.orgUnit), "ou=Sales");
  EXPECT_EQ(narrow(mapping.ouResult(0)), "ou=Sales");
  // Attributes missing from the list leave their elements absent.
  EXPECT_FALSE(user.exists(ids.firstName.id));
  EXPECT_FALSE(user.exists(ids.syncAttributes.id));
  EXPECT_TRUE(traced("getAttributeValue2: 'uid' = 'maple'"));
  EXPECT_TRUE(traced("Replacing in '%department%_staff': '%department%'->'Sales' = 'Sales_staff'"));
  EXPECT_TRUE(traced("Group: 'Sales Team'"));
  EXPECT_TRUE(traced("OU: 'ou=Sales'"));
  EXPECT_TRUE(traced("SITE=Sales_North")) << "the list is dumped at the debug level";
}

TEST(AttributeMappingRules, RuleForms) {
  struct Case {
    const char* rule;
    const char* value;
    const char* assignment;
    const char* valueOnly;
  } cases[] = {
      {"DEPT", "Sales", "DEPT=Sales", "Sales"},
      {"HOME=/srv/%s", "0471", "HOME=/srv/0471", "HOME=/srv/0471"},
      {"%s-%s", "ab", "ab-ab", "ab-ab"},
      {"<<CODE", "0471", "CODE=04", "04"},
      {"><MID", "0471", "MID=47", "47"},
      {">>>>>AREA", "0471", "AREA=", ""},
      {">>>>AREA", "0471", "AREA=", ""},
      {">>>>>X=%s", "0471", "X=%s=", "X="},
      {">AREA", "", "AREA=", ""},
      {">NUM=+49%s", "0471", "NUM=+49471", "NUM=+49471"},
      {">(0:phone)NUM", "0471", "NUM=471", "NUM"},
      {">(!0:phone)NUM2", "0471", "NUM2=0471", "NUM2"},
      {">(!9;!8)N", "0471", "N=471", "N"},  // negative list, matched by none: trimmed
      {">(!0,8)N", "8123", "N=8123", "N"},  // "!" only on the first item decides
      {">(x,04)N", "0471", "N=471", "N"},   // any item matches
      {">(x,!)N", "0471", "N=0471", "N"},   // an item of only "!" matches nothing
      {">(!)N", "0471", "N=471", "N"},      // ... so a negative list of it accepts all
      {">(:phone)NUM", "0471", "", ""},     // empty item list
      {">()NUM", "0471", "", ""},
      {">(0:phone NUM", "0471", "", ""},       // no ")"
      {">(0)T%s", "0471", "T%s=471", "T471"},  // the target is literal for the assignment
      {">>(0)T", "0", "T=", "T"},              // accepted but shorter than the markers
      {"<(x:fax)FAX", "fax", "FAX=fax", "FAX"},
      {"", "v", "=v", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on " + c.value);
    // Each '>' drops a leading unit and each '<' a trailing one; more markers than units leave
    // nothing, and "<<CODE" on 0471 gives 04. A target holding '=' or %s is a template with %s
    // filled in; otherwise the assignment is target=value. With a filter, (0) and (x,04) on 0471
    // trim, (!0) keeps, and buildEnvValue returns the target with %s filled. An empty item list or
    // a missing ')' gives empty results.
    EXPECT_EQ(narrow(AttributeMapping::buildEnvAssignment(cwstring(c.rule), cwstring(c.value))),
              c.assignment);
    EXPECT_EQ(narrow(AttributeMapping::buildEnvValue(cwstring(c.rule), cwstring(c.value))), c.valueOnly);
  }
  struct Attr {
    const char* rule;
    const char* attribute;
  } attrs[] = {{">(0:phone)NUM", "phone"}, {"<>(a,b:fax)X", "fax"}, {">(0)NUM", ""},
               {"(0:phone)NUM", ""},       {">NUM:x", ""},          {">(0:phone", ""}};
  for (const Attr& a : attrs)
    EXPECT_EQ(narrow(AttributeMapping::parseRuleAttribute(cwstring(a.rule))), a.attribute);
}

TEST_F(AttributeMappingTest, LookupTakesTheLastEntryAndSkipsEntriesWithoutEquals) {
  std::vector<cwstring> list = texts({"a=1", "b", "a=2", "c=x=y", "b=", "a=", "=empty"});
  // The last entry with an exactly matching name wins and its text after the first '=' is taken,
  // so "a=" beats "a=2" and "c=x=y" gives "x=y".
  EXPECT_EQ(narrow(mapping.getAttributeValue2(list, "a")), "") << "a later empty value wins";
  EXPECT_EQ(narrow(mapping.getAttributeValue2(list, "c")), "x=y");
  EXPECT_EQ(narrow(mapping.getAttributeValue2(list, "b")), "");
  EXPECT_EQ(narrow(mapping.getAttributeValue2(texts({"b"}), "b")), "");
  // Entries without '=' are skipped, and the empty name matches "=empty".
  EXPECT_EQ(narrow(mapping.getAttributeValue2(list, "")), "empty");
  EXPECT_EQ(narrow(mapping.getAttributeValue2(list, "zz")), "");
  // "ab=2" does not match the name a.
  EXPECT_EQ(narrow(mapping.getAttributeValue2(texts({"a=1", "ab=2"}), cwstring("a").w_str())), "1");
}

TEST_F(AttributeMappingTest, ExpansionAndItsBounds) {
  std::vector<cwstring> list = texts({"department=Sales", "location=North", "self=%self%",
                                      "twice=%twice%%twice%", "p=50%", "x=%y%", "y=%x%"});
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"%department%-%location%", "Sales-North"},
      {"plain", "plain"},
      {"50%", ""},
      {"%department%-50%", "Sales-50%"},
      {"%%x", "x"},
      {"%missing%", ""},
      {"%p%", "50%"},  // the value's own lone "%" stays
  };
  for (const Case& c : cases)
    EXPECT_EQ(narrow(mapping.getAttributeValue(list, cwstring(c.text))), c.result) << c.text;

  // Values that bring their placeholders back end after a bounded number of passes and length.
  const auto start = std::chrono::steady_clock::now();
  for (const char* text : {"%self%", "%twice%", "%x%"}) {
    // Self-referencing values stop after bounded passes, within MAX_EXPANDED_UNITS and still
    // holding a '%'.
    cwstring result = mapping.getAttributeValue(list, cwstring(text));
    EXPECT_LE(result.length(), AttributeMapping::MAX_EXPANDED_UNITS) << text;
    EXPECT_GE(result.find(static_cast<UINT2>('%')), 0) << text;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(traced("getAttributeValue: expansion of '%twice%"));
  // A value too long to be put in even once is never put in.
  std::vector<cwstring> huge;
  huge.emplace_back(("big=" + std::string(AttributeMapping::MAX_EXPANDED_UNITS + 10, 'b')).c_str());
  // The value exceeds MAX_EXPANDED_UNITS, so the whole result is empty, not "<>".
  EXPECT_EQ(narrow(mapping.getAttributeValue(huge, cwstring("<%big%>"))), "");
}

TEST_F(AttributeMappingTest, UserNameNeedsAPrefixOfTwoUnits) {
  for (std::u16string prefix : {u"", u"u"}) {
    // The prefixes "" and "u" are shorter than two units, so no userName is set, yet "username="
    // is still appended.
    config.setLDAPUserDNPrefix(prefix);
    std::vector<cwstring> list = texts({"uid=maple", "u=x"});
    DynToken user(TOKEN_USER);
    mapping.mapUserAttributes(user, list);
    EXPECT_FALSE(user.exists(ids.userName.id));
    EXPECT_EQ(narrow(list.back()), "username=");
  }
  config.setLDAPUserDNPrefix(u"cn=");
  std::vector<cwstring> list = texts({"uid=maple"});
  DynToken user(TOKEN_USER);
  user.setWString(ids.userName, cwstring("kept"));
  // Prefix cn= with no cn attribute leaves the name the token already held.
  mapping.mapUserAttributes(user, list);
  EXPECT_EQ(value(user, ids.userName), "kept") << "an absent attribute leaves the name";
  EXPECT_EQ(narrow(list.back()), "username=");
}

TEST_F(AttributeMappingTest, EnvironmentTableEndsAtTheFirstEmptyNameAndHoldsThirty) {
  for (int slot = 0; slot < 30; ++slot) {
    // Slot s is named 'a', then 'A' + s%26, then '0' + s/26, so slot 29 is aD1.
    std::u16string n =
        u"a" + std::u16string(1, char16_t('A' + slot % 26)) + std::u16string(1, char16_t('0' + slot / 26));
    config.setRuleName(List::AttributeBasedEnvironment, slot, n);
    config.setRuleValue(List::AttributeBasedEnvironment, slot, u"OUT" + n);
  }
  std::vector<cwstring> list = texts({"aA0=first", "aD1=last"});
  DynToken user(TOKEN_USER);
  mapping.mapUserAttributes(user, list);
  std::vector<std::string> out = narrow(list);
  EXPECT_NE(std::find(out.begin(), out.end(), "OUTaA0=first"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "OUTaD1=last"), out.end()) << "the 30th slot is read";
  // 2 inputs, plus username, plus one assignment for each of the 30 slots, including slots whose
  // attribute is absent.
  EXPECT_EQ(out.size(), 2u + 1u + 30u);

  // Freeing slot 1 ends the table there, so aC0 in slot 2 is never read.
  config.freeRuleSlot(List::AttributeBasedEnvironment, 1);
  list = texts({"aA0=first", "aC0=third"});
  mapping.mapUserAttributes(user, list);
  EXPECT_EQ(narrow(list), (std::vector<std::string>{"aA0=first", "aC0=third", "username=", "OUTaA0=first"}));
}

TEST_F(AttributeMappingTest, GroupsFromTemplatesExistingGroupsAndDistinguishedNames) {
  rule(List::AttributeBasedGroups, u"%dept%_staff", u"ignored");
  rule(List::AttributeBasedGroups, u"%missing%", u"");
  rule(List::AttributeBasedGroups, u"fixed", u"");
  std::vector<cwstring> list =
      texts({"dept=Ops", "__GROUP__=abc", "__GROUP__=Admins", "__GROUP__=CN=Sales Team,OU=x",
             "__GROUP__=cn=Solo", "__GROUP__=a=b", "__GROUP__", "x__GROUP__=no"});
  DynToken user(TOKEN_USER);
  user.setWStringVector(ids.groups, texts({"client1", "client2"}));
  mapping.mapUserAttributes(user, list);
  // Templates come first in rule order, with their rule values ignored and %missing% giving "".
  // Next come the groups the token held, then each __GROUP__ value, cut to its CN when it begins
  // with CN= or cn=. "__GROUP__" without '=' and "x__GROUP__" add nothing.
  EXPECT_EQ(narrow(user.getWStringVector(ids.groups, 1)),
            (std::vector<std::string>{"Ops_staff", "", "fixed", "client1", "client2", "abc", "Admins",
                                      "Sales Team", "Solo", "a=b"}));

  // No template, no groups, no DN: the groups element is still written, empty.
  config.clear();
  DynToken plain(TOKEN_USER);
  std::vector<cwstring> none;
  mapping.mapUserAttributes(plain, none);
  EXPECT_TRUE(plain.exists(ids.groups.id));
  EXPECT_TRUE(plain.getWStringVector(ids.groups, 1).empty());
}

TEST_F(AttributeMappingTest, SingleAndSynchronisedAttributes) {
  syncAttributes({u"mail", u"phone", u"absent"});
  std::vector<cwstring> list =
      texts({"sn=Stone", "givenName=Ann", "KPXProfilePath=\\\\p", "KPXHomeDirPath=/h",
             "KPXHomeDirDrive=H:", "TVAHomeDirPath=/agent", "mail=a@b", "phone="});
  DynToken user(TOKEN_USER);
  user.setWString(ids.homeDirPath, cwstring("/client"));
  mapping.mapUserAttributes(user, list);
  EXPECT_EQ(value(user, ids.surname), "Stone");
  EXPECT_EQ(value(user, ids.firstName), "Ann");
  EXPECT_EQ(value(user, ids.profilePath), "\\\\p");
  // The list's value replaces the /client that the token held.
  EXPECT_EQ(value(user, ids.homeDirPath), "/h");
  EXPECT_EQ(value(user, ids.homeDirDrive), "H:");
  EXPECT_EQ(value(user, ids.agentHomeDirPath), "/agent");
  // Only synchronised attributes with a non-empty value are stored, as name=value, so the empty
  // phone and the missing absent are left out.
  EXPECT_EQ(narrow(user.getWStringVector(ids.syncAttributes, 1)), (std::vector<std::string>{"mail=a@b"}));

  // Values all absent or empty leave what the token held.
  DynToken other(TOKEN_USER);
  other.setWString(ids.surname, cwstring("Kept"));
  other.setWStringVector(ids.syncAttributes, texts({"old=1"}));
  std::vector<cwstring> empty = texts({"sn=", "phone="});
  mapping.mapUserAttributes(other, empty);
  EXPECT_EQ(value(other, ids.surname), "Kept");
  EXPECT_EQ(narrow(other.getWStringVector(ids.syncAttributes, 1)), (std::vector<std::string>{"old=1"}));
}

TEST_F(AttributeMappingTest, OrganisationalUnitJoinsSlotsAndStaysInItsField) {
  rule(List::AttributeBasedOU, u"ou", u"%");
  rule(List::AttributeBasedOU, u"ou", u"%dept%");
  rule(List::AttributeBasedOU, u"ou", u"%missing%");
  std::vector<cwstring> list = texts({"dept=Sales"});
  DynToken user(TOKEN_USER);
  mapping.mapUserAttributes(user, list);
  // Slot results are joined by ','. A lone "%" gives an empty slot 0, hence the leading ',';
  // %missing% gives "ou=".
  EXPECT_EQ(value(user, ids.orgUnit), ",ou=Sales,ou=");
  EXPECT_EQ(narrow(mapping.ouResult(0)), "");
  EXPECT_EQ(narrow(mapping.ouResult(2)), "ou=");

  // A slot without result gives the attribute its rule names.
  config.clear();
  rule(List::AttributeBasedOU, u"ou", u"%dept%");
  rule(List::AttributeBasedOU, u"c", u">(x:country)%");
  list = texts({"dept=Sales"});
  mapping.mapUserAttributes(user, list);
  EXPECT_EQ(value(user, ids.orgUnit), "ou=Sales,country");

  // Long results are cut to their 255-unit field, and so is the joined text.
  config.clear();
  rule(List::AttributeBasedOU, u"ou", u"%long%");
  rule(List::AttributeBasedOU, u"ou", u"%long%");
  list = texts({});
  list.emplace_back(("long=" + std::string(400, 'L')).c_str());
  mapping.mapUserAttributes(user, list);
  EXPECT_EQ(mapping.ouResult(0).length(), AttributeMapping::OU_TEXT_MAX);
  EXPECT_EQ(user.getWString(ids.orgUnit, 1).length(), AttributeMapping::OU_TEXT_MAX);
  EXPECT_TRUE(traced("OU longer than 255 characters cut"));

  // No rules: the results of the last run are gone and orgUnit stays as it was.
  config.clear();
  mapping.mapUserAttributes(user, list);
  EXPECT_EQ(mapping.ouResult(0).length(), 0u);
  EXPECT_EQ(user.getWString(ids.orgUnit, 1).length(), AttributeMapping::OU_TEXT_MAX);
}

}  // namespace
