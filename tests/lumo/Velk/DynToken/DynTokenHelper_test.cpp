/*
 * Tests DynTokenHelper's conversion of a user-data DynToken into a fixed-layout user_Token record,
 * together with the tables that give each message's element addresses. Tokens start from
 * minimalUser and are converted by convert into a record prefilled with 0x5A bytes, then checked
 * field by field and byte for byte. CodeLog keeps only record codes, so tests can see which
 * optional elements were reported absent (0x20003) or of the wrong type (0x20004), and in what
 * order. The record carries unfit flags for cut texts or units beyond 8 bits, and a record reused
 * under KeptRecord must end up identical to one converted from scratch.
 */
#include "Velk/DynToken/DynTokenHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Log/Log.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogRecord.h"
#include "tests/support/VelkExpect.h"
#include "tests/support/net/MemorySocket.h"

using Velk::cwstring;
using namespace Velk::DynToken;

namespace {

// A log that keeps only each record's code, discarding the rest of the record.
class CodeLog : public Velk::Log::Log {
 public:
  void write(const Velk::Log::LogRecord& record) override { codes.push_back(record.code); }
  std::vector<CUINT4> codes;
};

// Builds a cwstring from raw 16-bit units, so texts can hold units above 0xFF or with a zero low
// byte.
cwstring wide(std::initializer_list<UINT2> units) {
  std::vector<UINT2> u(units);
  return cwstring(u.data(), static_cast<CUINT4>(u.size()));
}

// A user data message with the four mandatory elements.
DynToken minimalUser(const cwstring& userName = cwstring("Alice"),
                     const cwstring& password = cwstring("pw")) {
  // Each test adds, removes or retypes elements on this token, one concern at a time.
  UserTokenIDs ids;
  DynToken t(TOKEN_USER);
  t.setUINT4(ids.requestFlags, 0x101);
  t.setWString(ids.clientName, cwstring("ws-17"));
  t.setWString(ids.userName, userName);
  t.setWString(ids.password, password);
  return t;
}

// If the conversion throws, the exception leaves convert and the record is freed; tests that
// expect a throw call ConvertToUserToken directly.
std::unique_ptr<user_Token> convert(DynToken& t, Velk::Log::LogDispatcher* log = nullptr) {
  auto user = std::make_unique<user_Token>();
  std::memset(static_cast<void*>(user.get()), 0x5A, sizeof *user);  // the conversion must clear it
  DynTokenHelper::ConvertToUserToken(t, user.get(), log);
  return user;
}

// True when all n bytes from p are zero; n of 0 gives true.
bool allZero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(MessageTables, AddressesOfEachMessage) {
  SyncUserTokenIDs s;
  UserTokenIDs u;
  DomainStatusTokenIDs d;
  // A table built without a message reports message 0.
  EXPECT_EQ(0u, s.getTokenID());
  // Each element address carries its message number, element type and element id; the cases check
  // them for the sync-user (1), user (2) and domain-status (4) tables.
  struct {
    DynElementID a;
    CUINT4 tokenID, type, id;
  } cases[] = {
      {s.clientType, 1, 3, 1},     {s.timeBudget, 1, 3, 4},         {s.userData, 1, 6, 6},
      {s.domainStatus, 1, 6, 8},   {s.domainStatusList, 1, 7, 9},   {u.requestFlags, 2, 3, 1},
      {u.groups, 2, 5, 6},         {u.clientCertificate, 2, 8, 16}, {u.agentHomeDirPath, 2, 4, 19},
      {u.directoryList, 2, 5, 21}, {u.directoryText, 2, 4, 22},     {d.domain, 4, 4, 1},
      {d.AStatus, 4, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tokenID, c.a.tokenID);
    EXPECT_EQ(c.type, c.a.type);
    EXPECT_EQ(c.id, c.a.id);
  }
}

TEST(MessageTables, TableReceivesAMessageAndChecksItsNumber) {
  VelkTest::MemorySocket socket;
  // The user message is sent into the memory socket and its written bytes fed back as input, so
  // the sync-user table receives a message numbered 2.
  minimalUser().send(&socket, 100);
  socket.feed(socket.written);
  SyncUserTokenIDs request;
  request.recv(&socket, 100);
  EXPECT_EQ(2u, request.getTokenID());
  // Reading a sync-user element from a message numbered 2 fails with 0x20005, the code a
  // conversion also gives for a token of another message.
  EXPECT_VELK_CODE(request.getUINT4(request.clientType, 1), 0x20005);
}

TEST(ConvertToUserToken, MandatoryElementsOnlyLogsEveryOptionalOne) {
  DynToken t = minimalUser();
  CodeLog target;
  Velk::Log::LogDispatcher log;
  log.addLog(&target);
  auto user = convert(t, &log);
  EXPECT_EQ(0x101u, user->requestFlags);
  EXPECT_STREQ("ws-17", user->clientName);
  // The user name is stored lower-cased, while the password keeps its case.
  EXPECT_STREQ("alice", user->userName);
  EXPECT_STREQ("pw", user->password);
  EXPECT_EQ(0u, user->groupCount);
  // refusal() is null when no unfit flag is set.
  EXPECT_EQ(nullptr, user->refusal());
  // Elements 7, 8, 13, 19, 5, 9, 11, 10 and 6 are each absent.
  EXPECT_EQ(std::vector<CUINT4>(9, 0x20003), target.codes);
  // Absent texts leave their fields zero over the 0x5A fill.
  EXPECT_TRUE(allZero(user->homeDirPath, sizeof user->homeDirPath));
  EXPECT_TRUE(allZero(user->groups, sizeof user->groups));
  // With a null log, absent optional elements are passed over without throwing.
  EXPECT_NO_THROW(convert(t, nullptr));
}

TEST(ConvertToUserToken, WithoutALogTheRecordIsTheSame) {
  // Absent elements are passed over without a log, not thrown for: the record must not differ.
  UserTokenIDs ids;
  DynToken minimal = minimalUser();
  DynToken wrongType = minimalUser();
  // groups and surname are set as numbers, so lookups by their own types find the wrong type;
  // firstName is a proper text that is copied.
  wrongType.setUINT4(DynElementID(TOKEN_USER, TYPE_CUINT4, ids.groups.id), 1);
  wrongType.setUINT4(DynElementID(TOKEN_USER, TYPE_CUINT4, ids.surname.id), 1);
  wrongType.setWString(ids.firstName, cwstring("Alice"));
  for (DynToken* t : {&minimal, &wrongType}) {
    CodeLog target;
    Velk::Log::LogDispatcher log;
    log.addLog(&target);
    auto logged = convert(*t, &log);
    auto silent = convert(*t, nullptr);
    // Both records start from the same 0x5A fill, so any effect of logging on the record would
    // show as a differing byte.
    EXPECT_EQ(0, std::memcmp(logged.get(), silent.get(), sizeof(user_Token)));
  }
}

TEST(ConvertToUserToken, OptionalElementsAreReadInOrder) {
  // The order in which optional elements are read, which differs from their id order.
  const CUINT4 order[] = {7, 8, 13, 19, 5, 9, 11, 10, 6};
  for (size_t k = 0; k < 9; ++k) {
    // Only element order[k] is present, with the wrong type: its record must come k-th.
    DynToken t = minimalUser();
    // A number under the id of a text or vector element turns that element's record from 0x20003
    // into 0x20004.
    t.setUINT4(DynElementID(TOKEN_USER, TYPE_CUINT4, order[k]), 1);
    CodeLog target;
    Velk::Log::LogDispatcher log;
    log.addLog(&target);
    convert(t, &log);
    std::vector<CUINT4> expected(9, 0x20003);
    expected[k] = 0x20004;
    EXPECT_EQ(expected, target.codes) << "element " << order[k];
  }
}

TEST(ConvertToUserToken, EachOptionalElementLandsInItsField) {
  UserTokenIDs ids;
  struct {
    // Each text field with its offset in user_Token and its width in bytes; homeDirDrive is 3
    // wide, so 'C:\x' is cut to 'C:' plus its terminator.
    DynElementID address;
    size_t offset;
    size_t width;
  } fields[] = {
      {ids.homeDirPath, offsetof(user_Token, homeDirPath), 260},
      {ids.profilePath, offsetof(user_Token, profilePath), 260},
      {ids.homeDirDrive, offsetof(user_Token, homeDirDrive), 3},
      {ids.agentHomeDirPath, offsetof(user_Token, agentHomeDirPath), 260},
      {ids.webNewPassword, offsetof(user_Token, webNewPassword), USER_PASSWORD_WIDTH},
      {ids.orgUnit, offsetof(user_Token, orgUnit), 128},
      {ids.firstName, offsetof(user_Token, firstName), 256},
      {ids.surname, offsetof(user_Token, surname), 256},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.address.id);
    DynToken t = minimalUser();
    t.setWString(f.address, cwstring("C:\\x"));
    // Also plants one number under id 9, or 10 when the field under test is orgUnit, so exactly
    // one wrong-type record appears and it never takes the id being set.
    t.setUINT4(DynElementID(TOKEN_USER, TYPE_CUINT4, ids.orgUnit.id == f.address.id ? 10 : 9),
               1);  // wrong type
    CodeLog target;
    Velk::Log::LogDispatcher log;
    log.addLog(&target);
    auto user = convert(t, &log);
    const char* field = reinterpret_cast<const char*>(user.get()) + f.offset;
    EXPECT_EQ(f.width == 3 ? std::string("C:") : std::string("C:\\x"), std::string(field));
    // Past the copied text the field stays zero to its full width, so the 0x5A fill was cleared.
    EXPECT_TRUE(allZero(field + std::strlen(field), f.width - std::strlen(field)));
    // Nine optional elements minus the one present leave eight records.
    EXPECT_EQ(8u, target.codes.size()) << "the other eight are absent or of another type";
    EXPECT_EQ(1, std::count(target.codes.begin(), target.codes.end(), 0x20004u));
  }
}

TEST(ConvertToUserToken, TextCutsAndUnfitMarks) {
  // 40 mixed-case letters, of which the record keeps the first 31, lower-cased, and sets
  // UNFIT_USER_NAME_LENGTH.
  const std::string name40 = "AbcdefghijKlmnopqrstUvwxyzabcdEfghijklmn";
  // The cases trace the text rules: a unit's low byte is kept, so 0x141 gives 'A', stored as 'a',
  // with UNFIT_USER_NAME_CHARS; a zero low byte (0x100) ends the text; 0xFFE9 stores 0xE9 with no
  // flag; 255 password bytes fit, and 256 are cut to 255 with UNFIT_PASSWORD_LENGTH; 0x20AC keeps
  // 0xAC and sets UNFIT_PASSWORD_CHARS.
  struct {
    const char* name;
    cwstring userName;
    cwstring password;
    std::string storedUser;
    std::string storedPassword;
    CUINT4 unfit;
  } cases[] = {
      {"mixed case", cwstring("MiXeD"), cwstring("Pw"), "mixed", "Pw", 0},
      {"40 characters", cwstring(name40.c_str()), cwstring("p"), "abcdefghijklmnopqrstuvwxyzabcde", "p",
       UNFIT_USER_NAME_LENGTH},
      {"31 characters", cwstring(std::string(31, 'u').c_str()), cwstring("p"), std::string(31, 'u'), "p", 0},
      {"high byte dropped", wide({'b', 0x141}), cwstring("p"), "ba", "p", UNFIT_USER_NAME_CHARS},
      {"zero low byte ends the text", wide({'b', 0x100, 'c'}), cwstring("p"), "b", "p",
       UNFIT_USER_NAME_CHARS},
      {"widened byte is faithful", wide({'b', 0xFFE9}), wide({0xE9}), "b\xE9", "\xE9", 0},
      {"empty password", cwstring("u"), cwstring(), "u", "", 0},
      {"255-character password", cwstring("u"), cwstring(std::string(255, 'p').c_str()), "u",
       std::string(255, 'p'), 0},
      {"256-character password", cwstring("u"), cwstring(std::string(256, 'p').c_str()), "u",
       std::string(255, 'p'), UNFIT_PASSWORD_LENGTH},
      {"password with a unit beyond 8 bits", cwstring("u"), wide({'p', 0x20AC}), "u", "p\xAC",
       UNFIT_PASSWORD_CHARS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DynToken t = minimalUser(c.userName, c.password);
    auto user = convert(t);
    EXPECT_EQ(c.storedUser, std::string(user->userName));
    EXPECT_EQ(c.storedPassword, std::string(user->password));
    // The rest of the password field, up to USER_PASSWORD_WIDTH, must be zero.
    EXPECT_TRUE(
        allZero(user->password + c.storedPassword.size(), USER_PASSWORD_WIDTH - c.storedPassword.size()));
    EXPECT_EQ(c.unfit, user->unfit);
    // refusal() is non-null exactly when an unfit flag is set.
    EXPECT_EQ(c.unfit == 0, user->refusal() == nullptr);
  }
}

TEST(ConvertToUserToken, Groups) {
  UserTokenIDs ids;
  // groupCount reports how many groups the token held, while storedGroupCount stops at 5000: 5001
  // groups store 5000 and keep the count 5001.
  struct {
    const char* name;
    CUINT4 count;
    CUINT4 stored;
  } cases[] = {{"none", 0, 0}, {"5000", 5000, 5000}, {"5001", 5001, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cwstring> groups;
    for (CUINT4 i = 0; i < c.count; ++i) groups.push_back(cwstring(("g" + std::to_string(i)).c_str()));
    DynToken t = minimalUser();
    t.setWStringVector(ids.groups, groups);
    auto user = convert(t);
    EXPECT_EQ(c.count, user->groupCount);
    EXPECT_EQ(c.stored, user->storedGroupCount());
    if (c.stored > 0) {
      EXPECT_STREQ("g0", user->groups[0]);
      EXPECT_EQ("g" + std::to_string(c.stored - 1), std::string(user->groups[c.stored - 1]));
    } else {
      // With no groups the first slot stays zero.
      EXPECT_TRUE(allZero(user->groups[0], USER_GROUP_WIDTH));
    }
  }

  DynToken t = minimalUser();
  // A 300-character name is cut to 255 and flagged for length, a unit beyond 8 bits is flagged for
  // characters, and each flag sits in groupUnfit at its group's index.
  t.setWStringVector(ids.groups,
                     {cwstring(std::string(300, 'g').c_str()), wide({'g', 0x20AC}), cwstring("Ok")});
  auto user = convert(t);
  EXPECT_EQ(std::string(255, 'g'), std::string(user->groups[0]));
  EXPECT_EQ(GROUP_UNFIT_LENGTH, user->groupUnfit[0]);
  EXPECT_EQ(GROUP_UNFIT_CHARS, user->groupUnfit[1]);
  EXPECT_STREQ("Ok", user->groups[2]) << "group names keep their case";
  EXPECT_EQ(0, user->groupUnfit[2]);
  EXPECT_EQ(nullptr, user->refusal()) << "a bad group refuses the group, not the request";
}

TEST(ConvertToUserToken, MandatoryFailuresLeaveTheConversion) {
  UserTokenIDs ids;
  DynToken noPassword = minimalUser();
  // Without a password the conversion throws the absent code, and the user name, read earlier,
  // stays in the record.
  noPassword.remove(ids.password);
  auto user = std::make_unique<user_Token>();
  EXPECT_VELK_CODE(DynTokenHelper::ConvertToUserToken(noPassword, user.get(), nullptr), 0x20003);
  EXPECT_STREQ("alice", user->userName) << "fields read before the failure stay filled";

  DynToken badFlags = minimalUser();
  // A text under the request-flags id gives the wrong-type code.
  badFlags.setWString(DynElementID(TOKEN_USER, TYPE_WSTRING, 1), cwstring("x"));
  EXPECT_VELK_CODE(DynTokenHelper::ConvertToUserToken(badFlags, user.get(), nullptr), 0x20004);

  // A token of another message is refused with 0x20005, and the record comes back all zero though
  // it held 0x5A.
  DynToken wrongMessage(TOKEN_SYNCUSER);
  std::memset(static_cast<void*>(user.get()), 0x5A, sizeof *user);
  EXPECT_VELK_CODE(DynTokenHelper::ConvertToUserToken(wrongMessage, user.get(), nullptr), 0x20005);
  EXPECT_TRUE(allZero(user.get(), sizeof *user));
}

TEST(ConvertToUserTokenName, OnlyTheUserName) {
  UserTokenIDs ids;
  DynToken t = minimalUser(cwstring("BoB"));
  // Groups are present here, but the name-only conversion ignores them.
  t.setWStringVector(ids.groups, {cwstring("g")});
  auto user = std::make_unique<user_Token>();
  std::memset(static_cast<void*>(user.get()), 0x5A, sizeof *user);
  DynTokenHelper::ConvertToUserTokenName(t, user.get(), nullptr);
  EXPECT_STREQ("bob", user->userName);
  // Clearing the name and then checking the whole record shows every other byte was zeroed, not
  // just left alone.
  std::memset(user->userName, 0, sizeof user->userName);
  EXPECT_TRUE(allZero(user.get(), sizeof *user)) << "nothing but the user name is copied";

  // 32 characters is one more than the 31 kept, so the length flag is set.
  DynToken longName = minimalUser(cwstring(std::string(32, 'n').c_str()));
  DynTokenHelper::ConvertToUserTokenName(longName, user.get(), nullptr);
  EXPECT_EQ(UNFIT_USER_NAME_LENGTH, user->unfit);

  DynToken none = minimalUser();
  none.remove(ids.userName);
  std::memset(static_cast<void*>(user.get()), 0x5A, sizeof *user);
  // Without a user name the name-only conversion throws the absent code, yet the record is still
  // cleared.
  EXPECT_VELK_CODE(DynTokenHelper::ConvertToUserTokenName(none, user.get(), nullptr), 0x20003);
  EXPECT_TRUE(allZero(user.get(), sizeof *user));
}

}  // namespace

// A record reused request after request must read exactly as a freshly zeroed one, whatever the
// request before it left there: more groups, cut or unfit names, every text field filled.
TEST(ConvertToUserToken, KeptRecordReadsAsFreshlyZeroed) {
  // full fills every text field past its width and adds a long password and bad groups; tooMany
  // fills every group slot; the tokens converted afterwards are small or fail.
  UserTokenIDs ids;
  DynToken full = minimalUser(cwstring("Carol"), cwstring(std::string(300, 'p').c_str()));
  for (DynElementID id : {ids.homeDirPath, ids.profilePath, ids.homeDirDrive, ids.agentHomeDirPath,
                          ids.webNewPassword, ids.orgUnit, ids.firstName, ids.surname})
    full.setWString(id, cwstring(std::string(400, 'x').c_str()));
  full.setWStringVector(ids.groups, {cwstring(std::string(300, 'g').c_str()), wide({'g', 0x20AC}),
                                     cwstring("Staff"), cwstring("web")});
  std::vector<cwstring> many;
  for (int i = 0; i < 5001; ++i) many.push_back(cwstring(("group" + std::to_string(i)).c_str()));
  DynToken tooMany = minimalUser();
  tooMany.setWStringVector(ids.groups, many);
  DynToken oneGroup = minimalUser(cwstring("Dave"));
  oneGroup.setWStringVector(ids.groups, {cwstring("g")});
  DynToken noName = minimalUser();
  noName.remove(ids.userName);

  struct Step {
    DynToken* token;
    bool nameOnly;
  };
  const std::vector<Step> afters = {{&oneGroup, false}, {&oneGroup, true}, {&noName, true}, {&noName, false}};
  // Each pair converts a large record into kept, then a second token into the same record with
  // KeptRecord; fresh receives the second token alone, over a 0x5A fill.
  for (DynToken* before : {&full, &tooMany}) {
    for (const Step& after : afters) {
      SCOPED_TRACE(std::string(before == &full ? "after a full record" : "after 5001 groups") +
                   (after.nameOnly ? ", name only" : ", whole") +
                   (after.token == &noName ? ", no user name" : ""));
      auto kept = std::make_unique<user_Token>();
      auto fresh = std::make_unique<user_Token>();
      DynTokenHelper::ConvertToUserToken(*before, kept.get(), nullptr, DynTokenHelper::KeptRecord{});
      bool keptThrew = false, freshThrew = false;
      try {
        if (after.nameOnly)
          DynTokenHelper::ConvertToUserTokenName(*after.token, kept.get(), nullptr,
                                                 DynTokenHelper::KeptRecord{});
        else
          DynTokenHelper::ConvertToUserToken(*after.token, kept.get(), nullptr, DynTokenHelper::KeptRecord{});
      } catch (const Velk::Exception&) {
        keptThrew = true;
      }
      std::memset(static_cast<void*>(fresh.get()), 0x5A, sizeof *fresh);
      try {
        if (after.nameOnly)
          DynTokenHelper::ConvertToUserTokenName(*after.token, fresh.get(), nullptr);
        else
          DynTokenHelper::ConvertToUserToken(*after.token, fresh.get(), nullptr);
      } catch (const Velk::Exception&) {
        freshThrew = true;
      }
      // Both must throw alike and match in every byte, so any field left over from the first
      // conversion would show here.
      EXPECT_EQ(freshThrew, keptThrew);
      EXPECT_EQ(0, std::memcmp(fresh.get(), kept.get(), sizeof *fresh));
    }
  }
}
