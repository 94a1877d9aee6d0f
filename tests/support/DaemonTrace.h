// What every daemon of the system writes into its trace log over one run, checked the same way for
// the agent and the proxy.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FileText.h"

namespace velktest {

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
