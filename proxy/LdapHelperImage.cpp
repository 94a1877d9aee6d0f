/*
 * Decodes the helper's answer from the segment image into an LdapHelperAnswer. The ByteReader is
 * sought to each field's fixed offset before it is read, so no read depends on where the previous
 * one stopped. Each count word is clamped to its maximum before it drives a loop, so a larger
 * count never reads past that field's entries.
 */
#include "proxy/LdapHelperImage.h"

#include <algorithm>

#include "Velk/ByteCodec.h"
#include "Velk/Exception.h"

using namespace LdapHelperImage;
using Velk::ByteReader;
using Velk::cwstring;

namespace {

cwstring unitsAt(ByteReader& in, CUINT4 offset, CUINT4 units) {
  in.seek(offset);
  return in.fixedUnitsLE(units);
}

std::string textAt(ByteReader& in, CUINT4 offset, CUINT4 size) {
  in.seek(offset);
  return std::string(in.fixedText(size));
}

CUINT4 countAt(ByteReader& in, CUINT4 offset, CUINT4 max) {
  in.seek(offset);
  return std::min(in.u32le(), max);
}

}  // namespace

LdapHelperAnswer LdapHelperAnswer::read(const unsigned char* image, CUINT4 size) {
  if (image == nullptr || size != SIZE)
    VELK_THROW(0x10002, "LDAP helper answer of %u bytes, not %u", size, SIZE);
  ByteReader in(image, size);
  LdapHelperAnswer answer;

  for (CUINT4 k = 0; k < OU_SLOT_COUNT; ++k) {
    // Slot 2 starts at 363984 + 1536 × 2 = 367056, and its result at 367056 + 1024.
    const CUINT4 slot = OU_SLOTS + OU_SLOT_SIZE * k;
    cwstring name = unitsAt(in, slot, OU_NAME_UNITS);
    // The scan ends at the first empty name, so a named slot after an empty one is not returned.
    if (name.isEmpty()) break;
    answer.ouSlots.push_back({name, unitsAt(in, slot + OU_RESULT_AT, OU_PART_UNITS)});
  }
  answer.orgUnit = unitsAt(in, REQUEST_ORG_UNIT, REQUEST_ORG_UNIT_UNITS);

  // A count of 35 is clamped to MAX_PAIRS, so 20 pairs are read.
  const CUINT4 syncCount = countAt(in, SYNC_COUNT, MAX_PAIRS);
  for (CUINT4 i = 0; i < syncCount; ++i)
    answer.syncAttributes.emplace_back(unitsAt(in, SYNC_NAMES + PAIR_STRIDE * i, PAIR_UNITS),
                                       unitsAt(in, SYNC_VALUES + PAIR_STRIDE * i, PAIR_UNITS));
  const CUINT4 attrCount = countAt(in, ATTR_COUNT, MAX_PAIRS);
  for (CUINT4 i = 0; i < attrCount; ++i)
    answer.attributes.emplace_back(unitsAt(in, ATTR_NAMES + PAIR_STRIDE * i, PAIR_UNITS),
                                   unitsAt(in, ATTR_VALUES + PAIR_STRIDE * i, PAIR_UNITS));

  const CUINT4 groupCount = countAt(in, GROUP_COUNT, MAX_GROUPS);
  // The reservation uses the clamped count, so it never exceeds MAX_GROUPS entries.
  answer.groups.reserve(groupCount);
  for (CUINT4 g = 0; g < groupCount; ++g)
    answer.groups.push_back(unitsAt(in, GROUPS + GROUP_SIZE * g, GROUP_UNITS));

  answer.profilePath = unitsAt(in, PROFILE_PATH, PATH_UNITS);
  answer.homeDirPath = unitsAt(in, HOME_DIR_PATH, PATH_UNITS);
  answer.homeDirDrive = unitsAt(in, HOME_DIR_DRIVE, HOME_DIR_DRIVE_UNITS);
  answer.surname = unitsAt(in, SURNAME, NAME_UNITS);
  answer.firstName = unitsAt(in, FIRST_NAME, NAME_UNITS);

  const CUINT4 directoryCount = countAt(in, DIRECTORY_COUNT, MAX_DIRECTORY_ENTRIES);
  for (CUINT4 j = 0; j < directoryCount; ++j)
    answer.directoryList.push_back(
        textAt(in, DIRECTORY_ENTRIES + DIRECTORY_ENTRY_SIZE * j, DIRECTORY_ENTRY_SIZE));
  // directoryText is read whether or not any directory entries were counted.
  answer.directoryText = textAt(in, DIRECTORY_TEXT, DIRECTORY_TEXT_SIZE);
  return answer;
}
