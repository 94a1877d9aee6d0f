/*
 * Checks group handling for the account anna: the parsing of /etc/group-style lines and
 * SyncGroups, which compares the requested supplementary groups with the memberships listed in the
 * group file and runs usermod -G with the new list. The SyncSystemTest fixture supplies a group
 * file, recorded usermod and groupadd stubs with settable exit statuses and error text, and the
 * trace; fresh() resets all of it, so each case starts from one clean state. Results are the
 * RESULT_GROUPS_ADDED and RESULT_GROUPS_REMOVED flags, or RESULT_ERROR alone.
 */
#include "agent/SyncGroups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/SyncSystemFixture.h"

namespace {

using velktest::setText;
using velktest::SyncSystemTest;
using velktest::writeFile;
using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

// Short aliases for the result flags SyncGroups returns.
const CUINT4 ADDED = RESULT_GROUPS_ADDED, REMOVED = RESULT_GROUPS_REMOVED, ERR = RESULT_ERROR;

// A line counts as a group only with at least one colon; members are matched only in the fourth
// field, as whole comma-separated names, case-sensitive and untrimmed, so "bob, anna", "Anna",
// "joanna" and a group named anna do not count, and a non-numeric gid field is still kept.
TEST(GroupFile, LinesAndMembers) {
  struct Case {
    const char* line;
    bool isGroup;
    const char* name;
    bool hasGid;
    const char* gid;
    bool annaIsMember;
  } cases[] = {
      {"video:x:44:bob,anna", true, "video", true, "44", true},
      {"video:x:44:anna,bob", true, "video", true, "44", true},
      {"video:x:44:anna", true, "video", true, "44", true},
      {"video:x:44:bob,anna,", true, "video", true, "44", true},
      {"grp:x:10:joanna,bob", true, "grp", true, "10", false},
      {"grp:x:10:annabel,bob", true, "grp", true, "10", false},
      {"grp:x:10:bob, anna", true, "grp", true, "10", false},
      {"grp:x:10:Anna", true, "grp", true, "10", false},
      {"anna:x:1500:", true, "anna", true, "1500", false},
      {"grp:x:anna:bob", true, "grp", true, "anna", false},
      {"grp:x:10:bob:anna", true, "grp", true, "10", false},
      {"grp:anna", true, "grp", false, "", false},
      {"no colon at all", false, "", false, "", false},
      {"", false, "", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    GroupLine line;
    ASSERT_EQ(splitGroupLine(c.line, &line), c.isGroup);
    if (!c.isGroup) continue;
    EXPECT_EQ(line.name, c.name);
    EXPECT_EQ(line.hasGid, c.hasGid);
    EXPECT_EQ(line.gid, c.gid);
    EXPECT_EQ(isListedMember(line.members, "anna"), c.annaIsMember);
  }
  // Names are joined with bare commas; no names give an empty string.
  EXPECT_EQ(joinGroupNames({}), "");
  EXPECT_EQ(joinGroupNames({"a", "b", "c"}), "a,b,c");
}

// anna is listed in staff, video and last; the last line has no line feed and must still be read.
TEST_F(SyncSystemTest, GroupsFollowTheRequest) {
  const std::string file =
      "staff:x:50:anna\nvideo:x:44:bob,anna\naudio:x:29:\njoanna:x:1600:joanna\nanna:x:1500:\n"
      "last:x:45:anna";  // no line feed after the last line
  struct Case {
    Names requested;
    std::vector<Args> mods;
    CUINT4 result;
  } cases[] = {
      {{"staff", "video", "last"}, {}, 0},
      {{"last", "video", "staff"}, {}, 0},
      {{"staff", "last"}, {{"-G", "staff,last", "anna"}}, REMOVED},
      {{"staff", "video", "last", "audio"}, {{"-G", "staff,video,last,audio", "anna"}}, ADDED},
      {{"audio"}, {{"-G", "audio", "anna"}}, ADDED | REMOVED},
      {{}, {{"-G", "", "anna"}}, REMOVED},
  };
  for (const Case& c : cases) {
    // Requests in any order that match the listed set run nothing and return 0; otherwise usermod
    // gets the list in request order, and the flags tell whether anything was added, removed or
    // both.
    SCOPED_TRACE(testing::PrintToString(c.requested));
    fresh();
    writeFile(groupFile, file);
    setGroups(c.requested);
    EXPECT_EQ(sys->SyncGroups(*user), c.result);
    EXPECT_EQ(usermod.calls(), c.mods);
  }
  // Comes from the empty request, which still runs usermod with an empty list.
  EXPECT_NE(trace().find("Supplementary group list for user anna is empty"), std::string::npos);

  // Neither requested nor listed anywhere: nothing to do.
  fresh();
  writeFile(groupFile, "staff:x:50:bob\n");
  setGroups({});
  EXPECT_EQ(sys->SyncGroups(*user), 0u);
  EXPECT_TRUE(usermod.calls().empty());
}

// The request's order is kept, minus groups whose gid is below minGid; an empty or non-numeric
// minGid drops nothing. The result is always ADDED because anna starts in none of these groups.
TEST_F(SyncSystemTest, GroupsBelowMinGidAreDropped) {
  struct Case {
    const char* minGid;
    const char* file;
    Names requested;
    const char* list;
  } cases[] = {
      {"1000", "low:x:100:\nmid:x:1000:\nhigh:x:2000:\n", {"low", "mid", "high"}, "mid,high"},
      {"", "low:x:100:\nmid:x:1000:\n", {"low", "mid"}, "low,mid"},
      {"abc", "low:x:100:\n", {"low"}, "low"},
      // A group after the dropped one in the request but before it in the file keeps its place.
      {"1000", "later:x:1500:\nlow:x:100:\n", {"low", "later"}, "later"},
      // A group line without a gid field is not held against minGid.
      {"1000", "odd:x\n", {"odd"}, "odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fresh();
    setText(config.getData()->system.minGid, c.minGid);
    writeFile(groupFile, c.file);
    setGroups(c.requested);
    EXPECT_EQ(sys->SyncGroups(*user), ADDED);
    EXPECT_EQ(usermod.calls(), (std::vector<Args>{{"-G", c.list, "anna"}}));
  }
  EXPECT_NE(trace().find("Group low (GID: 100 < minGid) deleted from user anna's supplemantary group list"),
            std::string::npos);
}

// Only createGroups == 1 runs groupadd, and a failing groupadd (status 9) leaves that group out;
// other values leave missing groups out without trying.
TEST_F(SyncSystemTest, MissingGroupsAreCreatedOrLeftOut) {
  struct Case {
    int createGroups;
    int addStatus;
    std::vector<Args> adds;
    const char* list;
  } cases[] = {
      {0, 0, {}, "staff"},
      {2, 0, {}, "staff"},
      {1, 0, {{"new'grp;x"}}, "staff,new'grp;x"},
      {1, 9, {{"new'grp;x"}}, "staff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.createGroups << " " << c.addStatus);
    fresh();
    config.getData()->system.createGroups = c.createGroups;
    groupadd.setStatuses({c.addStatus});
    writeFile(groupFile, "staff:x:50:\n");
    // Names the validator refuses never reach groupadd, whatever createGroups says.
    setGroups({"staff", "new'grp;x", "-x", "a b", "x:y", "a,b"});
    EXPECT_EQ(sys->SyncGroups(*user), ADDED);
    EXPECT_EQ(groupadd.calls(), c.adds);
    EXPECT_EQ(usermod.calls(), (std::vector<Args>{{"-G", c.list, "anna"}}));
  }
  EXPECT_NE(trace().find("Group new'grp;x does not exist (Deleted from User's anna suppl. group list)"),
            std::string::npos);
}

// Each name is 31 fixed characters plus 9 digits, 40 in all. Dropping group 299 and adding extra
// gives ADDED | REMOVED, and the single usermod call must carry all 300 names.
TEST_F(SyncSystemTest, NoGroupIsLostToASizeLimit) {
  // 300 memberships of 40-character names: more than 128 groups and far more than 1023 characters.
  // The request keeps the first 299 and adds one that stands last in the file.
  std::string file;
  Names requested;
  for (int i = 0; i < 300; ++i) {
    char name[48];
    snprintf(name, sizeof name, "department-of-long-group-names-%09d", i);
    file += std::string(name) + ":x:" + std::to_string(3000 + i) + ":bob,anna\n";
    if (i < 299) requested.push_back(name);
  }
  file += "extra:x:2999:";
  requested.push_back("extra");
  writeFile(groupFile, file);
  setGroups(requested);
  EXPECT_EQ(sys->SyncGroups(*user), ADDED | REMOVED);
  ASSERT_EQ(usermod.calls().size(), 1u);
  EXPECT_EQ(usermod.calls()[0][1], joinGroupNames(requested));
}

// 5000 names of about 45 characters make a list far longer than any fixed buffer; SyncGroups must
// refuse it with ERR and run nothing instead of passing a shortened list.
TEST_F(SyncSystemTest, ListBeyondOneCommandLineIsNotCut) {
  std::string file;
  Names requested;
  for (int i = 0; i < 5000; ++i) {
    std::string name = "g" + std::string(40, 'x') + std::to_string(i);
    file += name + ":x:" + std::to_string(10000 + i) + ":\n";
    requested.push_back(name);
  }
  writeFile(groupFile, file);
  setGroups(requested);
  EXPECT_EQ(sys->SyncGroups(*user), ERR);
  EXPECT_TRUE(usermod.calls().empty());
  EXPECT_NE(trace().find("ERROR: To many group entries for the suplementary group list"), std::string::npos);
}

// A usermod exit status of 6 gives plain ERR with no group flag, and its two-line error text
// appears in the trace joined by a comma, followed by the user and client names.
TEST_F(SyncSystemTest, GroupStepFailures) {
  // The modify command fails: no group flag, its error text on one line.
  writeFile(groupFile, "staff:x:50:\n");
  setGroups({"staff"});
  usermod.setStatuses({6});
  usermod.setErrorText("usermod: first line\nsecond line\n");
  EXPECT_EQ(sys->SyncGroups(*user), ERR);
  EXPECT_NE(trace().find("Error message: usermod: first line,second line (User: anna Client: client7)"),
            std::string::npos);

  // No group file: nothing runs.
  fresh();
  // Without the group file SyncGroups stops before running anything.
  unlink(groupFile.c_str());
  setGroups({"staff"});
  EXPECT_EQ(sys->SyncGroups(*user), ERR);
  EXPECT_TRUE(usermod.calls().empty());
  EXPECT_NE(trace().find("ERROR opening " + groupFile + " in GetGroups()"), std::string::npos);

  // An account above UID_MAX (nobody) is a system account: no group is created or given to it.
  fresh();
  // uid 65534 is above the fixture's UID_MAX of 60000, so even with createGroups set no groupadd
  // or usermod runs.
  addAccount("nobody", 65534);
  setText(user->userName, "nobody");
  config.getData()->system.createGroups = 1;
  setGroups({"staff", "newgroup"});
  EXPECT_EQ(sys->SyncGroups(*user), ERR);
  EXPECT_TRUE(groupadd.calls().empty());
  EXPECT_TRUE(usermod.calls().empty());
  EXPECT_NE(trace().find("User nobody is a system account (uid 65534 above UID_MAX 60000): no group change "
                         "(Client: client7)\n"),
            std::string::npos)
      << trace();
}

}  // namespace
