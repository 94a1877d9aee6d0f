// The image of the shared-memory segment that the proxy and the LDAP helper program "velk_ldap"
// exchange: the request the proxy writes and the answer the helper writes over it, 1,103,172 bytes.
//
// The helper depends on every offset here. Integers are 32-bit unsigned little-endian; UTF-16
// texts are little-endian units ending with a zero unit within their field; 8-bit texts end with
// a zero byte within their field. The first 453,048 bytes are the LdapConfig image, in which some
// fields carry per-request values. Nothing overlays a struct: the image is written with ByteWriter
// and read with ByteReader.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace LdapHelperImage {

constexpr CUINT4 CONFIG_SIZE = 453048;  // the LdapConfig image at offset 0

// Inside the LdapConfig image.
constexpr CUINT4 REQUEST_ORG_UNIT = 204728;  // request: the user's orgUnit; answer: fallback orgUnit
constexpr CUINT4 REQUEST_ORG_UNIT_UNITS = 258;
constexpr CUINT4 OU_SLOTS = 363984;  // AttributeBasedOU slot k at OU_SLOTS + OU_SLOT_SIZE * k
constexpr CUINT4 OU_SLOT_SIZE = 1536;
constexpr CUINT4 OU_SLOT_COUNT = 10;
constexpr CUINT4 OU_NAME_UNITS = 256;   // the slot's name at the slot's start
constexpr CUINT4 OU_RULE_AT = 512;      // the rule: the first half of the slot's value
constexpr CUINT4 OU_RESULT_AT = 1024;   // the result: the second half of the slot's value
constexpr CUINT4 OU_PART_UNITS = 256;   // units of the rule and of the result
constexpr CUINT4 SYNC_COUNT = 409872;   // syncAttributeCount
constexpr CUINT4 SYNC_NAMES = 409876;   // SyncAttributes name i at SYNC_NAMES + PAIR_STRIDE * i
constexpr CUINT4 SYNC_VALUES = 420276;  // answer: synchronised attribute value i
constexpr CUINT4 ATTR_COUNT = 430676;   // requested attribute count; answer: attribute pair count
constexpr CUINT4 ATTR_NAMES = 430680;   // requested attribute name i; answer: name i
constexpr CUINT4 ATTR_VALUES = 441080;  // answer: attribute value i
constexpr CUINT4 PAIR_STRIDE = 520;
constexpr CUINT4 PAIR_UNITS = 260;
constexpr CUINT4 MAX_PAIRS = 20;

// After the LdapConfig image.
constexpr CUINT4 USER_NAME = 453048;  // 8-bit
constexpr CUINT4 USER_NAME_SIZE = 64;
constexpr CUINT4 DIRECTORY_TEXT = 453112;  // 8-bit, answer
constexpr CUINT4 DIRECTORY_TEXT_SIZE = 64;
constexpr CUINT4 PASSWORD = 453176;  // 8-bit
constexpr CUINT4 PASSWORD_SIZE = 64;
constexpr CUINT4 WEB_NEW_PASSWORD = 453240;  // 8-bit
constexpr CUINT4 WEB_NEW_PASSWORD_SIZE = 320;
constexpr CUINT4 MARKER = 453560;
constexpr CUINT4 GROUPS = 453564;  // group g at GROUPS + GROUP_SIZE * g
constexpr CUINT4 GROUP_SIZE = 128;
constexpr CUINT4 GROUP_UNITS = 64;
constexpr CUINT4 MAX_GROUPS = 5000;
constexpr CUINT4 GROUP_COUNT = 1093564;
constexpr CUINT4 PROFILE_PATH = 1093568;
constexpr CUINT4 HOME_DIR_PATH = 1094088;
constexpr CUINT4 PATH_UNITS = 260;
constexpr CUINT4 HOME_DIR_DRIVE = 1094608;
constexpr CUINT4 HOME_DIR_DRIVE_UNITS = 516;
constexpr CUINT4 SURNAME = 1095640;
constexpr CUINT4 FIRST_NAME = 1096152;
constexpr CUINT4 NAME_UNITS = 256;
constexpr CUINT4 DIRECTORY_COUNT = 1096664;
constexpr CUINT4 DIRECTORY_ENTRIES = 1096668;  // entry j at DIRECTORY_ENTRIES + DIRECTORY_ENTRY_SIZE * j
constexpr CUINT4 DIRECTORY_ENTRY_SIZE = 25;
constexpr CUINT4 MAX_DIRECTORY_ENTRIES = 260;
constexpr CUINT4 FLAGS = 1103168;
constexpr CUINT4 SIZE = 1103172;

// The helper recognises a request of the proxy by this word at MARKER.
constexpr CUINT4 REQUEST_MARKER = 0x564B4C44;

// Bits of the flags word. The proxy always sets ALWAYS, DIRECTORY_DATA and GROUPS (13).
constexpr CUINT4 FLAG_ALWAYS = 0x1;
constexpr CUINT4 FLAG_NEW_PASSWORD = 0x2;  // a webNewPassword was sent; it replaces the password
constexpr CUINT4 FLAG_DIRECTORY_DATA = 0x4;
constexpr CUINT4 FLAG_GROUPS = 0x8;

static_assert(REQUEST_ORG_UNIT + 2 * REQUEST_ORG_UNIT_UNITS == 205244, "orgUnit ends at ouSearchListSet");
static_assert(OU_SLOTS + OU_SLOT_SIZE * OU_SLOT_COUNT == 379344, "OU slots end at LDAPSearchForUser");
static_assert(OU_RESULT_AT + 2 * OU_PART_UNITS == OU_SLOT_SIZE, "result fills the slot's end");
static_assert(SYNC_NAMES + PAIR_STRIDE * MAX_PAIRS == SYNC_VALUES, "sync values follow the names");
static_assert(SYNC_VALUES + PAIR_STRIDE * MAX_PAIRS == ATTR_COUNT, "attribute count follows");
static_assert(ATTR_NAMES + PAIR_STRIDE * MAX_PAIRS == ATTR_VALUES, "attribute values follow the names");
static_assert(ATTR_VALUES + PAIR_STRIDE * MAX_PAIRS <= CONFIG_SIZE, "attribute pairs lie in the image");
static_assert(USER_NAME == CONFIG_SIZE, "the user name follows the LdapConfig image");
static_assert(WEB_NEW_PASSWORD + WEB_NEW_PASSWORD_SIZE == MARKER, "the marker follows the new password");
static_assert(GROUPS + GROUP_SIZE * MAX_GROUPS == GROUP_COUNT, "the group count follows the groups");
static_assert(GROUP_SIZE == 2 * GROUP_UNITS, "a group is 64 units");
static_assert(HOME_DIR_DRIVE + 2 * HOME_DIR_DRIVE_UNITS == SURNAME, "surname follows the drive");
static_assert(FIRST_NAME + 2 * NAME_UNITS == DIRECTORY_COUNT, "directory count follows the names");
static_assert(DIRECTORY_ENTRIES + DIRECTORY_ENTRY_SIZE * MAX_DIRECTORY_ENTRIES == FLAGS, "flags follow");
static_assert(FLAGS + 4 == SIZE && SIZE == 1103172, "the segment is 1,103,172 bytes");

}  // namespace LdapHelperImage

// What the proxy reads of the helper's answer. Every count is clamped to its field's maximum and
// every text ends at its zero or at the end of its field, whatever the helper wrote.
struct LdapHelperAnswer {
  struct OuSlot {
    Velk::cwstring name;
    Velk::cwstring result;
  };
  std::vector<OuSlot> ouSlots;  // the named slots, up to the first slot with an empty name
  Velk::cwstring orgUnit;       // the text at REQUEST_ORG_UNIT
  std::vector<std::pair<Velk::cwstring, Velk::cwstring>> syncAttributes;  // at most MAX_PAIRS
  std::vector<std::pair<Velk::cwstring, Velk::cwstring>> attributes;      // at most MAX_PAIRS
  std::vector<Velk::cwstring> groups;                                     // at most MAX_GROUPS
  Velk::cwstring profilePath, homeDirPath, homeDirDrive, surname, firstName;
  std::vector<std::string> directoryList;  // at most MAX_DIRECTORY_ENTRIES, 8-bit
  std::string directoryText;               // 8-bit

  // Reads the answer from an image of size bytes; a size other than LdapHelperImage::SIZE throws
  // Velk::Exception 0x10002 and reads nothing.
  static LdapHelperAnswer read(const unsigned char* image, CUINT4 size);
};
