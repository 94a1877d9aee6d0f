// Display texts for two small records that describe a host: its processor and its operating
// system. Nothing in the library fills these records; whoever detects the host does.
#pragma once

#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace SystemInfo {

struct ProcessorInfo {
  CUINT4 architecture;   // 1 X86_32, 2 X86_64, 3 PowerPC, 4 Sparc, 5 MIPS, 6 ARM, 7 Alpha, 8 PA RISC, 9 IA64,
                         // 10 WOW64
  CUINT4 processorCode;  // shown in hexadecimal
  CUINT4 processorCount;
};

struct OsInfo {
  CUINT4 family;   // 1 SunOS, 2 AIX, 3 Linux, 4 Windows
  CUINT4 edition;  // the family in the high byte, an edition number from 1 in the low byte
  CUINT4 versionMajor;
  CUINT4 versionMinor;
  CUINT4 versionBuild;
  CUINT4 servicePackMajor;
  CUINT4 servicePackMinor;
};

// Each gives "Unknown" for a code outside its table. The edition text is looked up by the whole
// edition code alone; the family field plays no part in it.
cwstring architectureName(const ProcessorInfo& info);
cwstring osName(const OsInfo& info);
cwstring editionName(const OsInfo& info);
// "<architecture> x <count> (<code in hex>)", e.g. "X86_64 x 4 (6F)".
cwstring processorString(const ProcessorInfo& info);
// "<family> <edition> (<family hex>:<edition hex>) Version: a.b.c ServicePack: d.e".
cwstring osString(const OsInfo& info);

}  // namespace SystemInfo
}  // namespace Velk
