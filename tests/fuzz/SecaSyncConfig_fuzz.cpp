// The security agent's configuration reader on arbitrary files: it must read every input to its end
// and leave every text field terminated within its width.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "secagent/SyncConfig.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool terminated(const char* field, size_t size) { return memchr(field, 0, size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-fuzz-secaconfig-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    static const std::string made = pattern;
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made + "/";
  }();
  FILE* f = fopen((dir + "velkseca_sys.conf").c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  Seca::SyncConfig config;
  check(config.readConfigFile(dir.c_str()) == 0);
  const SecaConfigData& d = config.data();
  check(strnlen(d.core.startTime, sizeof d.core.startTime) <= 5);
  check(terminated(d.core.workingDirectory, sizeof d.core.workingDirectory));
  check(terminated(d.log.logFileName, sizeof d.log.logFileName));
  check(d.log.output == 1);
  return 0;
}
