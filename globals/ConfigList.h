// A name/value list of a configuration section (the agent's [SA_ACCEPTLIST] and
// [SA_GROUPMAPPING]): at most 200 entries, of which the first `count` are filled.
//
// About 3.3 MB: the configuration allocates each list on the heap, never on a stack.
#pragma once

#include <cstdint>

#include "Velk/Types.h"

struct ConfigListEntry {
  CUINT4 reserved;     // always 0
  CUINT4 valueLength;  // characters in value
  char name[256];      // the key, trimmed
  char value[16384];   // the value, trimmed
};

struct ConfigList {
  static constexpr int MAX_ENTRIES = 200;
  uint8_t count;  // filled entries; entries beyond it are undefined
  ConfigListEntry entries[MAX_ENTRIES];
};
