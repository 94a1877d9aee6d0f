/*
 * Reads and writes the fields of the fixed-size LDAP settings image, which lives in one heap block
 * per record. Every accessor first checks its bounds, with checkRange for a byte span or checkSlot
 * for an indexed entry, and then goes through the little-endian peek and poke helpers, so the byte
 * order is the same on every host. Indexed fields (search-list entries, sync attribute names, rule
 * slots) turn an index into a byte offset of base + index × 2 × width and then reuse unitsAt and
 * setUnitsAt. Setters zero the rest of their field and report a cut through their return value.
 */
#include "proxy/LdapConfig.h"

#include <cstring>

#include "Velk/ByteCodec.h"
#include "Velk/Exception.h"

namespace {

// Throws 0x10002 unless bytes [offset, offset + length) lie inside the image.
void checkRange(size_t offset, size_t length) {
  // The test is length > SIZE - offset rather than offset + length > SIZE, so the sum cannot wrap;
  // the subtraction cannot underflow because offset <= SIZE is checked first.
  if (offset > LdapConfig::SIZE || length > LdapConfig::SIZE - offset)
    VELK_THROW(0x10002, "LDAP settings field at offset %u with %u bytes lies outside the %u-byte image",
               unsigned(offset), unsigned(length), unsigned(LdapConfig::SIZE));
}

// slots is an exclusive count: for AttributeBasedEnvironment it is 30, so slots 0 to 29 pass and
// 30 throws with "0 to 29" in the message.
void checkSlot(int slot, int slots, const char* what) {
  if (slot < 0 || slot >= slots) VELK_THROW(0x10002, "%s slot %d outside 0 to %d", what, slot, slots - 1);
}

}  // namespace

// The trailing () value-initialises the array, so a new record starts with every byte zero.
LdapConfig::LdapConfig() : image_(new unsigned char[SIZE]()) {}

// The copy gets its own block, so later writes to either record do not show in the other.
LdapConfig::LdapConfig(const LdapConfig& other) : image_(new unsigned char[SIZE]) {
  memcpy(image_.get(), other.image_.get(), SIZE);
}

LdapConfig& LdapConfig::operator=(const LdapConfig& other) {
  // Self-assignment is skipped, so memcpy never gets the same block as both source and
  // destination.
  if (this != &other) memcpy(image_.get(), other.image_.get(), SIZE);
  return *this;
}

// A moved-from record keeps an image of its own, so that every record always has its bytes.
LdapConfig::LdapConfig(LdapConfig&& other) noexcept : LdapConfig() { image_.swap(other.image_); }

LdapConfig& LdapConfig::operator=(LdapConfig&& other) noexcept {
  // Swapping leaves other holding this record's previous bytes rather than a fresh zero image.
  image_.swap(other.image_);
  return *this;
}

LdapConfig::~LdapConfig() = default;

void LdapConfig::clear() { memset(image_.get(), 0, SIZE); }

int32_t LdapConfig::intAt(size_t offset) const {
  checkRange(offset, 4);
  // The four bytes are read as an unsigned little-endian word and then taken as signed, so the
  // bytes FF FF FF FF read as -1.
  return int32_t(Velk::peekU32LE(image_.get() + offset));
}

void LdapConfig::setIntAt(size_t offset, int32_t value) {
  checkRange(offset, 4);
  Velk::pokeU32LE(image_.get() + offset, CUINT4(value));
}

std::u16string LdapConfig::unitsAt(size_t offset, size_t widthUnits) const {
  checkRange(offset, 2 * widthUnits);
  std::u16string text;
  // Reading stops at the first zero unit or after widthUnits units, so the result never contains a
  // zero; units a, b, 0, c in a 4-unit field give "ab".
  for (size_t i = 0; i < widthUnits; i++) {
    const UINT2 unit = Velk::peekU16LE(image_.get() + offset + 2 * i);
    if (unit == 0) break;
    text.push_back(char16_t(unit));
  }
  return text;
}

bool LdapConfig::setUnitsAt(size_t offset, size_t widthUnits, std::u16string_view text) {
  checkRange(offset, 2 * widthUnits);
  // A zero-width field holds nothing: no byte is written, and only an empty text counts as stored
  // in full.
  if (widthUnits == 0) return text.empty();
  // Only the text's own units, then zeros to the end: nothing of an earlier value stays behind.
  const size_t length = text.size() < widthUnits ? text.size() : widthUnits - 1;
  unsigned char* field = image_.get() + offset;
  for (size_t i = 0; i < length; i++) Velk::pokeU16LE(field + 2 * i, UINT2(text[i]));
  memset(field + 2 * length, 0, 2 * (widthUnits - length));
  return length == text.size();
}

std::string LdapConfig::LDAPSSLCACertFile() const {
  const char* field = reinterpret_cast<const char*>(image_.get() + LDAPSSLCACertFileOffset);
  // strnlen bounds the scan to the field, so a field with no zero byte yields all 1024 bytes.
  return std::string(field, strnlen(field, LDAPSSLCACertFileBytes));
}

bool LdapConfig::setLDAPSSLCACertFile(std::string_view text) {
  checkRange(LDAPSSLCACertFileOffset, LDAPSSLCACertFileBytes);
  // This is the same cut as in setUnitsAt, counted in bytes: a 1024-byte text keeps 1023 bytes
  // plus one zero byte.
  const size_t length = text.size() < LDAPSSLCACertFileBytes ? text.size() : LDAPSSLCACertFileBytes - 1;
  unsigned char* field = image_.get() + LDAPSSLCACertFileOffset;
  memcpy(field, text.data(), length);
  memset(field + length, 0, LDAPSSLCACertFileBytes - length);
  return length == text.size();
}

std::u16string LdapConfig::LDAPOUSearchList(int entry) const {
  checkSlot(entry, OU_SEARCH_LIST_ENTRIES, "LDAPOUSearchList");
  // Entries are 512 bytes apart, so entry 3 starts at 205248 + 3 × 512 = 206784.
  return unitsAt(LDAPOUSearchListOffset + size_t(entry) * 2 * OU_SEARCH_LIST_UNITS, OU_SEARCH_LIST_UNITS);
}

bool LdapConfig::setLDAPOUSearchList(int entry, std::u16string_view text) {
  checkSlot(entry, OU_SEARCH_LIST_ENTRIES, "LDAPOUSearchList");
  return setUnitsAt(LDAPOUSearchListOffset + size_t(entry) * 2 * OU_SEARCH_LIST_UNITS, OU_SEARCH_LIST_UNITS,
                    text);
}

std::u16string LdapConfig::SyncAttributes(int slot) const {
  checkSlot(slot, SYNC_ATTRIBUTES, "SyncAttributes");
  // Names are 520 bytes apart, so slot 2 starts at 409876 + 2 × 520 = 410916.
  return unitsAt(SyncAttributesOffset + size_t(slot) * 2 * SYNC_ATTRIBUTE_UNITS, SYNC_ATTRIBUTE_UNITS);
}

bool LdapConfig::setSyncAttributes(int slot, std::u16string_view text) {
  checkSlot(slot, SYNC_ATTRIBUTES, "SyncAttributes");
  return setUnitsAt(SyncAttributesOffset + size_t(slot) * 2 * SYNC_ATTRIBUTE_UNITS, SYNC_ATTRIBUTE_UNITS,
                    text);
}

bool LdapConfig::ruleSlotFree(RuleList list, int slot) const {
  checkSlot(slot, ruleSlots(list), "rule");
  // Only the first unit of the name is tested, so a slot with an empty name but a non-empty value
  // counts as free.
  return Velk::peekU16LE(image_.get() + ruleNameOffset(list, slot)) == 0;
}

std::u16string LdapConfig::ruleName(RuleList list, int slot) const {
  checkSlot(slot, ruleSlots(list), "rule");
  return unitsAt(ruleNameOffset(list, slot), RULE_NAME_UNITS);
}

std::u16string LdapConfig::ruleValue(RuleList list, int slot) const {
  checkSlot(slot, ruleSlots(list), "rule");
  return unitsAt(ruleValueOffset(list, slot), ruleValueUnits(list));
}

bool LdapConfig::setRuleName(RuleList list, int slot, std::u16string_view text) {
  checkSlot(slot, ruleSlots(list), "rule");
  // An empty name zeroes the name's first unit, so ruleSlotFree then reports the slot free while
  // its value bytes stay.
  return setUnitsAt(ruleNameOffset(list, slot), RULE_NAME_UNITS, text);
}

bool LdapConfig::setRuleValue(RuleList list, int slot, std::u16string_view text) {
  checkSlot(slot, ruleSlots(list), "rule");
  return setUnitsAt(ruleValueOffset(list, slot), ruleValueUnits(list), text);
}

void LdapConfig::freeRuleSlot(RuleList list, int slot) {
  checkSlot(slot, ruleSlots(list), "rule");
  // A value directly follows its name, so one memset clears both; for AttributeBasedGroups that is
  // 2 × (256 + 2816) = 6144 bytes.
  memset(image_.get() + ruleNameOffset(list, slot), 0, 2 * (RULE_NAME_UNITS + ruleValueUnits(list)));
}
