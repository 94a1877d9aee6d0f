// The proxy's reading of the LDAP helper's answer on arbitrary segment contents: every count and
// text must stay within its field, and applying the answer to a request must end normally or with
// a Velk::Exception, never outside its bounds.
//
// The input patches a zero image of the segment's size: a flags byte, then records of a 24-bit
// offset, a one-byte length and that many bytes, so that the fuzzer reaches counts and texts
// anywhere in the 1.1 MB without feeding all of it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Velk/ByteCodec.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/DynToken/UserToken.h"
#include "Velk/Exception.h"
#include "proxy/AttributeMapping.h"
#include "proxy/LdapConfig.h"
#include "proxy/LdapHelperImage.h"
#include "proxy/LdapVerify.h"
#include "proxy/ProxyTrace.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace LdapHelperImage;
  static std::vector<unsigned char> image(SIZE);
  static user_Token* user = new user_Token();
  std::memset(image.data(), 0, image.size());
  if (size == 0) return 0;
  const CUINT4 flags = data[0] & 0x0F;
  for (size_t i = 1; i + 4 <= size;) {
    const size_t offset = (size_t(data[i]) << 16 | size_t(data[i + 1]) << 8 | data[i + 2]) % SIZE;
    const size_t length = std::min<size_t>({size_t(data[i + 3]), size - i - 4, SIZE - offset});
    std::memcpy(image.data() + offset, data + i + 4, length);
    i += 4 + length;
  }

  LdapHelperAnswer answer = LdapHelperAnswer::read(image.data(), SIZE);
  check(answer.ouSlots.size() <= OU_SLOT_COUNT && answer.syncAttributes.size() <= MAX_PAIRS &&
        answer.attributes.size() <= MAX_PAIRS && answer.groups.size() <= MAX_GROUPS &&
        answer.directoryList.size() <= MAX_DIRECTORY_ENTRIES);
  for (const auto& g : answer.groups) check(g.length() <= GROUP_UNITS);
  for (const auto& d : answer.directoryList) check(d.size() <= DIRECTORY_ENTRY_SIZE);
  check(answer.surname.length() <= NAME_UNITS && answer.homeDirDrive.length() <= HOME_DIR_DRIVE_UNITS &&
        answer.directoryText.size() <= DIRECTORY_TEXT_SIZE &&
        answer.orgUnit.length() <= REQUEST_ORG_UNIT_UNITS);
  try {
    LdapHelperAnswer::read(image.data(), SIZE - 1);
    check(false);
  } catch (const Velk::Exception&) {
  }

  LdapConfig config;
  config.setLDAPUserDNPrefix(u"uid=");
  config.setEnableSyncAttributes(1);
  config.setRuleName(LdapConfig::RuleList::AttributeBasedOU, 0, u"ou");
  config.setRuleValue(LdapConfig::RuleList::AttributeBasedOU, 0, u"%department%");
  ProxyTrace trace(nullptr, 2);
  AttributeMapping mapping(config, trace);
  LdapVerify verify(config, mapping, trace);
  SyncUserTokenIDs syncIds;
  UserTokenIDs userIds;
  Velk::DynToken::DynToken userData(TOKEN_USER);
  userData.setWString(userIds.webNewPassword, Velk::cwstring("new"));
  Velk::DynToken::DynToken request(TOKEN_SYNCUSER);
  request.setDynToken(syncIds.userData, userData);
  try {
    verify.parseUAResp(flags, image.data(), SIZE, *user, request);
    Velk::DynToken::DynToken result = request.getDynToken(syncIds.userData);
    check(result.getWString(userIds.orgUnit, 0).length() <= 255);
  } catch (const Velk::Exception&) {
  }
  return 0;
}
