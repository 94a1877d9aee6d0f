// What every daemon of the system shows over one run (its pid file, its standard descriptors, its
// trace log), checked the same way for the agent and the proxy.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/FileText.h"

namespace velktest {

// The pid file holds the daemon's process id as decimal text and only its owner may read it.
inline void expectPidFile(const std::string& path, pid_t pid) {
  EXPECT_EQ(std::to_string(pid), readFile(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
  EXPECT_EQ(0600u, st.st_mode & 07777) << path;
}

// Descriptors 0 to 2 were closed and put back on the null device.
inline void expectStandardDescriptorsOnNull(pid_t pid) {
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_STREQ("/dev/null", target) << link;
  }
}

// The trace holds every one of lines, and the stop came in order: the stop command, then the
// listener and all four worker threads ending on request, then "Terminating <program> success".
inline void expectRunInTrace(const std::string& trace, const std::string& program,
                             const std::vector<std::string>& lines) {
  for (const std::string& line : lines) EXPECT_NE(std::string::npos, trace.find(line)) << line;
  const std::string terminated = "Terminating " + program + " success";
  EXPECT_EQ(5u, countOf(trace, "Thread terminated successfully by request"));
  EXPECT_LT(trace.find("Server-stop command received !"), trace.find("Thread terminated successfully"));
  EXPECT_LT(trace.rfind("Thread terminated successfully"), trace.find(terminated));
  EXPECT_NE(std::string::npos, trace.find(terminated));
}

}  // namespace velktest
