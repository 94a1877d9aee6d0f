// A fresh directory as the process's working directory for one test, for code that reads and writes
// its files relative to where the daemon runs. The directory goes, with everything in it, when the
// object goes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/TempDir.h"

namespace velktest {

class WorkingDir {
 public:
  // Changes into the fresh directory. A failure fails the test: call it from SetUp under
  // ASSERT_NO_FATAL_FAILURE, so that nothing runs in the wrong directory.
  void enter() {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previous_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Changes back to the directory enter() left; call it from TearDown.
  void leave() { ASSERT_EQ(chdir(previous_.c_str()), 0); }

 private:
  TempDir dir_;
  std::string previous_;
};

}  // namespace velktest
