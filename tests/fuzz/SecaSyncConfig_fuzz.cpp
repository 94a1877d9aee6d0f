// The security agent's configuration reader on arbitrary files: it must read every input to its end
// and leave every text field terminated within its width.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "secagent/SyncConfig.h"
#include "tests/fuzz/FuzzInput.h"

using velkfuzz::check;
using velkfuzz::terminated;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = velkfuzz::workDir("secaconfig");
  velkfuzz::writeInput(dir + "velkseca_sys.conf", data, size);

  Seca::SyncConfig config;
  check(config.readConfigFile(dir.c_str()) == 0);
  const SecaConfigData& d = config.data();
  check(strnlen(d.core.startTime, sizeof d.core.startTime) <= 5);
  check(terminated(d.core.workingDirectory, sizeof d.core.workingDirectory));
  check(terminated(d.log.logFileName, sizeof d.log.logFileName));
  check(d.log.output == 1);
  return 0;
}
