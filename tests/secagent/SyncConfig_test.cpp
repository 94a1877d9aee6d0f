/*
 * Tests how Seca::SyncConfig reads velkseca_sys.conf. Each test writes text into a fresh temporary
 * directory through Reader, then has readConfigFile read it from that directory. The result is
 * checked field by field or byte for byte. Every line-rule case gets its own Reader, so no setting
 * carries from one case into the next. A missing file must give -2, and the example file of dist/
 * must name only keys the reader takes.
 */
#include "secagent/SyncConfig.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/ExampleConfig.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

struct Reader {
  velktest::TempDir dir;
  Seca::SyncConfig config;

  int read(const std::string& text) {
    velktest::writeFile(dir.file("velkseca_sys.conf"), text);
    // The reader is handed the directory with a trailing slash, not the file's path, and finds
    // velkseca_sys.conf under it.
    return config.readConfigFile((dir.path() + "/").c_str());
  }
  const SecaConfigData& data() const { return config.data(); }
};

}  // namespace

TEST(SecaSyncConfig, ReadsEveryKey) {
  Reader r;
  ASSERT_EQ(r.read("# security agent\n"
                   "[SECA_CORE]\n"
                   "startTime = 02:30\n"
                   "timeUnit=3\n"
                   "usrInactiveDisable=30\n"
                   "usrInactiveDelete=60\n"
                   "secPolicy=5\n"
                   "workingDirectory=/opt/velk\n"
                   "  [SECA_LOG]  \n"
                   "logFileName=./velkseca_sys.log\n"
                   "logLevel=3\n"
                   "logToFile=1\n"
                   "maxLogFileSize=1048576\n"),
            0);
  const SecaConfigData& d = r.data();
  EXPECT_STREQ(d.core.startTime, "02:30");
  EXPECT_EQ(d.core.timeUnit, 3);
  EXPECT_EQ(d.core.usrInactiveDisable, 30);
  EXPECT_EQ(d.core.usrInactiveDelete, 60);
  EXPECT_EQ(d.core.secPolicy, 5u);
  EXPECT_STREQ(d.core.workingDirectory, "/opt/velk");
  EXPECT_STREQ(d.log.logFileName, "./velkseca_sys.log");
  EXPECT_EQ(d.log.logLevel, 3);
  EXPECT_EQ(d.log.logToFile, 1);
  EXPECT_EQ(d.log.maxLogFileSize, 1048576u);
  // No line sets output, yet it reads 1, as it also does for an empty file.
  EXPECT_EQ(d.log.output, 1u);

  SecaConfigData copy;
  r.config.copyTo(&copy);
  // memcmp runs over the whole struct, so copyTo must reproduce every byte of data(), padding
  // included.
  EXPECT_EQ(memcmp(&copy, &d, sizeof copy), 0);
}

TEST(SecaSyncConfig, LineRules) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const SecaConfigData&)> check;
  };
  const Case cases[] = {
      {"empty file: all zero but the output flag", "",
       [](const SecaConfigData& d) {
         SecaConfigData zero;
         // memset zeroes padding as well, so the memcmp below holds only if the reader clears the
         // whole struct.
         memset(&zero, 0, sizeof zero);
         zero.log.output = 1;
         EXPECT_EQ(memcmp(&d, &zero, sizeof d), 0);
       }},
      {"keys are case-sensitive", "[SECA_CORE]\nStartTime=02:30\nTIMEUNIT=1\nstartTime=03:00\n",
       [](const SecaConfigData& d) {
         EXPECT_STREQ(d.core.startTime, "03:00");
         // Only the exact spelling counts, so StartTime and TIMEUNIT are dropped and timeUnit
         // stays 0.
         EXPECT_EQ(d.core.timeUnit, 0);
       }},
      {"section names are case-sensitive; an unknown one keeps the section before",
       "[SECA_CORE]\n[seca_log]\nlogLevel=3\ntimeUnit=2\n",
       [](const SecaConfigData& d) {
         // The unknown [seca_log] leaves SECA_CORE current, so logLevel=3 is dropped while
         // timeUnit=2 still lands in core.
         EXPECT_EQ(d.log.logLevel, 0);
         EXPECT_EQ(d.core.timeUnit, 2);
       }},
      {"keys outside their section or before any section do nothing",
       "timeUnit=1\n[SECA_LOG]\nstartTime=01:00\nlogCertInfo=1\n",
       [](const SecaConfigData& d) {
         // timeUnit before any header and startTime under [SECA_LOG] are both ignored, and
         // logCertInfo=1 there still leaves its field 0.
         EXPECT_EQ(d.core.timeUnit, 0);
         EXPECT_STREQ(d.core.startTime, "");
         EXPECT_EQ(d.log.logCertInfo, 0);
       }},
      {"startTime keeps its first five characters", "[SECA_CORE]\nstartTime=02:30:45 daily\n",
       [](const SecaConfigData& d) { EXPECT_STREQ(d.core.startTime, "02:30"); }},
      {"numbers as atoi, clamped; a second = ends the value; a # later is part of it",
       "[SECA_CORE]\ntimeUnit=0x10\nusrInactiveDisable=-7 days\nusrInactiveDelete=99999999999\n"
       "secPolicy=4=5\nworkingDirectory=/a#b\n",
       [](const SecaConfigData& d) {
         // Traced values: "0x10" stops at x and gives 0, "-7 days" gives -7, and 99999999999
         // overflows int and clamps to INT_MAX. "4=5" ends at the second "=" and gives 4, and
         // "/a#b" keeps its "#".
         EXPECT_EQ(d.core.timeUnit, 0);
         EXPECT_EQ(d.core.usrInactiveDisable, -7);
         EXPECT_EQ(d.core.usrInactiveDelete, INT_MAX);
         EXPECT_EQ(d.core.secPolicy, 4u);
         EXPECT_STREQ(d.core.workingDirectory, "/a#b");
       }},
      {"a key without a value changes nothing", "[SECA_CORE]\ntimeUnit=2\ntimeUnit=\ntimeUnit\n==\n",
       [](const SecaConfigData& d) { EXPECT_EQ(d.core.timeUnit, 2); }},
      {"a long value is cut to its field, never read as further lines",
       "[SECA_CORE]\nworkingDirectory=" + std::string(2000, 'w') + "timeUnit=3\n",
       [](const SecaConfigData& d) {
         // The 2000 w's and the "timeUnit=3" behind them share one line, so the field is cut to
         // 255 characters and no tail is read as a new line.
         EXPECT_EQ(strlen(d.core.workingDirectory), 255u);
         EXPECT_EQ(d.core.timeUnit, 0);
       }},
  };
  // SCOPED_TRACE prefixes any failure with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r;
    ASSERT_EQ(r.read(c.text), 0);
    c.check(r.data());
  }
}

TEST(SecaSyncConfig, MissingFile) {
  velktest::TempDir dir;
  Seca::SyncConfig config;
  // The directory is empty, so there is no file to open.
  EXPECT_EQ(config.readConfigFile((dir.path() + "/").c_str()), -2);
}

TEST(SecaSyncConfig, ExampleFileNamesOnlyKeysTheReaderTakes) {
  size_t keys = 0;
  velktest::expectEveryExampleKeyTaken(
      "velkseca_sys.conf",
      [](const std::string& text) -> std::optional<std::string> {
        Reader r;
        if (r.read(text) != 0) return std::nullopt;
        // Returns the raw bytes of SecaConfigData, so any probe that changes any field changes the
        // string.
        return std::string(reinterpret_cast<const char*>(&r.data()), sizeof(SecaConfigData));
      },
      &keys);
  // exampleKeys finds 10 key lines in the example, counting both set and commented-out keys.
  EXPECT_EQ(keys, 10u);
  Reader r;
  ASSERT_EQ(r.read(velktest::readFile(velktest::exampleConfigPath("velkseca_sys.conf"))), 0);
  // The example's own values must read back as 02:30 and 3.
  EXPECT_STREQ(r.data().core.startTime, "02:30");
  EXPECT_EQ(r.data().core.timeUnit, 3);
}
