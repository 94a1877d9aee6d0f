// velkseca_sys runs as root beside the account agent but speaks no TLS and asks PAM nothing: neither
// library may be loaded into it, not even through another library.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "globals/CommandLine.h"

TEST(LinkedLibraries, NeitherOpenSslNorPam) {
  const std::string binary = VELK_BINARY_DIR "/velkseca_sys";
  const std::string command = "ldd " + quoteShellWord(binary.c_str()) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ASSERT_EQ(pclose(pipe), 0) << command << ":\n" << out;
  ASSERT_NE(out.find("libc.so"), std::string::npos) << out;
  for (const char* library : {"libssl", "libcrypto", "libpam"})
    EXPECT_EQ(out.find(library), std::string::npos) << library << " in:\n" << out;
}
