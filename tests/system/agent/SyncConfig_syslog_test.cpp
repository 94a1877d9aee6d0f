// What the agent's configuration reader tells syslog, read through the sandbox's syslog socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "agent/SyncConfig.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/WorkingDir.h"

namespace {

using Velk::Testing::SyslogCapture;

// Each test runs in a working directory entered in SetUp and left in TearDown, with a fresh
// SyncConfig and the syslog lines captured since the fixture was built.
class SyncConfigSyslog : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(workDir_.enter()); }
  void TearDown() override { workDir_.leave(); }

  // Truncates and rewrites velktva_sys.conf in the working directory, sets its mode and its owner
  // (group 0), then reads it. A failed chmod or chown is reported, but read still runs, so the
  // result may reflect the wrong mode.
  int read(const std::string& text, mode_t mode = 0600, uid_t owner = 0) {
    std::ofstream("velktva_sys.conf", std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(chmod("velktva_sys.conf", mode), 0);
    EXPECT_EQ(chown("velktva_sys.conf", owner, 0), 0);
    return config_->read();
  }

  // The severity of the first line that holds text, or -1 when none arrives.
  int severityOf(const std::string& text, int waitMs = 2000) {
    // A timed-out wait gives an empty result, hence -1.
    auto line = capture_.waitForText(text, waitMs);
    return line ? line->severity : -1;
  }

  velktest::WorkingDir workDir_;
  SyslogCapture capture_;
  std::unique_ptr<SyncConfig> config_ = std::make_unique<SyncConfig>();
};

}  // namespace

TEST_F(SyncConfigSyslog, MissingFile) {
  // With no file written, read returns -2 and logs two LOG_ERR lines: one for opening, one for
  // reading.
  EXPECT_EQ(config_->read(), -2);
  EXPECT_EQ(severityOf("error opening config-file"), LOG_ERR);
  EXPECT_EQ(severityOf("error reading config file"), LOG_ERR);
}

TEST_F(SyncConfigSyslog, IllegalSectionCutValuesAndFullLists) {
  // The 300 letters push the cmdUserAdd value past its limit, so it is cut to 255 characters.
  std::string text =
      "[SA_SYSTEM]\ncmdUserAdd=/usr/sbin/useradd " + std::string(300, 'm') + "\n[SA_ACCEPTLIST]\n";
  for (int i = 1; i <= 203; i++) text += "PROXY" + std::to_string(i) + "=127.0.0.5\n";
  // 99999999999 is above the int range, so the reader takes 2147483647.
  text += "[SA_NOPE]\n[SA_CORE]\nlistenerPort=99999999999\n";
  ASSERT_EQ(read(text), 0);
  EXPECT_EQ(severityOf("illegal section in config-file"), LOG_ERR);
  EXPECT_EQ(severityOf("value of cmdUserAdd in line 2 of config-file cut to 255 characters"), LOG_WARNING);
  EXPECT_EQ(severityOf("more than 200 entries in a list of config-file; line 204 and later entries ignored"),
            LOG_WARNING);
  EXPECT_EQ(severityOf("value of listenerPort in line 209 of config-file out of range; 2147483647 taken"),
            LOG_WARNING);
  size_t full = 0;
  // Three entries are over the limit, yet the full-list warning is logged exactly once.
  for (auto& line : capture_.lines()) full += line.text.find("more than 200 entries") != std::string::npos;
  EXPECT_EQ(full, 1u);
}

TEST_F(SyncConfigSyslog, WarnsWhenOthersCouldChangeTheCommands) {
  const std::string warning = "is writable by group or others or not owned by root; its commands run as root";
  struct Case {
    mode_t mode;
    uid_t owner;
    bool warned;
  };
  // 0644 adds only read rights, so no warning; 0620 lets the group write, 0602 lets others write,
  // and owner 1000 is not root.
  for (const Case& c : {Case{0600, 0, false}, Case{0644, 0, false}, Case{0620, 0, true}, Case{0602, 0, true},
                        Case{0600, 1000, true}}) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " uid " << std::dec << c.owner);
    // Without clearing, an earlier case's warning would still be found.
    capture_.clear();
    ASSERT_EQ(read("[SA_CORE]\nlistenerPort=8443\n", c.mode, c.owner), 0);
    // Where no warning is expected, only 200 ms are waited, since the result can only be known
    // after a time-out.
    EXPECT_EQ(severityOf(warning, c.warned ? 2000 : 200), c.warned ? LOG_WARNING : -1);
  }
}
