/*
 * Tests the reader of velktva_sys.conf by writing a text into a temporary directory, reading it
 * with readConfigFile and checking the fields of SyncConfigData. The main test is a table of
 * cases: each case gets a fresh Reader and so a fresh SyncConfig, and its check sees only what
 * that one reading produced. Further tests cover a missing file, rereading with one object, the
 * verbose trace, trim on its own, and the shipped example file, whose every key must change what
 * the reader stores.
 */
#include "agent/SyncConfig.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/ExampleConfig.h"
#include "tests/support/TempDir.h"

namespace {

// Owns its own temporary directory and SyncConfig, so no two readers share a file or parsed state.
struct Reader {
  velktest::TempDir dir;
  std::unique_ptr<SyncConfig> config = std::make_unique<SyncConfig>();

  // The reader is given the directory with a trailing slash, not the file path; each call
  // overwrites the file, so repeated calls reread the same SyncConfig.
  int read(const std::string& text, CBOOL verbose = 0) {
    // Binary mode writes "\r\n" unchanged, which the CRLF case needs so that the reader itself
    // must strip the carriage returns.
    std::ofstream(dir.file("velktva_sys.conf"), std::ios::binary) << text;
    return config->readConfigFile((dir.path() + "/").c_str(), verbose);
  }
  SyncConfigData& data() { return *config->getData(); }
};

// Byte-wise test that a record was left entirely untouched, used where no key of its section
// appears.
bool allZero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

std::string proxyLines(int n, const char* key) {
  std::string s = "[SA_ACCEPTLIST]\n";
  for (int i = 1; i <= n; i++)
    s += std::string(key) + std::to_string(i) + "=10.0.0." + std::to_string(i % 250) + "\n";
  return s;
}

}  // namespace

TEST(SyncConfig, ParsesSectionsKeysAndValues) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(SyncConfigData&)> check;
  };
  // Repeats "group<size>," until it reaches at least 2000 characters, well past the 1024-byte line
  // the split case guards against.
  const std::string longGroups = [] {
    std::string s;
    while (s.size() < 2000) s += "group" + std::to_string(s.size()) + ",";
    return s;
  }();
  // With a 1024-byte line buffer the tail "syncEnabled=1" would be read as a line of its own.
  const std::string splitBait = "cmdUserDel=" + std::string(1023 - 11, 'a') + "syncEnabled=1";
  const Case cases[] = {
      {"empty file", "",
       [](SyncConfigData& d) {
         EXPECT_TRUE(allZero(&d.core, sizeof d.core));
         EXPECT_TRUE(allZero(&d.log, sizeof d.log));
         EXPECT_TRUE(allZero(&d.system, sizeof d.system));
         EXPECT_EQ(d.samba.syncEnabled, 0);
         EXPECT_EQ(d.acceptList->count, 0);
         EXPECT_EQ(d.groupMapping->count, 0);
       }},
      {"numbers as atoi reads them",
       "[SA_CORE]\nlistenerPort=0x1F90\nrcvTimeout = 8443 # remark\nsingleLogic=-3\n"
       "trustOptionsServer=99999999999\ntlsOptions=-99999999999\n",
       [](SyncConfigData& d) {
         // "0x1F90" gives 0 because only leading decimal digits count, the "# remark" after 8443
         // is ignored, and out-of-range numbers saturate to INT32_MAX and INT32_MIN instead of
         // wrapping.
         EXPECT_EQ(d.core.listenerPort, 0);
         EXPECT_EQ(d.core.rcvTimeout, 8443);
         EXPECT_EQ(d.core.singleLogic, -3);
         EXPECT_EQ(d.core.trustOptionsServer, INT32_MAX);
         EXPECT_EQ(d.core.tlsOptions, INT32_MIN);
       }},
      {"case of keys",
       "[SA_CORE]\nTLSCERTFILE=/etc/a.pem\ntlskeyfile = /etc/a.key\nTlsCaFile=/ca\ntlsCADIR=/cadir\n"
       "TLSMINVERSION=1.3\nListenerPort=1\nlistenerport=2\n[SA_LOG]\nLogLevel=3\n",
       [](SyncConfigData& d) {
         EXPECT_STREQ(d.core.tlsCertFile, "/etc/a.pem");
         EXPECT_STREQ(d.core.tlsKeyFile, "/etc/a.key");
         EXPECT_STREQ(d.core.tlsCaFile, "/ca");
         EXPECT_STREQ(d.core.tlsCaDir, "/cadir");
         EXPECT_STREQ(d.core.tlsMinVersion, "1.3");
         // Unlike the TLS keys, "ListenerPort", "listenerport" and "LogLevel" are not taken, so
         // these fields stay 0.
         EXPECT_EQ(d.core.listenerPort, 0);
         EXPECT_EQ(d.log.logLevel, 0);
       }},
      {"a second = cuts the value; leading and doubled = are skipped",
       "[SA_SYSTEM]\ncmdUserAdd=/usr/sbin/useradd -c x=y\n==cmdUserMod==/usr/sbin/usermod=z\n"
       "cmdUserDel= userdel # keeps the remark \n",
       [](SyncConfigData& d) {
         // Trace: "x=y" is cut at its "=", the leading "==" and the doubled "==" after cmdUserMod
         // are skipped and "=z" cuts the value; string values keep a "#" remark, only the
         // surrounding spaces go.
         EXPECT_STREQ(d.system.cmdUserAdd, "/usr/sbin/useradd -c x");
         EXPECT_STREQ(d.system.cmdUserMod, "/usr/sbin/usermod");
         EXPECT_STREQ(d.system.cmdUserDel, "userdel # keeps the remark");
       }},
      {"section lines: trimmed, unknown ones keep the previous section",
       "  [SA_SYSTEM]  \n[SA_BOGUS]\nsyncEnabled=1\n[ SA_SAMBA ]\nsyncEnabled=5\n[SA_CORE] # "
       "x\nsyncEnabled=7\n"
       "[\nsyncEnabled=8\n",
       [](SyncConfigData& d) {
         // "[SA_BOGUS]" is unknown, so syncEnabled=1 still lands in SA_SYSTEM; "[ SA_SAMBA ]" is
         // trimmed inside the brackets, and the lone "[" keeps SA_SAMBA, so its last value 8 wins.
         EXPECT_EQ(d.system.syncEnabled, 1);
         EXPECT_EQ(d.samba.syncEnabled, 8);
       }},
      {"keys before any section and lines without a value change nothing",
       "listenerPort=5\n[SA_CORE]\nlistenerPort=6\nlistenerPort\nlistenerPort=\n=====\n# listenerPort=7\n",
       [](SyncConfigData& d) { EXPECT_EQ(d.core.listenerPort, 6); }},
      {"the later of two keys wins; CRLF lines",
       "[SA_LOG]\r\nlogFileName=a.log\r\nlogFileName=b.log\r\nlogLevel=3\r\nlogToFile=1\r\n"
       "maxLogFileSize=1000000\r\nlogCertInfo=1\r\n",
       [](SyncConfigData& d) {
         // The second logFileName overwrites the first, and no "\r" stays at the end of any value.
         EXPECT_STREQ(d.log.logFileName, "b.log");
         EXPECT_EQ(d.log.logLevel, 3);
         EXPECT_EQ(d.log.logToFile, 1);
         EXPECT_EQ(d.log.maxLogFileSize, 1000000u);
         EXPECT_EQ(d.log.logCertInfo, 1);
       }},
      {"every SA_SYSTEM key",
       "[SA_SYSTEM]\nsyncEnabled=1\nsyncPolicy=52\ncreateHomeDir=1\nchangeHomeDirPermission=1\n"
       "homeDirPermissionMask=448\ndisableEqualGroupMapping=1\ncreateGroups=1\nexceptGroups=root, wheel\n"
       "minGid=1000\n",
       [](SyncConfigData& d) {
         // homeDirPermissionMask is a plain decimal number (448), while exceptGroups keeps its
         // inner ", " and minGid is kept as text.
         EXPECT_EQ(d.system.syncEnabled, 1);
         EXPECT_EQ(d.system.syncPolicy, 52);
         EXPECT_EQ(d.system.createHomeDir, 1);
         EXPECT_EQ(d.system.changeHomeDirPermission, 1);
         EXPECT_EQ(d.system.homeDirPermissionMask, 448);
         EXPECT_EQ(d.system.disableEqualGroupMapping, 1);
         EXPECT_EQ(d.system.createGroups, 1);
         EXPECT_STREQ(d.system.exceptGroups, "root, wheel");
         EXPECT_STREQ(d.system.minGid, "1000");
         EXPECT_EQ(d.samba.syncEnabled, 0);
       }},
      {"SA_SAMBA syncEnabled enables only Samba", "[SA_SAMBA]\nsyncEnabled=1\n",
       [](SyncConfigData& d) {
         EXPECT_EQ(d.samba.syncEnabled, 1);
         EXPECT_EQ(d.system.syncEnabled, 0);
       }},
      {"accept list: PROXY prefix exactly, at most 200",
       proxyLines(205, "PROXY") + "Proxy1=1.2.3.4\nPROXY=9.9.9.9\n",
       [](SyncConfigData& d) {
         ASSERT_EQ(d.acceptList->count, 200);
         EXPECT_STREQ(d.acceptList->entries[0].name, "PROXY1");
         EXPECT_STREQ(d.acceptList->entries[0].value, "10.0.0.1");
         EXPECT_EQ(d.acceptList->entries[0].valueLength, 8u);
         EXPECT_EQ(d.acceptList->entries[0].reserved, 0u);
         EXPECT_STREQ(d.acceptList->entries[199].name, "PROXY200");
       }},
      {"group mapping: every key line, trimmed",
       "[SA_GROUPMAPPING]\n admins = wheel;staff \nusers=users\nnovalue\n",
       [](SyncConfigData& d) {
         // Any key is taken in this section; spaces around key and value are trimmed, so
         // valueLength is 11 for "wheel;staff", and "novalue" adds no entry.
         ASSERT_EQ(d.groupMapping->count, 2);
         EXPECT_STREQ(d.groupMapping->entries[0].name, "admins");
         EXPECT_STREQ(d.groupMapping->entries[0].value, "wheel;staff");
         EXPECT_EQ(d.groupMapping->entries[0].valueLength, 11u);
         EXPECT_STREQ(d.groupMapping->entries[1].name, "users");
       }},
      {"a long line is one line; exceptGroups keeps its width",
       "[SA_SYSTEM]\n" + splitBait + "\nexceptGroups=" + longGroups + "\n",
       [longGroups](SyncConfigData& d) {
         // The long line is 1023 characters before "syncEnabled=1"; read as one line, its "=" cuts
         // cmdUserDel's value to 1012 a's plus "syncEnabled", then the field keeps 255 of them and
         // syncEnabled stays 0.
         EXPECT_EQ(d.system.syncEnabled, 0);
         EXPECT_EQ(strlen(d.system.cmdUserDel), 255u);
         EXPECT_EQ(std::string(d.system.exceptGroups), longGroups);
       }},
      {"values longer than their field are cut to it",
       "[SA_SYSTEM]\nminGid=" + std::string(40, '7') + "\n[SA_CORE]\ntlsCaFile=/" + std::string(1500, 'c') +
           "\ntlsMinVersion=1.2.3.4.5.6\n",
       [](SyncConfigData& d) {
         EXPECT_EQ(std::string(d.system.minGid), std::string(31, '7'));
         EXPECT_EQ(strlen(d.core.tlsCaFile), 1023u);
         EXPECT_STREQ(d.core.tlsMinVersion, "1.2.3.4");
       }},
  };
  // A fresh Reader per case stops values of an earlier case from satisfying a later check; every
  // case must read successfully (0).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r;
    ASSERT_EQ(r.read(c.text), 0);
    c.check(r.data());
  }
}

// -2 is returned when the file does not exist yet. The second text has no section line, so its key
// is dropped and the 1 from the first reading remains: stored values are not cleared between
// readings.
TEST(SyncConfig, MissingFileAndRereading) {
  Reader r;
  EXPECT_EQ(r.config->readConfigFile((r.dir.path() + "/").c_str(), 0), -2);
  // The section is reset at the start of each reading.
  ASSERT_EQ(r.read("[SA_CORE]\nlistenerPort=1\n"), 0);
  ASSERT_EQ(r.read("listenerPort=2\n"), 0);
  EXPECT_EQ(r.data().core.listenerPort, 1);
}

// With verbose set, blank lines are reported as comments, and an unknown section like "nope" is
// still listed as a section line.
TEST(SyncConfig, VerboseListsEveryLine) {
  Reader r;
  testing::internal::CaptureStdout();
  ASSERT_EQ(r.read("# c\n\n[SA_CORE]\nlistenerPort = 8443\n[nope]\n", 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "lineNr: 1 comment '# c'\n"
            "lineNr: 2 comment ''\n"
            "lineNr: 3 section 'SA_CORE' 1\n"
            "lineNr: 4 pn: 'listenerPort' pv: '8443' fc: 6C\n"
            "lineNr: 5 section 'nope' 1\n");
}

// Trim works in place and strips space, tab, CR and LF at both ends but not form feed or vertical
// tab; an all-blank string becomes empty.
TEST(SyncConfig, Trim) {
  const char* cases[][2] = {{" \t\r\n a b \r\n", "a b"}, {" \t \r\n", ""}, {"\fx\v", "\fx\v"}, {"", ""}};
  for (auto& c : cases) {
    std::string s = c[0];
    SyncConfig::trim(s.data());
    EXPECT_STREQ(s.c_str(), c[1]);
  }
}

// Everything the reader filled: the records and the list entries in use.
std::string readSettings(SyncConfigData& d) {
  // Raw bytes of the records laid out before acceptList, followed by each list's count and its
  // used entries, so two readings give equal strings only if they stored the same settings.
  std::string out(reinterpret_cast<const char*>(&d), offsetof(SyncConfigData, acceptList));
  for (const ConfigList* list : {d.acceptList, d.groupMapping}) {
    out += std::to_string(list->count);
    for (int i = 0; i < list->count; ++i)
      out += std::string(list->entries[i].name) + "=" + list->entries[i].value;
  }
  return out;
}

// Every key named in the example file must be taken by the reader, and more than 30 keys must be
// found; the file read whole must then give port 8443 with system sync on.
TEST(SyncConfig, ExampleFileNamesOnlyKeysTheReaderTakes) {
  size_t keys = 0;
  velktest::expectEveryExampleKeyTaken(
      "velktva_sys.conf",
      [](const std::string& text) -> std::optional<std::string> {
        Reader r;
        // A failed reading yields no settings at all.
        if (r.read(text) != 0) return std::nullopt;
        return readSettings(r.data());
      },
      &keys);
  EXPECT_GT(keys, 30u);
  Reader r;
  ASSERT_EQ(r.read(velktest::readFile(velktest::exampleConfigPath("velktva_sys.conf"))), 0);
  EXPECT_EQ(r.data().core.listenerPort, 8443);
  EXPECT_EQ(r.data().system.syncEnabled, 1);
}
