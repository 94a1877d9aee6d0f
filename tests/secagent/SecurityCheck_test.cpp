#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "secagent/SecApp.h"
#include "tests/secagent/SecAppFixture.h"

using namespace secatest;

namespace {

const std::string MARKED = "John Doe,SERV_TMP_USER";
const long EXPIRED = 14000;  // an expiry day in 2008
const CUINT4 MIN = 60;
// The check runs at 07:05:25, after the grace period that follows the lock at 07:05:09.
const CUINT4 NOW = T2009 + 16;
const std::string DISABLED_AT = "03.04.2009  07:05:25:000";

std::string usermod(const std::string& name) { return "/usr/sbin/usermod -e2008-04-03 '" + name + "'"; }
std::string smbDisable(const std::string& name) { return "/usr/bin/smbpasswd -d '" + name + "'"; }
std::string userdel(const std::string& name) { return "/usr/sbin/userdel -r '" + name + "'"; }
std::string smbDelete(const std::string& name) { return "/usr/bin/smbpasswd -x '" + name + "'"; }

// One account and its record as they stand before the check, and what the check must make of them.
struct Row {
  std::string name;
  const char* gecos;  // nullptr: no account
  long expiry;
  char status;  // 0: no record
  CUINT4 seconds;
  std::vector<std::string> commands;
  std::string after;  // the record afterwards; empty: gone from the file (or never there)
};

class SecurityCheckTest : public SecAppTest {
 protected:
  // Runs one check over the rows with the given settings; the commands of each row must be its
  // own, in row order.
  void check(const std::vector<Row>& rows, const std::string& settings, CUINT4 at = T2009) {
    pinSeconds(at);
    char startTime[16];
    time_t t = at;
    struct tm utc;
    strftime(startTime, sizeof startTime, "%H:%M", gmtime_r(&t, &utc));
    std::string file, expected;
    for (const Row& r : rows) {
      if (r.gecos) fake_.accounts.push_back({r.name, r.gecos, r.expiry});
      if (r.status) file += record(r.name, r.status, r.seconds);
      expected += r.after;
    }
    velktest::writeFile(USERDB_FILE, file);
    ASSERT_TRUE(start(std::string("startTime=") + startTime + "\n" + settings));
    app_->SecurityCheck();
    ASSERT_TRUE(traced("User Database security check completed\n"));

    std::vector<std::string> commands;
    for (const Row& r : rows) commands.insert(commands.end(), r.commands.begin(), r.commands.end());
    EXPECT_EQ(fake_.lines(), commands);
    for (const auto& c : fake_.commands) {
      // Samba reads its answers from standard input: it gets an empty one, the other tools none.
      const bool samba = c.line.rfind("/usr/bin/smbpasswd", 0) == 0;
      EXPECT_EQ(c.stdinText.has_value(), samba) << c.line;
      if (samba) {
        EXPECT_EQ(*c.stdinText, "");
      }
    }
    EXPECT_EQ(db(), expected);
    struct stat st;
    EXPECT_NE(lstat(USERDB_LOCK_FILE, &st), 0) << "the lock is released";
  }
};

}  // namespace

TEST_F(SecurityCheckTest, Steps) {
  const std::string undeletable = "undeletable";
  fake_.status = [&](const std::string& line) {
    if (line == userdel(undeletable) || line == usermod("lockedout") || line == smbDisable("nosamba"))
      return 1;
    return 0;
  };
  fake_.errorText = "userdel: user is currently used by process 4711";
  const std::vector<Row> rows = {
      // An active record of a marked account: disabled after 10 minutes without a logon.
      {"inactive",
       MARKED.c_str(),
       -1,
       '0',
       T2009 - 11 * MIN,
       {usermod("inactive"), smbDisable("inactive")},
       record("inactive", '1', NOW, DISABLED_AT)},
      {"active", MARKED.c_str(), -1, '0', T2009 - 9 * MIN, {}, record("active", '0', T2009 - 9 * MIN)},
      // A failed usermod leaves the record; a failed Samba step does not hold the record back.
      {"lockedout",
       MARKED.c_str(),
       -1,
       '0',
       T2009 - 11 * MIN,
       {usermod("lockedout")},
       record("lockedout", '0', T2009 - 11 * MIN)},
      {"nosamba",
       MARKED.c_str(),
       -1,
       '0',
       T2009 - 11 * MIN,
       {usermod("nosamba"), smbDisable("nosamba")},
       record("nosamba", '1', NOW, DISABLED_AT)},
      // Disabled records: deleted 20 minutes after the disabling, with the deletion policy.
      {"expiring",
       MARKED.c_str(),
       EXPIRED,
       '1',
       T2009 - 21 * MIN,
       {smbDelete("expiring"), userdel("expiring")},
       ""},
      {"recent", MARKED.c_str(), EXPIRED, '1', T2009 - 19 * MIN, {}, record("recent", '1', T2009 - 19 * MIN)},
      {"zerotime", MARKED.c_str(), EXPIRED, '1', 0, {}, record("zerotime", '1', 0)},
      // Re-enabled by the agent while it could not update the record: not deleted.
      {"reenabled",
       MARKED.c_str(),
       -1,
       '1',
       T2009 - 21 * MIN,
       {},
       record("reenabled", '1', T2009 - 21 * MIN)},
      // A failed deletion keeps the record at "1" for the next check.
      {undeletable,
       MARKED.c_str(),
       EXPIRED,
       '1',
       T2009 - 21 * MIN,
       {smbDelete(undeletable), userdel(undeletable)},
       record(undeletable, '1', T2009 - 21 * MIN)},
      // Marked accounts without a record: disabled unless expired already; the hub's own never.
      {"norecord", MARKED.c_str(), -1, 0, 0, {usermod("norecord"), smbDisable("norecord")}, ""},
      {"expirednorecord", MARKED.c_str(), EXPIRED, 0, 0, {}, ""},
      {"TavrinHubUser", MARKED.c_str(), -1, 0, 0, {}, ""},
      // Unmarked accounts are never touched; their records count as records without an account,
      // which go after 10 + 20 minutes.
      {"unmarked", "Jane Roe", -1, '0', T2009 - 29 * MIN, {}, record("unmarked", '0', T2009 - 29 * MIN)},
      {"unmarkedold", "Jane Roe,serv_tmp_user", -1, '0', T2009 - 31 * MIN, {}, ""},
      {"gone", nullptr, -1, '1', T2009 - 31 * MIN, {}, ""},
      // Names that no account tool may see are skipped, and nothing is cut to fit.
      {"-rf", MARKED.c_str(), -1, 0, 0, {}, ""},
      {"bad name", MARKED.c_str(), -1, 0, 0, {}, ""},
      {std::string(32, 'a'), MARKED.c_str(), -1, 0, 0, {}, ""},
      {std::string(31, 'b'),
       MARKED.c_str(),
       -1,
       '0',
       T2009 - 11 * MIN,
       {usermod(std::string(31, 'b')), smbDisable(std::string(31, 'b'))},
       record(std::string(31, 'b'), '1', NOW, DISABLED_AT)},
  };
  check(rows, "timeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=20\nsecPolicy=5");

  EXPECT_EQ(fake_.pauses.front(), SecApp::GRACE_MS);
  EXPECT_TRUE(traced("Record 4 for user expiring marked for deletion in database\n"));
  EXPECT_TRUE(traced("Record 7 for user reenabled not marked for deletion: the account is enabled again\n"));
  EXPECT_TRUE(traced("Error deleting system user acount for user undeletable\n"));
  EXPECT_TRUE(traced("Error message userdel: user is currently used by process 4711 (User: undeletable)\n"));
  EXPECT_TRUE(traced("User norecord not found in DB. Preparing to disable user\n"));
  EXPECT_TRUE(traced("Tavrin Hub user gone not found in the OS USER database file\n"));
  EXPECT_TRUE(traced("System user -rf skipped: the name"));
  EXPECT_TRUE(traced("System user " + std::string(32, 'a') + " skipped: the name"));
  EXPECT_TRUE(traced("Database successfully updated\n"));
}

TEST_F(SecurityCheckTest, Settings) {
  struct Case {
    const char* what;
    std::string settings;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"without the deletion policy the account stays, disabled; the record goes",
       "timeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=20\nsecPolicy=1",
       {{"expiring", MARKED.c_str(), EXPIRED, '1', T2009 - 21 * MIN, {}, ""}}},
      {"usrInactiveDisable 0 disables every active record",
       "timeUnit=1\nusrInactiveDisable=0\nusrInactiveDelete=20\nsecPolicy=5",
       {{"fresh",
         MARKED.c_str(),
         -1,
         '0',
         NOW,
         {usermod("fresh"), smbDisable("fresh")},
         record("fresh", '1', NOW, DISABLED_AT)}}},
      {"usrInactiveDelete 0 never marks a disabled record; records without an account still go",
       "timeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=0\nsecPolicy=5",
       {{"old", MARKED.c_str(), EXPIRED, '1', 1000, {}, record("old", '1', 1000)},
        {"gone", nullptr, -1, '0', T2009 - 11 * MIN, {}, ""}}},
      {"periods whose seconds pass 32 bits do not wrap",
       "timeUnit=3\nusrInactiveDisable=2147483647\nusrInactiveDelete=2147483647\nsecPolicy=5",
       {{"kept", MARKED.c_str(), -1, '0', 1000, {}, record("kept", '0', 1000)},
        {"keptdisabled", MARKED.c_str(), EXPIRED, '1', 1000, {}, record("keptdisabled", '1', 1000)},
        {"keptgone", nullptr, -1, '0', 1000, {}, record("keptgone", '0', 1000)}}},
      {"two records of one name are both visited",
       "timeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=20\nsecPolicy=5",
       {{"twice",
         MARKED.c_str(),
         -1,
         '0',
         T2009 - 11 * MIN,
         {usermod("twice"), smbDisable("twice")},
         record("twice", '1', NOW, DISABLED_AT)},
        {"twice",
         nullptr,
         -1,
         '0',
         T2009 - 12 * MIN,
         {usermod("twice"), smbDisable("twice")},
         record("twice", '1', NOW, DISABLED_AT)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.accounts.clear();
    fake_.commands.clear();
    check(c.rows, c.settings);
  }
}

TEST_F(SecurityCheckTest, NothingHappensWithoutLockOrRecords) {
  // An empty database: not even the accounts without a record are disabled.
  check({{"norecord", MARKED.c_str(), -1, 0, 0, {}, ""}},
        "timeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=20\nsecPolicy=5");
  EXPECT_TRUE(fake_.commands.empty());

  // The lock cannot be taken: nothing changes, the database stays as it was.
  const std::string file = record("inactive", '0', T2009 - 11 * MIN);
  velktest::writeFile(USERDB_FILE, file);
  ASSERT_EQ(mkdir(USERDB_LOCK_FILE, 0700), 0);
  pinSeconds(T2009 + 86400);
  fake_.accounts = {{"inactive", MARKED, -1}};
  app_->SecurityCheck();
  EXPECT_TRUE(traced("FATAL ERROR: User Database security check ended unsuccessfully\n"));
  EXPECT_TRUE(fake_.commands.empty());
  EXPECT_EQ(db(), file);
}

TEST_F(SecurityCheckTest, DisablingDateIsOneYearBack) {
  ASSERT_TRUE(start("startTime=07:05\ntimeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=20"));
  struct Case {
    int64_t at;
    const char* line;
  };
  const Case cases[] = {
      {T2009, "/usr/sbin/usermod -e2008-04-03 'ann'"},
      {951782400, "/usr/sbin/usermod -e1999-02-28 'ann'"},   // 29 February 2000
      {951868800, "/usr/sbin/usermod -e1999-03-01 'ann'"},   // 1 March 2000
      {2214086400, "/usr/sbin/usermod -e2039-02-28 'ann'"},  // 29 February 2040
      {1230767999, "/usr/sbin/usermod -e2007-12-31 'ann'"},  // 31 December 2008, 23:59:59
  };
  for (const Case& c : cases) {
    pinSeconds(c.at);
    fake_.commands.clear();
    EXPECT_TRUE(app_->DisableSystemUser("ann"));
    EXPECT_EQ(fake_.lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(SecurityCheckTest, RecordTimesPast2038AreWrittenUnsigned) {
  const CUINT4 y2040 = 2214086400u;
  const CUINT4 now = y2040 + 16;
  check({{"late",
          MARKED.c_str(),
          -1,
          '0',
          y2040 - 11 * MIN,
          {"/usr/sbin/usermod -e2039-02-28 'late'", smbDisable("late")},
          record("late", '1', now, "29.02.2040  00:00:16:000")}},
        "timeUnit=1\nusrInactiveDisable=10\nusrInactiveDelete=20\nsecPolicy=5", y2040);
}
