#include "agent/userdb/UserDb.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <vector>

#include "tests/agent/userdb/UserDbFixture.h"

using namespace userdbtest;

namespace {

const std::string DATE_2009 = "03.04.2009  07:05:09:004";
const std::string LAST_DATE = "05.06.2010  01:02:03:000";

std::string records(int n, char status = '0', int from = 0) {
  std::string s;
  for (int i = from; i < from + n; i++)
    s += record("user" + std::to_string(i), status, "1000000000", "09.09.2001  01:46:40:000");
  return s;
}

// Runs f in a child process and returns its wait status.
int inChild(const std::function<int()>& f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST_F(UserDbTest, FirstStartCreatesAnEmptyPrivateDatabase) {
  EXPECT_EQ(CountDbUsers(), 0u);
  struct stat st;
  ASSERT_EQ(stat(USERDB_FILE, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(traced("Database ./syncuserdb_sys.dat is empty\n"));
}

TEST_F(UserDbTest, GoldenRecordsAddAndRefresh) {
  ASSERT_TRUE(UpdateDbUser("ann", 0));
  const std::string ann =
      "ann                              : XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX : 0 : 1238742309 : 03.04.2009  "
      "07:05:09:004 "
      ": XXXXXXXXXXXXXXXXXXXXXXXX\n";
  ASSERT_EQ(ann.size(), 139u);
  EXPECT_EQ(db(), ann);
  EXPECT_TRUE(traced("User ann successfully added to Database\n"));

  // A name that begins another name finds only its own record; 31 characters fit.
  const std::string longName(31, 'z');
  ASSERT_TRUE(UpdateDbUser("anna", 0));
  ASSERT_TRUE(UpdateDbUser(longName.c_str(), 0));
  ASSERT_TRUE(UpdateDbUser(longName.c_str(), 0));
  // The refresh of the long name took the time of a whole second, as every refresh does.
  const std::string refreshed = record(longName, '0', "1238742309", "03.04.2009  07:05:09:000");
  EXPECT_EQ(db(), ann + record("anna", '0', "1238742309", DATE_2009) + refreshed);

  // The security agent disabled ann; the next logon makes the record active again, in place.
  std::string text = db();
  text[USERDB_OFFSET_STATUS] = '1';
  text.replace(USERDB_OFFSET_LAST, 24, LAST_DATE);
  writeFile(USERDB_FILE, text);
  pin(T2009 + 3600, 999);
  ASSERT_TRUE(UpdateDbUser("ann", 0));
  EXPECT_EQ(db(), record("ann", '0', "1238745909", "03.04.2009  08:05:09:000") +
                      record("anna", '0', "1238742309", DATE_2009) + refreshed);
  EXPECT_TRUE(traced("User ann's last logon time updated successfully in Database\n"));

  // Seconds are unsigned ten digits: valid after 2038 up to the last 32-bit second.
  ASSERT_TRUE(UpdateDbUser("late", 3000000000u));
  ASSERT_TRUE(UpdateDbUser("last", 4294967295u));
  const std::string tail = db().substr(3 * 139);
  EXPECT_EQ(tail, record("late", '0', "3000000000", "24.01.2065  05:20:00:000") +
                      record("last", '0', "4294967295", "07.02.2106  06:28:15:000"));
  char status = 0;
  CUINT4 seconds = 0;
  ASSERT_TRUE(OpenDb());
  EXPECT_TRUE(FindDbUser("last", &status, &seconds));
  EXPECT_EQ(status, '0');
  EXPECT_EQ(seconds, 4294967295u);
  EXPECT_TRUE(CloseDb());
}

TEST_F(UserDbTest, LinesThatAreNoRecordsAreNeverMixedIntoOne) {
  const std::string ann = record("ann", '1', "1238742309", DATE_2009, LAST_DATE);
  const std::string bob = record("bob", '2', "1238742309", DATE_2009);
  const std::string carl = record("carl", '0', "1238742309", DATE_2009);
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> loaded;  // the records LoadDb takes
  };
  const Case cases[] = {
      {"short line between records", ann + "short\n" + bob, {ann, bob}},
      {"a record cut by one character", ann + bob.substr(0, 137) + "\n" + carl, {ann, carl}},
      {"a record one character too long", ann + "Y" + bob + carl, {ann, carl}},
      {"a line longer than the read buffer", std::string(300000, 'L') + "\n" + ann, {ann}},
      {"a last line without line feed", ann + bob.substr(0, 100), {ann}},
      {"a record without its line feed", ann + carl.substr(0, 138), {ann}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(USERDB_FILE, c.file);
    CUINT4 count = 0, active = 0;
    ASSERT_TRUE(LoadDb(&count, &active, true));
    ASSERT_EQ(count, c.loaded.size());
    for (CUINT4 i = 0; i < count; i++) {
      char r[USERDB_RECORD_LENGTH];
      ASSERT_TRUE(GetDbRecord(i, r));
      EXPECT_EQ(std::string(r, sizeof r) + "\n", c.loaded[i]);
    }
    ResetDbTable(true);
    // The agent adds on a line of its own and never writes into a line that is not a record.
    ASSERT_TRUE(UpdateDbUser("dave", 0));
    std::string expected = c.file;
    if (!expected.empty() && expected.back() != '\n') expected += "\n";
    EXPECT_EQ(db(), expected + record("dave", '0', "1238742309", DATE_2009));
  }
  EXPECT_TRUE(traced("ERROR line 2 of ./syncuserdb_sys.dat is no record (5 characters); ignored\n"));
}

TEST_F(UserDbTest, LastLogonIsWrittenOnlyIntoTheRecordJustFound) {
  writeFile(USERDB_FILE, record("ann", '1', "1238742309", DATE_2009, LAST_DATE));
  const std::string before = db();
  ASSERT_TRUE(OpenDb());
  EXPECT_FALSE(UpdateDbLastLogon("ann", 0));  // nothing read yet
  EXPECT_FALSE(FindDbUser("bob"));
  EXPECT_FALSE(UpdateDbLastLogon("bob", 0));  // the search ended at the end of the file
  EXPECT_TRUE(CloseDb());
  EXPECT_EQ(db(), before);
  EXPECT_TRUE(traced("ERROR updating user bob's last logon time in Database\n"));
}

TEST_F(UserDbTest, RefusesNamesThatBreakTheFormat) {
  for (const char* name : {"", "two words", "new\nline", "-rf", "a:b", "toolongtoolongtoolongtoolongtool"}) {
    EXPECT_FALSE(UpdateDbUser(name, 0)) << name;
  }
  EXPECT_EQ(db(), "");
}

TEST_F(UserDbTest, TableLoadWriteBack) {
  writeFile(USERDB_FILE, records(2, '0') + records(2, '1', 2) + records(2, '2', 4));
  CUINT4 count = 0, active = 0;
  ASSERT_TRUE(LoadDb(&count, &active, true));
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(active, 2u);
  EXPECT_FALSE(LoadDb(&count, &active, true));  // refuses a filled table
  EXPECT_EQ(count, 0u);

  char r[USERDB_RECORD_LENGTH];
  EXPECT_FALSE(GetDbRecord(6, r));
  ASSERT_TRUE(GetDbRecord(0, r));
  r[USERDB_OFFSET_STATUS] = '2';
  ASSERT_TRUE(PutDbRecord(0, r));
  r[10] = '\n';
  EXPECT_FALSE(PutDbRecord(1, r));
  EXPECT_FALSE(PutDbRecord(6, r));

  ASSERT_TRUE(WriteDb());
  EXPECT_EQ(db(), records(1, '0', 1) + records(2, '1', 2));
  EXPECT_FALSE(exists(USERDB_TEMP_FILE));
  EXPECT_FALSE(GetDbRecord(0, r));  // the table is empty after the write
  EXPECT_TRUE(traced("Database ./syncuserdb_sys.dat successfully written to disk\n"));

  // An empty table leaves the file alone.
  const std::string before = db();
  EXPECT_TRUE(WriteDb());
  EXPECT_EQ(db(), before);

  // Every record marked for deletion: an empty database.
  writeFile(USERDB_FILE, records(3, '2'));
  ASSERT_TRUE(LoadDb(&count, &active, true));
  ASSERT_TRUE(WriteDb());
  EXPECT_EQ(db(), "");
  struct stat st;
  ASSERT_EQ(stat(USERDB_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // CountDbUsers while the table is filled: refused, and the table is emptied.
  writeFile(USERDB_FILE, records(3, '0'));
  ASSERT_TRUE(LoadDb(&count, &active, true));
  EXPECT_EQ(CountDbUsers(), 0u);
  EXPECT_EQ(CountDbUsers(), 3u);
}

TEST_F(UserDbTest, ADatabaseLargerThanTheTableIsRefusedNotCut) {
  writeFile(USERDB_FILE, records(USERDB_MAX_RECORDS));
  CUINT4 count = 0, active = 0;
  ASSERT_TRUE(LoadDb(&count, &active, true));
  EXPECT_EQ(count, USERDB_MAX_RECORDS);
  ResetDbTable(true);

  ASSERT_TRUE(UpdateDbUser("onemore", 0));
  const std::string before = db();
  EXPECT_FALSE(LoadDb(&count, &active, true));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(traced("ERROR ./syncuserdb_sys.dat holds more than 25000 records; not loaded\n"));
  EXPECT_TRUE(WriteDb());
  EXPECT_EQ(db(), before);
}

TEST_F(UserDbTest, AFailedWriteKeepsTheOldDatabase) {
  const std::string old = records(100, '0');
  writeFile(USERDB_FILE, old);
  // Write-back: the file size limit stops the new file half-way.
  int status = inChild([this] {
    signal(SIGXFSZ, SIG_IGN);
    CUINT4 count, active;
    if (!LoadDb(&count, &active, true)) return 2;
    char r[USERDB_RECORD_LENGTH];
    GetDbRecord(0, r);
    r[USERDB_OFFSET_STATUS] = '1';
    PutDbRecord(0, r);
    struct rlimit limit = {139 * 50 + 20, 139 * 50 + 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool written = WriteDb();
    struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &none);
    flushTrace();
    return written ? 1 : 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "WriteDb reported success";
  EXPECT_EQ(db(), old);
  EXPECT_FALSE(exists(USERDB_TEMP_FILE));
  EXPECT_TRUE(traced("ERROR 1 writing user user50" + std::string(26, ' ') + " to Database\n"));
  EXPECT_TRUE(traced("FATAL ERROR writing user Database. Try to restore Database\n"));

  // An added record that does not fit leaves no fragment behind, and its line feed counts too.
  for (rlim_t extra : {rlim_t(60), rlim_t(138)}) {
    status = inChild([this, extra, &old] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {old.size() + extra, old.size() + extra};
      setrlimit(RLIMIT_FSIZE, &limit);
      bool updated = UpdateDbUser("newuser", 0);
      struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &none);
      flushTrace();
      return updated ? 1 : 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "UpdateDbUser reported success";
    EXPECT_EQ(db(), old);
  }
  EXPECT_TRUE(traced("ERROR 1 adding user newuser to Database\n"));
  EXPECT_TRUE(traced("ERROR 2 adding user newuser to Database\n"));
}

TEST_F(UserDbTest, AKilledWriteBackLosesNoRecord) {
  const std::string old = records(50, '0') + records(50, '2', 50);
  const std::string fresh = records(50, '0');
  for (int step = 1; step <= 3; step++) {
    SCOPED_TRACE(step);
    writeFile(USERDB_FILE, old);
    static int killAt;
    killAt = step;
    int status = inChild([] {
      SetDbWriteStepHook([](int s) {
        if (s == killAt) raise(SIGKILL);
      });
      CUINT4 count, active;
      LoadDb(&count, &active, true);
      WriteDb();
      return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    // Reopened: the old set of records before the rename, the new one after it.
    EXPECT_EQ(CountDbUsers(), 50u);
    EXPECT_EQ(db(), step < 3 ? old : fresh);
  }
}

TEST_F(UserDbTest, OpenRestoresADatabaseMissingBesideItsCompleteCopy) {
  const std::string copy = records(3, '1');
  writeFile(USERDB_TEMP_FILE, copy);
  EXPECT_EQ(CountDbUsers(), 0u);  // status 1: none active
  EXPECT_EQ(db(), copy);
  EXPECT_FALSE(exists(USERDB_TEMP_FILE));
  EXPECT_TRUE(
      traced("Database ./syncuserdb_sys.dat was missing and has been restored from ./syncuserdb_sys.tmp\n"));

  // An incomplete copy is no database: it stays for the administrator, and a new file starts.
  unlink(USERDB_FILE);
  writeFile(USERDB_TEMP_FILE, copy.substr(0, 200));
  ASSERT_TRUE(UpdateDbUser("ann", 0));
  EXPECT_EQ(db(), record("ann", '0', "1238742309", DATE_2009));
  EXPECT_EQ(readFile(USERDB_TEMP_FILE), copy.substr(0, 200));
}

TEST_F(UserDbTest, UpdatesSkippedUnderTheLockAreAppliedAfterIt) {
  writeFile(USERDB_FILE, record("carl", '1', "1238742309", DATE_2009, LAST_DATE));
  // The security agent holds the lock: the agent keeps carl's logon and a new user's.
  ASSERT_TRUE(LockDb());
  ASSERT_TRUE(IsDbLocked());
  pin(T2009 + 60, 0);
  ASSERT_TRUE(DeferDbUpdate("carl", 0));
  ASSERT_TRUE(DeferDbUpdate("dora", T2009 + 30));
  ASSERT_TRUE(DeferDbUpdate("dora", T2009 + 10));  // an older time does not replace a newer one
  EXPECT_EQ(CountDeferredDbUpdates(), 2u);
  EXPECT_FALSE(ApplyDeferredDbUpdates());
  // Meanwhile the check marks carl for deletion and writes the file back without him.
  CUINT4 count, active;
  ASSERT_TRUE(LoadDb(&count, &active, true));
  char r[USERDB_RECORD_LENGTH];
  ASSERT_TRUE(GetDbRecord(0, r));
  r[USERDB_OFFSET_STATUS] = '2';
  ASSERT_TRUE(PutDbRecord(0, r));
  ASSERT_TRUE(WriteDb());
  EXPECT_EQ(db(), "");
  ASSERT_TRUE(UnlockDb());

  pin(T2009 + 120, 0);
  ASSERT_TRUE(UpdateDbUser("emil", 0));
  EXPECT_EQ(CountDeferredDbUpdates(), 0u);
  EXPECT_EQ(db(), record("carl", '0', "1238742369", "03.04.2009  07:06:09:000") +
                      record("dora", '0', "1238742339", "03.04.2009  07:05:39:000") +
                      record("emil", '0', "1238742429", "03.04.2009  07:07:09:000"));

  // Without a further request they are applied as soon as asked and the lock is gone.
  ASSERT_TRUE(DeferDbUpdate("fred", T2009));
  ASSERT_TRUE(ApplyDeferredDbUpdates());
  EXPECT_EQ(db().substr(3 * 139), record("fred", '0', "1238742309", "03.04.2009  07:05:09:000"));
}

namespace {

const char KEPT_FILE[] = "./syncuserdb_sys.kept";

}  // namespace

// A kept update lives on in the file beside the database: a process that keeps two logons and is
// killed before the lock goes loses neither; the next one applies them and removes the file.
TEST_F(UserDbTest, KeptUpdatesOutliveAKilledProcess) {
  writeFile(USERDB_FILE, record("carl", '1', "1238742309", DATE_2009, LAST_DATE));
  ASSERT_TRUE(LockDb());
  const int status = inChild([] {
    for (CUINT4 offset : {60, 10, 30, 20}) {
      if (!DeferDbUpdate(offset == 60 ? "carl" : "dora", T2009 + offset)) return 1;
    }
    raise(SIGKILL);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  struct stat st;
  ASSERT_EQ(lstat(KEPT_FILE, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later time for dora adds a line; an older one changes nothing kept and adds none.
  EXPECT_EQ(readFile(KEPT_FILE), record("carl", '0', "1238742369", "03.04.2009  07:06:09:000") +
                                     record("dora", '0', "1238742319", "03.04.2009  07:05:19:000") +
                                     record("dora", '0', "1238742339", "03.04.2009  07:05:39:000"));

  ASSERT_TRUE(UnlockDb());
  ASSERT_TRUE(ApplyDeferredDbUpdates());
  EXPECT_EQ(db(), record("carl", '0', "1238742369", "03.04.2009  07:06:09:000") +
                      record("dora", '0', "1238742339", "03.04.2009  07:05:39:000"));
  EXPECT_FALSE(exists(KEPT_FILE));
  EXPECT_EQ(CountDeferredDbUpdates(), 0u);
}

// A kept file of an earlier run: one name twice (the later time wins, also when it comes last) and a
// line that is no record, which is named and passed over.
TEST_F(UserDbTest, AKeptFileIsAppliedWithTheLaterTimeAndItsBadLinesNamed) {
  writeFile(KEPT_FILE, record("dora", '0', "1238742319", "03.04.2009  07:05:19:000") + "not a record\n" +
                           record("dora", '0', "1238742339", "03.04.2009  07:05:39:000") +
                           record("emil", '0', "1238742329", "03.04.2009  07:05:29:000"));
  ASSERT_TRUE(ApplyDeferredDbUpdates());
  EXPECT_EQ(db(), record("dora", '0', "1238742339", "03.04.2009  07:05:39:000") +
                      record("emil", '0', "1238742329", "03.04.2009  07:05:29:000"));
  EXPECT_TRUE(traced("ERROR line 2 of ./syncuserdb_sys.kept is no record (12 characters); ignored\n"));
  EXPECT_FALSE(exists(KEPT_FILE));
}

// Something other than a regular file in the kept file's place is never written through nor
// read: it is reported, stays as it was, and the update waits in memory.
TEST_F(UserDbTest, AKeptFileThatIsNoRegularFileIsRefused) {
  writeFile("elsewhere", "");
  struct Case {
    const char* what;
    std::function<int()> make;
  };
  const Case cases[] = {
      {"a link", [] { return symlink("elsewhere", KEPT_FILE); }},
      {"a directory", [] { return mkdir(KEPT_FILE, 0700); }},
      {"a named pipe", [] { return mkfifo(KEPT_FILE, 0600); }},
  };
  size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.make(), 0);
    ASSERT_TRUE(LockDb());
    ASSERT_TRUE(DeferDbUpdate("fred", T2009 + 5));
    EXPECT_EQ(velktest::countOf(trace(),
                                "ERROR ./syncuserdb_sys.kept is a link or no regular file; update of "
                                "user fred kept in memory only\n"),
              ++reports);
    ASSERT_TRUE(UnlockDb());
    ASSERT_TRUE(ApplyDeferredDbUpdates());
    EXPECT_EQ(db(), record("fred", '0', "1238742314", "03.04.2009  07:05:14:000"));
    EXPECT_TRUE(exists(KEPT_FILE));
    EXPECT_EQ(readFile("elsewhere"), "");
    ASSERT_EQ(remove(KEPT_FILE), 0);
    unlink(USERDB_FILE);
  }
}

// A stop while the lock is still there writes every kept update into the kept file, also one that
// could not be written when it was kept, and says how many wait for the next start; a stop after
// the lock has gone applies them.
TEST_F(UserDbTest, AStopUnderTheLockLeavesEveryKeptUpdateInTheKeptFile) {
  ASSERT_EQ(mkdir(KEPT_FILE, 0700), 0);
  ASSERT_TRUE(LockDb());
  ASSERT_TRUE(DeferDbUpdate("gina", T2009 + 1));
  EXPECT_FALSE(FlushDeferredDbUpdates());
  EXPECT_TRUE(
      traced("ERROR 1 kept Database updates could not be written to ./syncuserdb_sys.kept and are lost\n"));

  ASSERT_EQ(rmdir(KEPT_FILE), 0);
  ASSERT_TRUE(DeferDbUpdate("hugo", T2009 + 2));
  EXPECT_FALSE(FlushDeferredDbUpdates());
  EXPECT_EQ(readFile(KEPT_FILE), record("hugo", '0', "1238742311", "03.04.2009  07:05:11:000") +
                                     record("gina", '0', "1238742310", "03.04.2009  07:05:10:000"));
  EXPECT_TRUE(traced("2 kept Database updates left in ./syncuserdb_sys.kept for the next start\n"));

  ASSERT_TRUE(UnlockDb());
  EXPECT_TRUE(FlushDeferredDbUpdates());
  EXPECT_EQ(db(), record("gina", '0', "1238742310", "03.04.2009  07:05:10:000") +
                      record("hugo", '0', "1238742311", "03.04.2009  07:05:11:000"));
  EXPECT_FALSE(exists(KEPT_FILE));
}
