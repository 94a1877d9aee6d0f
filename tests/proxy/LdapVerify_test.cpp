/*
 * Tests LdapVerify against a helper program that LdapStandin installs and controls through
 * scenario lines. buildUAReq writes the request image, which holds the config fields at the same
 * offsets as LdapConfig's image, then the user name, the password, the optional new password, the
 * list of requested attribute names and a flags word at the end. LDAPVerify builds that image,
 * runs the helper, maps its exit status or signal to a result and authStatus, and writes the
 * answer back into the request's user data. The LdapStandin record reports what the helper
 * received. standinRecord() also checks that the shared memory segment named by the record's key
 * has been removed.
 */
#include "proxy/LdapVerify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "Velk/ByteCodec.h"
#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/DynToken/UserToken.h"
#include "Velk/Exception.h"
#include "Velk/Time/TTLTimer.h"
#include "proxy/LdapHelperImage.h"
#include "tests/support/LdapStandin.h"
#include "tests/support/ProxyLdapSetup.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using Velk::DynToken::DynToken;
using velktest::LdapStandin;
using velktest::narrow;
using velktest::texts;
using List = LdapConfig::RuleList;

namespace {

// Reads a request image at the offsets the helper relies on, written out here as numbers.
struct Image {
  const ByteBuffer& bytes;
  // u32 reads 4 little-endian bytes, text reads a fixed-width 8-bit field, and units reads a
  // fixed-width field of 16-bit little-endian units and narrows it.
  CUINT4 u32(CUINT4 at) const { return Velk::peekU32LE(bytes.data() + at); }
  std::string text(CUINT4 at, CUINT4 width) const {
    Velk::ByteReader in(bytes);
    in.seek(at);
    return std::string(in.fixedText(width));
  }
  std::string units(CUINT4 at, CUINT4 width) const {
    Velk::ByteReader in(bytes);
    in.seek(at);
    return narrow(in.fixedUnitsLE(width));
  }
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    // The count of requested names is at 430676 and the names follow it, each in a 260-unit
    // (520-byte) slot.
    for (CUINT4 i = 0; i < u32(430676); ++i) out.push_back(units(430680 + 520 * i, 260));
    return out;
  }
};

class LdapVerifyTest : public ::testing::Test, protected velktest::ProxyLdapSetup {
 protected:
  // The helper is installed into the fixture's directory, and the process moves into that
  // directory for the test; TearDown moves back to the directory saved here.
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previous_ = cwd;
    ASSERT_TRUE(LdapStandin::install(dir.path()));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(previous_.c_str()), 0); }

  // A SYNCUSER request of the client type whose user data carries these elements.
  DynToken request(CUINT4 clientType, const char* password, const char* webNewPassword = nullptr) {
    DynToken user(TOKEN_USER);
    user.setUINT4(userIds.requestFlags, 1);
    user.setWString(userIds.clientName, cwstring("client"));
    user.setWString(userIds.userName, cwstring("Maple"));
    user.setWString(userIds.password, cwstring(password));
    user.setWString(userIds.orgUnit, cwstring("S\xC3\xA4les"));  // UTF-8 from the client
    if (webNewPassword != nullptr) user.setWString(userIds.webNewPassword, cwstring(webNewPassword));
    DynToken r(TOKEN_SYNCUSER);
    r.setUINT4(syncIds.clientType, clientType);
    r.setDynToken(syncIds.userData, user);
    return r;
  }
  user_Token& record(DynToken& r) {
    DynToken user = r.getDynToken(syncIds.userData);
    // Every call converts the current user data into the same record_, so the record always
    // matches the request that is passed alongside it.
    Velk::DynToken::DynTokenHelper::ConvertToUserToken(user, record_.get(), nullptr);
    return *record_;
  }
  DynToken userData(DynToken& r) { return r.getDynToken(syncIds.userData); }
  CBOOL verify(DynToken& r, int32_t& authStatus) {
    Velk::Time::TTLTimer overall(60000);
    // The overall timer gives 60 seconds, so only the run settings set on ldap can end a call
    // early.
    return ldap.LDAPVerify(record(r), r, authStatus, overall, 0);
  }
  // The stand-in's record; the segment of its key must be gone.
  LdapStandin::Record standinRecord() {
    LdapStandin::Record rec = LdapStandin::record(dir.path());
    const std::string key = LdapStandin::value(rec, "key");
    EXPECT_FALSE(key.empty());
    if (!key.empty()) {
      // The segment is looked up by the key the helper received; if it is still listed, the
      // system's listing is printed to help find the leak.
      EXPECT_FALSE(velktest::segmentListed(key)) << velktest::sharedMemoryListing();
    }
    return rec;
  }

  SyncUserTokenIDs syncIds;
  UserTokenIDs userIds;
  // Base classes are built before members, so the config, mapping and trace taken from
  // ProxyLdapSetup already exist when ldap binds to them.
  LdapVerify ldap{config, mapping, trace};
  std::unique_ptr<user_Token> record_ = std::make_unique<user_Token>();
  std::string previous_;
};

TEST_F(LdapVerifyTest, RequestImageOffsetsFlagsAndNames) {
  config.setLDAPHostName(u"ldap.example");
  config.setSyncAttributeCount(1);
  config.setSyncAttributes(0, u"mail");
  rule(List::AttributeBasedEnvironment, u"objectClass", u"OC");
  rule(List::AttributeBasedEnvironment, u"cn", u"CN");
  rule(List::AttributeBasedEnvironment, u"%dept%", u"D");
  rule(List::AttributeBasedEnvironment, u"dept", u"D1");
  rule(List::AttributeBasedEnvironment, u"dept", u"D2");
  rule(List::AttributeBasedGroups, u"grp", u"");
  rule(List::AttributeBasedOU, u"ou", u"%dept%");
  // Bytes left in the result half of an OU slot never travel to the helper.
  config.setUnitsAt(LdapConfig::ruleValueOffset(List::AttributeBasedOU, 0) + 512, 256, u"stale");

  DynToken web = request(2, "secret", "newer");
  ByteBuffer image;
  ASSERT_TRUE(ldap.buildUAReq(image, record(web), web, 0));
  Image at{image};
  ASSERT_EQ(image.size(), 1103172u);
  EXPECT_EQ(at.units(3612, 256), "ldap.example");
  EXPECT_EQ(at.units(409876, 260), "mail");
  EXPECT_EQ(at.u32(409872), 1u);
  EXPECT_EQ(at.units(363984, 256), "ou");
  EXPECT_EQ(at.units(363984 + 512, 256), "%dept%");
  EXPECT_EQ(at.units(363984 + 1024, 256), "");
  // The user name appears lowercased ("Maple" becomes "maple") in an 8-bit field right after the
  // 453048 bytes of config. It is followed by the 8-bit password and new-password fields and the
  // marker.
  EXPECT_EQ(at.text(453048, 64), "maple");
  EXPECT_EQ(at.text(453176, 64), "secret");
  EXPECT_EQ(at.text(453240, 320), "newer");
  EXPECT_EQ(at.u32(453560), LdapHelperImage::REQUEST_MARKER);
  // The flags word is the last 4 bytes of the 1103172-byte image. A web client with a new password
  // gets 15, and the other cases get 13, which differs only by the value 2.
  EXPECT_EQ(at.u32(1103168), 15u);
  EXPECT_EQ(LdapVerify::requestFlags(image), 15u);
  Velk::ByteReader in(image);
  in.seek(204728);
  // The organisational unit is read as 16-bit units. The client's two UTF-8 bytes C3 A4 must
  // arrive as the single unit U+00E4, leaving five units.
  cwstring orgUnit = in.fixedUnitsLE(258);
  ASSERT_EQ(orgUnit.length(), 5u);
  EXPECT_EQ(orgUnit[1], 0x00E4) << "UTF-8 from the client becomes one unit";
  // The five KPX names sit between objectClass and the rule names, and uid, givenName and sn close
  // the list. Three rules naming dept give a single "dept", while "cn" appears twice, and the
  // groups and OU rules add no names.
  EXPECT_EQ(at.requested(),
            (std::vector<std::string>{"objectClass", "KPXProfilePath", "KPXShareName",
                                      "KPXForcePasswordChange", "KPXHomeDirPath", "KPXHomeDirDrive", "cn",
                                      "dept", "cn", "uid", "givenName", "sn"}));
  EXPECT_TRUE(traced("UAReq: 'KPXShareName'"));

  // Any other client, and a web client without a new password: flags 13, no new password.
  for (DynToken r : {request(1, "secret", "ignored"), request(2, "secret"), request(2, "secret", "")}) {
    ASSERT_TRUE(ldap.buildUAReq(image, record(r), r, 0));
    EXPECT_EQ(at.u32(1103168), 13u);
    EXPECT_EQ(at.text(453240, 320), "");
  }
}

TEST_F(LdapVerifyTest, RequestedNamesStopAtTwenty) {
  for (int n = 0; n < 10; ++n)
    rule(List::AttributeBasedEnvironment, u"env" + std::u16string(1, u'a' + n), u"X");
  DynToken r = request(1, "secret");
  ByteBuffer image;
  ASSERT_TRUE(ldap.buildUAReq(image, record(r), r, 0));
  // Ten rule names plus the ten other names fill the twenty slots exactly, so nothing is cut and
  // no truncation is traced.
  EXPECT_EQ(Image{image}.requested().size(), 20u);
  EXPECT_EQ(Image{image}.requested().back(), "sn");
  EXPECT_FALSE(traced("Too many Mapping Attributes!"));

  rule(List::AttributeBasedEnvironment, u"envk", u"X");
  ASSERT_TRUE(ldap.buildUAReq(image, record(r), r, 0));
  EXPECT_EQ(Image{image}.u32(430676), 20u);
  // One more rule makes 21 names. The count stays at 20, and the name cut from the end is "sn",
  // leaving "givenName" last.
  EXPECT_EQ(Image{image}.requested().back(), "givenName");
  EXPECT_TRUE(traced("Too many Mapping Attributes! (Truncating)"));
}

// Passwords are refused, never cut, and an empty one never reaches the helper.
TEST_F(LdapVerifyTest, PasswordsThatDoNotFitAreRefusedBeforeTheHelperRuns) {
  // The password field holds 64 bytes and the new-password field 320, and each keeps one for the
  // terminator, so 63 and 319 characters fit while 64 and 320 do not.
  const std::string p63(63, 'p'), p64(64, 'p'), w319(319, 'w'), w320(320, 'w');
  struct Case {
    CUINT4 clientType;
    std::string password;
    const char* webNewPassword;
    bool accepted;
  } cases[] = {
      {1, p63, nullptr, true},
      {1, p64, nullptr, false},
      {1, "", nullptr, false},
      {2, "pw", w319.c_str(), true},
      {2, "pw", w320.c_str(), false},
      {1, "pw", w320.c_str(), true},  // only a web client's new password is sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clientType) + " " + std::to_string(c.password.size()));
    DynToken r = request(c.clientType, c.password.c_str(), c.webNewPassword);
    ByteBuffer image;
    EXPECT_EQ(ldap.buildUAReq(image, record(r), r, 0), c.accepted);
    if (!c.accepted) {
      // The record file is removed before the call, so an empty record afterwards shows the helper
      // was not started for a refused request.
      unlink("velk_ldap_standin.record");
      int32_t authStatus = 0;
      EXPECT_FALSE(verify(r, authStatus));
      EXPECT_EQ(authStatus, -1);
      EXPECT_TRUE(LdapStandin::record(dir.path()).empty()) << "the helper must not run";
    }
  }
  // A unit that the 8-bit copy cannot keep.
  DynToken r = request(2, "pw");
  DynToken user = userData(r);
  // U+0142 has no 8-bit form, so the request is refused whether the unit is in the new password or
  // in the password.
  UINT2 units[] = {'a', 0x0142, 0};
  user.setWString(userIds.webNewPassword, cwstring(units));
  r.setDynToken(syncIds.userData, user);
  ByteBuffer image;
  EXPECT_FALSE(ldap.buildUAReq(image, record(r), r, 0));
  user.setWString(userIds.webNewPassword, cwstring("ok"));
  user.setWString(userIds.password, cwstring(units));
  r.setDynToken(syncIds.userData, user);
  EXPECT_FALSE(ldap.buildUAReq(image, record(r), r, 0));
  // This line was traced for the empty-password case in the table. The user name in it is already
  // lowercased.
  EXPECT_TRUE(traced("LDAPVerify ERROR: the password is empty for user maple"));
}

TEST_F(LdapVerifyTest, VerifiedWebClientGetsTheDirectoryDataAndItsNewPassword) {
  config.setLDAPUserDNPrefix(u"uid=");
  config.setEnableSyncAttributes(1);
  rule(List::AttributeBasedEnvironment, u"department", u"DEPT");
  rule(List::AttributeBasedOU, u"ou", u"%department%");
  LdapStandin::scenario(
      dir.path(),
      {"password=secret", "surname=Stone", "firstName=Ann", "homeDirPath=/dir/home",
       "profilePath=/dir/profile", "group=staff", "group=sales", "directory=d1", "directory=d2",
       "directory=d1", "directoryText=text", "sync=mail=a@b", "attr=uid=maple", "attr=department=Sales"});
  DynToken r = request(2, "secret", "newer");
  DynToken user = userData(r);
  user.setWString(userIds.homeDirPath, cwstring("/client/home"));
  r.setDynToken(syncIds.userData, user);

  // Starting at 7 shows that a successful verification writes 0 into authStatus.
  int32_t authStatus = 7;
  ASSERT_TRUE(verify(r, authStatus));
  EXPECT_EQ(authStatus, 0);
  LdapStandin::Record rec = standinRecord();
  EXPECT_EQ(LdapStandin::value(rec, "userName"), "maple");
  EXPECT_EQ(LdapStandin::value(rec, "password"), "secret");
  EXPECT_EQ(LdapStandin::value(rec, "webNewPassword"), "newer");
  EXPECT_EQ(LdapStandin::value(rec, "flags"), "15");
  EXPECT_EQ(LdapStandin::value(rec, "mode"), "600");
  EXPECT_EQ(LdapStandin::value(rec, "owner"), std::to_string(geteuid()));
  // The record shows 15 flags, as for any web client with a new password. Eleven requested names
  // means the ten names always sent plus "department"; the OU rule adds none.
  EXPECT_EQ(LdapStandin::value(rec, "level"), "1");
  EXPECT_EQ(LdapStandin::values(rec, "requested").size(), 11u);

  user = userData(r);
  // After verification the new password takes the place of the password, and the new-password
  // element is removed.
  EXPECT_EQ(narrow(user.getWString(userIds.password, 1)), "newer");
  EXPECT_FALSE(user.exists(userIds.webNewPassword.id));
  EXPECT_EQ(narrow(user.getWString(userIds.surname, 1)), "Stone");
  EXPECT_EQ(narrow(user.getWString(userIds.firstName, 1)), "Ann");
  EXPECT_EQ(narrow(user.getWString(userIds.homeDirPath, 1)), "/client/home") << "the client's path stays";
  EXPECT_EQ(narrow(user.getWString(userIds.profilePath, 1)), "/dir/profile");
  EXPECT_EQ(narrow(user.getWStringVector(userIds.groups, 1)), (std::vector<std::string>{"staff", "sales"}));
  // The answer listed d1 twice, but the list keeps each directory once, in its first order.
  EXPECT_EQ(narrow(user.getWStringVector(userIds.directoryList, 1)), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(narrow(user.getWString(userIds.directoryText, 1)), "text");
  EXPECT_EQ(narrow(user.getWStringVector(userIds.syncAttributes, 1)), (std::vector<std::string>{"mail=a@b"}));
  // The attribute pairs went through the mapping.
  EXPECT_EQ(narrow(user.getWString(userIds.userName, 1)), "MAPLE");
  // The OU rule's value "%department%" is expanded with department=Sales from the answer.
  EXPECT_EQ(narrow(user.getWString(userIds.orgUnit, 1)), "ou=Sales");
  EXPECT_TRUE(traced("UAResp: 'department=Sales'"));
  EXPECT_TRUE(traced("LDAPVerify OK"));

  // The next request carries none of this request's organisational-unit results.
  DynToken next = request(1, "secret");
  ASSERT_TRUE(verify(next, authStatus));
  // The new request's OU slot 0 carries only the rule name and value with an empty result, so
  // "ou=Sales" from the previous verification is not sent again.
  EXPECT_EQ(LdapStandin::value(standinRecord(), "ou0"), "ou|%department%|");
}

TEST_F(LdapVerifyTest, ExitStatusesAndSignals) {
  struct Case {
    std::vector<std::string> scenario;
    bool verified;
    int32_t authStatus;
    const char* traceLine;
  } cases[] = {
      {{}, true, 0, "LDAPVerify OK"},
      {{"exit=32"}, true, 32, "LDAPVerify OK"},
      {{"password=other"}, false, 49, "Error message: Invalid credentials (LDAPVerify)"},
      {{"exit=81", "stderr=Can't contact LDAP server"},
       false,
       81,
       "Error message: Can't contact LDAP server"},
      // Death by signal 32 is no verification, although 32 is also a verifying exit status.
      {{"signal=32"}, false, 32, "terminated through signal 32 (LDAPVerify)"},
      {{"signal=9"}, false, 9, "LDAPVerify ERROR Child RetCode: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.empty() ? "exit 0" : c.scenario[0]);
    LdapStandin::scenario(dir.path(), c.scenario);
    DynToken r = request(1, "secret");
    int32_t authStatus = 0;
    // Exit status 32 still counts as verified, with authStatus 32. Status 49 and 81 do not count,
    // and their error text comes from the helper's outcome or its stderr.
    EXPECT_EQ(verify(r, authStatus), c.verified);
    EXPECT_EQ(authStatus, c.authStatus);
    EXPECT_TRUE(traced(c.traceLine)) << traceText();
    // The segment must be gone after every kind of ending, including death by signal.
    standinRecord();
  }
  // No helper at all: the shell's 127.
  ASSERT_EQ(unlink("bin/velk_ldap"), 0);
  DynToken r = request(1, "secret");
  int32_t authStatus = 0;
  EXPECT_FALSE(verify(r, authStatus));
  // Once the helper file is deleted, the shell reports 127, and that value becomes authStatus.
  EXPECT_EQ(authStatus, 127);
}

TEST_F(LdapVerifyTest, TimeLimits) {
  // The call's own limit: the answer is not read and AuthStatus stays -1.
  ldap.setRunSettings(CommandRunSettings{}, 300);
  LdapStandin::scenario(dir.path(), {"sleepMs=700", "surname=Late"});
  DynToken r = request(1, "secret");
  int32_t authStatus = 0;
  // The 300 ms call limit ends before the 700 ms the helper sleeps, so authStatus stays -1 and the
  // surname in the answer is never applied.
  EXPECT_FALSE(verify(r, authStatus));
  EXPECT_EQ(authStatus, -1);
  EXPECT_FALSE(userData(r).exists(userIds.surname.id));
  EXPECT_TRUE(traced("Child process timeout (LDAPVerify) Error = 0"));
  standinRecord();

  // The runner's limit ends the helper with SIGKILL.
  CommandRunSettings shortLimit;
  // A limit of only four polls ends the helper long before its 5000 ms sleep.
  shortLimit.maxPolls = 4;
  ldap.setRunSettings(shortLimit, LdapVerify::TIME_LIMIT_MS);
  LdapStandin::scenario(dir.path(), {"sleepMs=5000"});
  EXPECT_FALSE(verify(r, authStatus));
  // SIGKILL is signal 9, and it is reported as authStatus 9 without verification.
  EXPECT_EQ(authStatus, 9);
  standinRecord();
}

TEST_F(LdapVerifyTest, AnswersAreReadWithinTheirFields) {
  config.setEnableSyncAttributes(1);
  LdapStandin::scenario(dir.path(), {"unterminated=1", "surname=S", "group=g", "groupCount=7000",
                                     "directory=d", "directoryCount=300", "attrCount=999", "syncCount=77",
                                     "directoryText=t", "homeDirDrive=H"});
  DynToken r = request(1, "secret");
  int32_t authStatus = 0;
  ASSERT_TRUE(verify(r, authStatus));
  standinRecord();
  DynToken user = userData(r);
  // With unterminated answer fields, each value is cut at the width of its field, as these lengths
  // show: 256 units for the surname, 516 for the home drive and 64 for the directory text.
  EXPECT_EQ(user.getWString(userIds.surname, 1).length(), 256u);
  EXPECT_EQ(user.getWString(userIds.homeDirDrive, 1).length(), 516u);
  EXPECT_EQ(user.getWString(userIds.directoryText, 1).length(), 64u);
  std::vector<cwstring> groups = user.getWStringVector(userIds.groups, 1);
  // Only 5000 of the 7000 groups announced are read, and only 20 of the 77 sync attributes.
  ASSERT_EQ(groups.size(), 5000u);
  EXPECT_EQ(groups[0].length(), 64u);
  EXPECT_EQ(user.getWStringVector(userIds.syncAttributes, 1).size(), 20u);
  std::vector<cwstring> entries = user.getWStringVector(userIds.directoryList, 1);
  ASSERT_EQ(entries.size(), 2u) << "one unterminated entry and one empty, the rest repeat them";
  EXPECT_EQ(entries[0].length(), 25u);
}

TEST_F(LdapVerifyTest, OrganisationalUnitAndOptionalDataFromTheAnswer) {
  struct Case {
    bool ouSlots;
    std::vector<std::string> scenario;
    int32_t enableSync;
    const char* orgUnit;
    size_t syncAttributes;
  } cases[] = {
      {true, {"ouResult=0=ou=A", "orgUnit=fallback", "sync=mail=x"}, 1, "ou=A", 1},
      {false, {"orgUnit=fallback", "sync=mail=x"}, 2, "fallback", 0},
      // The request's own text at the fallback place: the client's UTF-8, as units, in 8 bits.
      {false, {}, 1, "S\xE4les", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orgUnit);
    // Clearing the config removes the previous case's OU rule and sync setting, so each case
    // starts from nothing.
    config.clear();
    config.setEnableSyncAttributes(c.enableSync);
    // The answer's slots count by their names; a rule that expands to nothing leaves the helper's result.
    if (c.ouSlots) rule(List::AttributeBasedOU, u"ou", u"%");
    LdapStandin::scenario(dir.path(), c.scenario);
    DynToken r = request(1, "secret");
    int32_t authStatus = 0;
    ASSERT_TRUE(verify(r, authStatus));
    DynToken user = userData(r);
    EXPECT_EQ(narrow(user.getWString(userIds.orgUnit, 1)), c.orgUnit);
    // Only enableSync 1 lets the sync attribute through: the second case has one in the answer but
    // gets none.
    EXPECT_EQ(user.getWStringVector(userIds.syncAttributes, 0).size(), c.syncAttributes);
    EXPECT_FALSE(user.exists(userIds.directoryList.id)) << "an empty list writes nothing";
    EXPECT_TRUE(user.exists(userIds.groups.id)) << "groups are written also when empty";
  }
}

// An exception while the answer is applied reaches the caller after the segment is gone.
TEST_F(LdapVerifyTest, ExceptionLeavesNoSegment) {
  // This request has a client type but no user data. The record is built from a complete request,
  // so the helper runs normally and the failure comes when the answer is written back.
  DynToken r(TOKEN_SYNCUSER);
  r.setUINT4(syncIds.clientType, 1);
  DynToken full = request(1, "secret");
  record(full);
  Velk::Time::TTLTimer overall(60000);
  int32_t authStatus = 0;
  try {
    ldap.LDAPVerify(*record_, r, authStatus, overall, 0);
    ADD_FAILURE() << "a request without user data cannot take the answer";
  } catch (const Velk::Exception& e) {
    // LDAPVerify lets the exception pass through unchanged, with its code, instead of turning it
    // into a return value.
    EXPECT_EQ(e.code(), 0x20003u);
  }
  // The helper ran and answered, but authStatus is still 0, unchanged when the exception came out.
  EXPECT_EQ(authStatus, 0);
  standinRecord();
}

}  // namespace
