#include "Velk/SystemInfo.h"

#include <gtest/gtest.h>

#include <string>

using namespace Velk::SystemInfo;

namespace {

std::string text(Velk::cwstring s) { return s.c_str(); }

}  // namespace

TEST(SystemInfo, NamesFromTheTablesAndUnknownOutside) {
  struct Case {
    CUINT4 code;
    const char* architecture;
    const char* family;
  };
  const Case cases[] = {{0, "Unknown", "Unknown"}, {1, "X86_32", "SunOS"},   {2, "X86_64", "AIX"},
                        {3, "PowerPC", "Linux"},   {4, "Sparc", "Windows"},  {5, "MIPS", "Unknown"},
                        {8, "PA RISC", "Unknown"}, {10, "WOW64", "Unknown"}, {11, "Unknown", "Unknown"}};
  for (const Case& c : cases) {
    ProcessorInfo p = {c.code, 0, 1};
    OsInfo o = {c.code, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(text(architectureName(p)), c.architecture) << c.code;
    EXPECT_EQ(text(osName(o)), c.family) << c.code;
  }

  struct Edition {
    CUINT4 code;
    const char* text;
  };
  const Edition editions[] = {{0x301, "SuSE"},    {0x305, "Debian"},  {0x30A, "United"},
                              {0x30C, "Knoppix"}, {0x30D, "Unknown"}, {0x300, "Unknown"},
                              {0x401, "95"},      {0x405, "NT 3.51"}, {0x40B, "Server 2008"},
                              {0x40C, "7"},       {0x40D, "Unknown"}, {0x305 + 0x10000, "Unknown"}};
  for (const Edition& e : editions) {
    OsInfo o = {3, e.code, 0, 0, 0, 0, 0};
    EXPECT_EQ(text(editionName(o)), e.text) << std::hex << e.code;
  }
}

TEST(SystemInfo, CompositeTexts) {
  EXPECT_EQ(text(processorString({2, 0x6F, 4})), "X86_64 x 4 (6F)");
  EXPECT_EQ(text(processorString({99, 0xABCDEF01, 0})), "Unknown x 0 (ABCDEF01)");
  EXPECT_EQ(text(osString({3, 0x305, 2, 6, 26, 0, 0})),
            "Linux Debian (3:305) Version: 2.6.26 ServicePack: 0.0");
  // The edition table does not look at the family field.
  EXPECT_EQ(text(osString({4, 0x305, 6, 1, 7601, 1, 0})),
            "Windows Debian (4:305) Version: 6.1.7601 ServicePack: 1.0");
  EXPECT_EQ(text(osString({0, 0, 0, 0, 0, 0, 0})), "Unknown Unknown (0:0) Version: 0.0.0 ServicePack: 0.0");
}
