#include "Velk/DynToken/DynTokenHelper.h"

#include <cstddef>
#include <cstring>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "globals/AccountName.h"
#include "globals/StringHelpers.h"

namespace Velk {
namespace DynToken {

namespace {

enum : CUINT4 { COPY_CUT = 1, COPY_NOT_8BIT = 2 };

// The record's text copy: the low byte of each unit, at most width - 1 characters, stopping at a
// zero byte, the rest of the field zero. An empty text leaves the field as it is. Returns what the
// copy lost: COPY_CUT (too long), COPY_NOT_8BIT (a unit the low byte does not represent).
CUINT4 copyText(char* field, CUINT4 width, const cwstring& text) {
  if (text.isEmpty()) return 0;
  CUINT4 lost = 0;
  if (text.length() > width - 1) lost |= COPY_CUT;
  if (!narrowsFaithfully(text.w_str(), text.length())) lost |= COPY_NOT_8BIT;
  const UINT2* units = text.w_str();
  CUINT4 n = 0;
  for (; n < width - 1 && n < text.length() && (units[n] & 0xFF) != 0; ++n) {
    field[n] = static_cast<char>(units[n] & 0xFF);
  }
  std::memset(field + n, 0, width - n);
  return lost;
}

template <CUINT4 N>
CUINT4 copyText(char (&field)[N], const cwstring& text) {
  return copyText(field, N, text);
}

CUINT4 unfitBits(CUINT4 lost, CUINT4 lengthBit, CUINT4 charsBit) {
  return ((lost & COPY_CUT) ? lengthBit : 0) | ((lost & COPY_NOT_8BIT) ? charsBit : 0);
}

// Makes every field of a kept record zero (user_Token's group rule: nothing but zeros beyond the
// stored groups), clearing only the group slots below storedGroupCount().
void clearKeptRecord(user_Token* user) {
  const size_t used = user->storedGroupCount();
  char* base = reinterpret_cast<char*>(user);
  constexpr size_t groupsAt = offsetof(user_Token, groups);
  constexpr size_t groupsEnd = groupsAt + sizeof(user_Token::groups);
  constexpr size_t unfitAt = offsetof(user_Token, groupUnfit);
  constexpr size_t unfitEnd = unfitAt + sizeof(user_Token::groupUnfit);
  std::memset(base, 0, groupsAt);
  std::memset(base + groupsAt, 0, used * USER_GROUP_WIDTH);
  std::memset(base + groupsEnd, 0, unfitAt - groupsEnd);
  std::memset(base + unfitAt, 0, used);
  std::memset(base + unfitEnd, 0, sizeof(user_Token) - unfitEnd);
}

// Fills a zeroed record; function names the caller in the exception records.
void fillUser(DynToken& token, user_Token* user, Log::LogDispatcher* log, const char* function) {
  UserTokenIDs ids;
  user->requestFlags = token.getUINT4(ids.requestFlags, 1);
  copyText(user->clientName, token.getWString(ids.clientName, 1));

  // An optional element that cannot be read is recorded and leaves its field zero. Without a log
  // an absent one is simply passed over: nothing would record the exception, and most requests
  // leave most of these elements out, so throwing for each cost more than the rest of the
  // conversion.
  const CBOOL recordAbsent = log != nullptr ? 1 : 0;
  auto optional = [&](DynElementID address, char* field, CUINT4 width, CUINT4 line) {
    try {
      copyText(field, width, token.getWString(address, recordAbsent));
    } catch (const Velk::Exception& e) {
      if (log != nullptr) log->logException(__FILE__, line, function, e);
    }
  };
  optional(ids.homeDirPath, user->homeDirPath, sizeof user->homeDirPath, __LINE__);
  optional(ids.profilePath, user->profilePath, sizeof user->profilePath, __LINE__);
  optional(ids.homeDirDrive, user->homeDirDrive, sizeof user->homeDirDrive, __LINE__);
  optional(ids.agentHomeDirPath, user->agentHomeDirPath, sizeof user->agentHomeDirPath, __LINE__);

  user->unfit |= unfitBits(copyText(user->userName, token.getWString(ids.userName, 1)),
                           UNFIT_USER_NAME_LENGTH, UNFIT_USER_NAME_CHARS);
  StrLower(user->userName);
  user->unfit |= unfitBits(copyText(user->password, token.getWString(ids.password, 1)), UNFIT_PASSWORD_LENGTH,
                           UNFIT_PASSWORD_CHARS);

  try {
    user->unfit |= unfitBits(copyText(user->webNewPassword, token.getWString(ids.webNewPassword, recordAbsent)),
                             UNFIT_WEB_PASSWORD_LENGTH, UNFIT_WEB_PASSWORD_CHARS);
  } catch (const Velk::Exception& e) {
    if (log != nullptr) log->logException(__FILE__, __LINE__, function, e);
  }
  optional(ids.orgUnit, user->orgUnit, sizeof user->orgUnit, __LINE__);
  optional(ids.firstName, user->firstName, sizeof user->firstName, __LINE__);
  optional(ids.surname, user->surname, sizeof user->surname, __LINE__);

  try {
    std::vector<cwstring> groups = token.getWStringVector(ids.groups, recordAbsent);
    CUINT4 stored = 0;
    for (const cwstring& group : groups) {
      if (stored == USER_MAX_GROUPS) break;
      CUINT4 lost = copyText(user->groups[stored], group);
      user->groupUnfit[stored] = static_cast<CBOOL>(unfitBits(lost, GROUP_UNFIT_LENGTH, GROUP_UNFIT_CHARS));
      ++stored;
    }
    user->groupCount = static_cast<CUINT4>(groups.size());
  } catch (const Velk::Exception& e) {
    if (log != nullptr) log->logException(__FILE__, __LINE__, function, e);
  }
}

void fillUserName(DynToken& token, user_Token* user) {
  UserTokenIDs ids;
  user->unfit |= unfitBits(copyText(user->userName, token.getWString(ids.userName, 1)),
                           UNFIT_USER_NAME_LENGTH, UNFIT_USER_NAME_CHARS);
  StrLower(user->userName);
}

}  // namespace

cwstring DynTokenHelper::getClientTypeName(DynToken& token, DynElementID address) {
  CUINT4 type = token.getUINT4(address, 1);
  switch (type) {
    case CLIENT_LOGON:
      return cwstring("Logon Client");
    case CLIENT_WEB:
      return cwstring("Web Client");
    case CLIENT_SECURITY:
      return cwstring("Security Agent");
    case CLIENT_PROXY:
      return cwstring("Tavrin Proxy");
    case CLIENT_REPLICATOR:
      return cwstring("LDAP Directory Replicator");
  }
  cwstring name;
  name.format("unknown (%d)", static_cast<int>(type));
  return name;
}

void DynTokenHelper::ConvertToUserToken(DynToken& token, user_Token* user, Log::LogDispatcher* log) {
  std::memset(static_cast<void*>(user), 0, sizeof *user);
  fillUser(token, user, log, __PRETTY_FUNCTION__);
}

void DynTokenHelper::ConvertToUserToken(DynToken& token, user_Token* user, Log::LogDispatcher* log,
                                        KeptRecord) {
  clearKeptRecord(user);
  fillUser(token, user, log, __PRETTY_FUNCTION__);
}

void DynTokenHelper::ConvertToUserTokenName(DynToken& token, user_Token* user, Log::LogDispatcher* /*log*/) {
  std::memset(static_cast<void*>(user), 0, sizeof *user);
  fillUserName(token, user);
}

void DynTokenHelper::ConvertToUserTokenName(DynToken& token, user_Token* user, Log::LogDispatcher* /*log*/,
                                            KeptRecord) {
  clearKeptRecord(user);
  fillUserName(token, user);
}

}  // namespace DynToken
}  // namespace Velk

const char* user_Token::refusal() const {
  if (unfit & UNFIT_USER_NAME_LENGTH) return "user name is longer than 31 characters";
  if (unfit & UNFIT_USER_NAME_CHARS) return "user name holds a character that does not fit in 8 bits";
  if (unfit & UNFIT_PASSWORD_LENGTH) return "password is longer than 255 characters";
  if (unfit & UNFIT_PASSWORD_CHARS) return "password holds a character that does not fit in 8 bits";
  if (unfit & UNFIT_WEB_PASSWORD_LENGTH) return "web password is longer than 255 characters";
  if (unfit & UNFIT_WEB_PASSWORD_CHARS) return "web password holds a character that does not fit in 8 bits";
  return nullptr;
}
