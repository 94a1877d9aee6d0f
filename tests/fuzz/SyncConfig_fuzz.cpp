// The agent's configuration reader on arbitrary files: it must read every input to its end and
// leave every text field terminated within its width and every list within its bounds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "agent/SyncConfig.h"
#include "tests/fuzz/FuzzInput.h"

using velkfuzz::check;
using velkfuzz::terminated;

namespace {

// Checks one list from the read configuration: its count stays within MAX_ENTRIES, and every entry
// below count has zero in reserved, a terminated name and value, and a valueLength equal to the
// value's length up to its terminator.
void checkList(const ConfigList* list) {
  check(list->count <= ConfigList::MAX_ENTRIES);
  for (int i = 0; i < list->count; i++) {
    const ConfigListEntry& e = list->entries[i];
    check(e.reserved == 0);
    check(terminated(e.name, sizeof e.name) && terminated(e.value, sizeof e.value));
    // This runs only after the check above has found a terminator inside value, so strlen stops
    // within the field.
    check(e.valueLength == strlen(e.value));
  }
}

}  // namespace

// Each input replaces the whole of velktva_sys.conf in this process's one work directory, and the
// reader is then pointed at that directory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = velkfuzz::workDir("config");
  velkfuzz::writeInput(dir + "velktva_sys.conf", data, size);

  auto config = std::make_unique<SyncConfig>();
  // Any nonzero return is a crash: every input, however malformed, must be read to its end.
  check(config->readConfigFile(dir.c_str(), 0) == 0);
  const SyncConfigData& d = *config->getData();
  check(terminated(d.core.workingDirectory, sizeof d.core.workingDirectory));
  check(terminated(d.core.tlsCertFile, sizeof d.core.tlsCertFile));
  check(terminated(d.core.tlsKeyFile, sizeof d.core.tlsKeyFile));
  check(terminated(d.core.tlsCaFile, sizeof d.core.tlsCaFile));
  check(terminated(d.core.tlsCaDir, sizeof d.core.tlsCaDir));
  check(terminated(d.core.tlsMinVersion, sizeof d.core.tlsMinVersion));
  check(terminated(d.log.logFileName, sizeof d.log.logFileName));
  check(terminated(d.system.exceptGroups, sizeof d.system.exceptGroups));
  check(terminated(d.system.minGid, sizeof d.system.minGid));
  check(terminated(d.system.cmdUserAdd, sizeof d.system.cmdUserAdd));
  check(terminated(d.system.cmdUserMod, sizeof d.system.cmdUserMod));
  check(terminated(d.system.cmdUserDel, sizeof d.system.cmdUserDel));
  checkList(d.acceptList);
  checkList(d.groupMapping);
  return 0;
}
