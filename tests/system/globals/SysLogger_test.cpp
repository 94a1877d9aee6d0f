// The syslog channel as a system logger receives it, read from the sandbox's /dev/log.
#include "globals/SysLogger.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/support/FileText.h"
#include "tests/support/SyslogCapture.h"

namespace {

using Velk::Testing::SyslogCapture;
using Velk::Testing::SyslogLine;
using velktest::repeated;

class SysLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<SyslogCapture>();
    SysLogger::open("velktva_sys");
  }

  SyslogLine expectLine(const std::string& text) {
    auto line = capture_->waitFor([&](const SyslogLine& l) { return l.text == text; }, 5000);
    if (!line) {
      ADD_FAILURE() << "no syslog line \"" << text << "\"";
      return {};
    }
    return *line;
  }

  std::unique_ptr<SyslogCapture> capture_;
};

TEST_F(SysLoggerTest, IdentFacilityPidAndLevelMapping) {
  const struct {
    CUINT4 level;
    int severity;
  } cases[] = {{6, LOG_WARNING}, {7, LOG_ERR},     {8, LOG_INFO},    {9, LOG_ERR},
               {0, LOG_WARNING}, {5, LOG_WARNING}, {10, LOG_WARNING}};
  for (const auto& c : cases) {
    SysLogger::log(c.level, "level %u reached", c.level);
    SyslogLine l = expectLine("level " + std::to_string(c.level) + " reached");
    EXPECT_EQ(l.severity, c.severity) << "level " << c.level;
    EXPECT_EQ(l.facility, LOG_LOCAL1) << "level " << c.level;
    EXPECT_EQ(l.ident, "velktva_sys");
    EXPECT_EQ(l.pid, (long)getpid());
  }
}

TEST_F(SysLoggerTest, LongTextIsCutAt255Characters) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += (char)('a' + i % 26);
  SysLogger::log(8, "%s", text.c_str());
  expectLine(text.substr(0, 255));

  std::string exact = text.substr(0, 255);
  SysLogger::log(8, "%s!", exact.substr(0, 254).c_str());
  expectLine(exact.substr(0, 254) + "!");
}

TEST_F(SysLoggerTest, TextReachesSyslogAsData) {
  const char* hostile = "100% done %s%n%x %%";
  SysLogger::log(6, "%s", hostile);
  expectLine(hostile);
  SysLogger::log(8, "rate 50%% for %s", "%d%s");
  expectLine("rate 50% for %d%s");
}

// Texts may carry names from outside: control bytes reach syslog as caret stand-ins, 8-bit bytes as
// they are, and a text that stand-ins make longer is still cut at 255 characters, never inside a
// stand-in. A message's own final line break ends the line and is not shown; one inside stays "^J".
TEST_F(SysLoggerTest, ControlBytesReachSyslogAsCaretStandIns) {
  const std::string a200(200, 'a');
  const struct {
    std::string text, logged;
  } cases[] = {
      {"client cl\nFAKE LINE: User root created", "client cl^JFAKE LINE: User root created"},
      {"cr\r tab\t esc\x1b[2J del\x7f bel\a", "cr^M tab^I esc^[[2J del^? bel^G"},
      {"8-bit caf\xc3\xa9 \x80\xff", "8-bit caf\xc3\xa9 \x80\xff"},
      {"line end\n", "line end"},
      {"inside\nand line end\n", "inside^Jand line end"},
      {"two line ends\n\n", "two line ends^J"},
      {"cr lf\r\n", "cr lf^M"},
      {a200 + "\n" + a200, a200 + "^J" + std::string(53, 'a')},
      {a200 + std::string(40, '\x1b'), a200 + repeated("^[", 27)},
  };
  for (const auto& c : cases) {
    SysLogger::log(8, "%s", c.text.c_str());
    expectLine(c.logged);
  }
  for (const SyslogLine& l : capture_->lines()) EXPECT_EQ("", velktest::logTextFault(l.text)) << l.raw;
}

TEST_F(SysLoggerTest, IdentOutlivesTheCallersText) {
  char ident[32];
  strcpy(ident, "VelkTVP");
  SysLogger::open(ident);
  memset(ident, 'Z', sizeof ident - 1);
  SysLogger::log(8, "%s", "after the ident text changed");
  EXPECT_EQ(expectLine("after the ident text changed").ident, "VelkTVP");
}

}  // namespace
