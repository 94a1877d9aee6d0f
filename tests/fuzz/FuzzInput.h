// What the configuration fuzz targets share: a fresh directory for the file under test, made on
// first use and removed when the process ends, the input written into it, and the checks.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace velkfuzz {

// The directory's path with a trailing "/"; tag names the target in it. One directory per process.
inline const std::string& workDir(const char* tag) {
  static const std::string dir = [tag] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("velk-fuzz-" + std::string(tag) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) abort();
    static const std::string made = pattern;
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made + "/";
  }();
  return dir;
}

// Writes the input as the whole of path.
inline void writeInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size != 0 && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();
}

// A failed check is a crash the fuzzer reports.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool terminated(const char* field, size_t size) { return memchr(field, 0, size) != nullptr; }

}  // namespace velkfuzz
