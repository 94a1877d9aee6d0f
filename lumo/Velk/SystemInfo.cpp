/*
 * Turns the numeric codes in ProcessorInfo and OsInfo into display text by searching three fixed
 * code-to-name tables. The *Name functions each return one name; processorString and osString put
 * the names together with the raw codes and version numbers. A code missing from its table becomes
 * "Unknown", never an error.
 */
#include "Velk/SystemInfo.h"

#include <cstddef>

namespace Velk {
namespace SystemInfo {

namespace {

struct Name {
  CUINT4 code;
  const char* text;
};

const Name ARCHITECTURES[] = {{1, "X86_32"}, {2, "X86_64"}, {3, "PowerPC"}, {4, "Sparc"}, {5, "MIPS"},
                              {6, "ARM"},    {7, "Alpha"},  {8, "PA RISC"}, {9, "IA64"},  {10, "WOW64"}};

const Name FAMILIES[] = {{1, "SunOS"}, {2, "AIX"}, {3, "Linux"}, {4, "Windows"}};

// Linux editions use 0x3xx and Windows editions 0x4xx, matching families 3 and 4; SunOS and AIX
// have no entries, so their editions show "Unknown".
const Name EDITIONS[] = {
    {0x301, "SuSE"},        {0x302, "RedHat"},   {0x303, "Fedora Core"}, {0x304, "Slackware"},
    {0x305, "Debian"},      {0x306, "Mandrake"}, {0x307, "YellowDog"},   {0x308, "Sun JDS"},
    {0x309, "Gentoo"},      {0x30A, "United"},   {0x30B, "LFS"},         {0x30C, "Knoppix"},
    {0x401, "95"},          {0x402, "98"},       {0x403, "98SE"},        {0x404, "ME"},
    {0x405, "NT 3.51"},     {0x406, "NT 4"},     {0x407, "2000"},        {0x408, "XP"},
    {0x409, "Server 2003"}, {0x40A, "Vista"},    {0x40B, "Server 2008"}, {0x40C, "7"},
};

// A linear scan where the first match wins; the table size is deduced from the array reference,
// e.g. code 0x40C gives "7".
template <std::size_t N>
const char* lookUp(const Name (&table)[N], CUINT4 code) {
  for (const Name& n : table) {
    if (n.code == code) return n.text;
  }
  return "Unknown";
}

}  // namespace

cwstring architectureName(const ProcessorInfo& info) {
  return cwstring(lookUp(ARCHITECTURES, info.architecture));
}

cwstring osName(const OsInfo& info) { return cwstring(lookUp(FAMILIES, info.family)); }

cwstring editionName(const OsInfo& info) { return cwstring(lookUp(EDITIONS, info.edition)); }

cwstring processorString(const ProcessorInfo& info) {
  cwstring text;
  // The count is cast to int to match %d.
  text.format("%s x %d (%X)", lookUp(ARCHITECTURES, info.architecture), (int)info.processorCount,
              info.processorCode);
  return text;
}

cwstring osString(const OsInfo& info) {
  cwstring text;
  // E.g. family 4, edition 0x408, version 5.1.2600 and service pack 3.0 give "Windows XP (4:408)
  // Version: 5.1.2600 ServicePack: 3.0".
  text.format("%s %s (%X:%X) Version: %d.%d.%d ServicePack: %d.%d", lookUp(FAMILIES, info.family),
              lookUp(EDITIONS, info.edition), info.family, info.edition, (int)info.versionMajor,
              (int)info.versionMinor, (int)info.versionBuild, (int)info.servicePackMajor,
              (int)info.servicePackMinor);
  return text;
}

}  // namespace SystemInfo
}  // namespace Velk
