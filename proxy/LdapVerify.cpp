/*
 * Verifies a SYNCUSER request's user by running an external LDAP helper program, which reads and
 * writes a fixed-layout request image in shared memory. buildUAReq refuses unfit passwords, and
 * otherwise lays out the LdapConfig image, the user name, the password, an optional web new
 * password, the flags and up to MAX_PAIRS attribute names. LDAPVerify copies that image into a
 * fresh segment, runs the helper with the segment's key, and on a verified exit status copies the
 * answer out and releases the segment. parseUAResp decodes the answer, and applyAnswer fills the
 * user data as the sent flags select, runs the attribute mapping and stores the user data back in
 * the request.
 */
#include "proxy/LdapVerify.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Velk/ByteCodec.h"
#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/DynToken/UserToken.h"
#include "Velk/Time/TTLTimer.h"
#include "globals/AccountName.h"
#include "globals/CommandLine.h"
#include "globals/StringHelpers.h"
#include "proxy/AttributeMapping.h"
#include "proxy/LdapConfig.h"
#include "proxy/LdapHelperImage.h"
#include "proxy/ProxyTrace.h"
#include "proxy/SharedSegment.h"

using namespace LdapHelperImage;
using Velk::ByteBuffer;
using Velk::cwstring;
using Velk::DynToken::DynToken;

namespace {

constexpr const char* NL = "\n";
// The helper's error text is kept to this many bytes, terminator included.
constexpr CUINT4 kErrorTextSize = 250;

// buildUAReq copies exactly CONFIG_SIZE bytes of config_.bytes() to offset 0, so a change to
// either layout stops the build here instead of shifting every later field.
static_assert(CONFIG_SIZE == LdapConfig::SIZE, "the request starts with the whole LdapConfig image");

// Overwrites a buffer's bytes when it goes: it holds a password.
class WipedBuffer {
 public:
  // Only a reference is held: the wrapped buffer must be declared before this object, so that by
  // reverse destruction order it is still alive when the wipe runs.
  explicit WipedBuffer(ByteBuffer& buffer) : buffer_(buffer) {}
  ~WipedBuffer() {
    // explicit_bzero is used because, unlike memset, the compiler may not drop it as a store to
    // memory that is about to be freed; an empty buffer has nothing to wipe.
    if (buffer_.size() != 0) explicit_bzero(buffer_.data(), buffer_.size());
  }

 private:
  ByteBuffer& buffer_;
};

// Overwrites a string's units and its narrow copy, then empties it.
void wipe(cwstring& text) {
  if (text.length() != 0) {
    // The wide units take two bytes each (sizeof(UINT2)); the narrow copy from c_str takes one
    // byte per character, hence the two different lengths.
    explicit_bzero(text.w_str(), static_cast<size_t>(text.length()) * sizeof(UINT2));
    explicit_bzero(text.c_str(), text.length());
  }
  text.clear();
}

// The 8-bit copy of at most 255 characters (the low byte of each unit) that orgUnit passes through.
cwstring narrowed255(const cwstring& text) {
  char narrow[256];
  // The cap leaves room for the terminator: a 300-unit string keeps its first 255 units, and
  // narrow[255] receives the '\0'; an empty string skips the conversion and yields "".
  const CUINT4 n = std::min<CUINT4>(text.length(), 255);
  if (n != 0) WideToNarrow(narrow, text.w_str(), n);
  narrow[n] = '\0';
  return cwstring(narrow);
}

// The attribute names the helper is asked for, at most MAX_PAIRS of them.
std::vector<cwstring> requestedNames(const LdapConfig& config) {
  using List = LdapConfig::RuleList;
  // Order: the fixed leading names, then the rule names in slot order, then the fixed trailing
  // names; buildUAReq cuts this list at MAX_PAIRS, so later entries are the ones lost.
  std::vector<cwstring> names;
  for (const char* fixed : LEADING_ATTRIBUTES) names.emplace_back(fixed);
  for (int slot = 0; slot < LdapConfig::ruleSlots(List::AttributeBasedEnvironment); ++slot) {
    // The scan stops at the first free slot, so rules placed after a gap are never requested.
    if (config.ruleSlotFree(List::AttributeBasedEnvironment, slot)) break;
    cwstring name = fromUnits(config.ruleName(List::AttributeBasedEnvironment, slot));
    // find returning a negative value means no '%' is present: rule names holding '%' are skipped,
    // as are names already in the list. For example, rules "mail", "dept%x", "mail" add "mail"
    // once.
    if (name.find(static_cast<UINT2>('%')) < 0 && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  // The trailing names are appended without the duplicate check the rule names get.
  for (const char* fixed : TRAILING_ATTRIBUTES) names.emplace_back(fixed);
  return names;
}

}  // namespace

LdapVerify::LdapVerify(const LdapConfig& config, AttributeMapping& mapping, ProxyTrace& trace)
    : config_(config), mapping_(mapping), trace_(trace) {}

void LdapVerify::setRunSettings(const CommandRunSettings& settings, CUINT4 timeLimitMs) {
  runSettings_ = settings;
  timeLimitMs_ = timeLimitMs;
}

// Reads the little-endian 32-bit word at FLAGS; LDAPVerify calls this before the image is wiped,
// so applyAnswer later acts on exactly the flags the helper was sent.
CUINT4 LdapVerify::requestFlags(const ByteBuffer& image) {
  Velk::ByteReader in(image);
  in.seek(FLAGS);
  return in.u32le();
}

CBOOL LdapVerify::buildUAReq(ByteBuffer& image, const user_Token& user, DynToken& request, CBOOL) {
  const SyncUserTokenIDs syncIds;
  const UserTokenIDs userIds;
  // Earlier contents are zeroed before the buffer is cleared and resized, so a reused buffer
  // leaves no old password in released storage.
  if (image.size() != 0) explicit_bzero(image.data(), image.size());
  image.clear();
  image.extend(SIZE);

  // An empty password could turn into an unauthenticated bind; a cut one would be another password.
  const char* refusal = nullptr;
  if (user.password[0] == '\0') {
    refusal = "the password is empty";
  } else if (user.unfit & (UNFIT_PASSWORD_LENGTH | UNFIT_PASSWORD_CHARS)) {
    refusal = user.refusal();
  } else if (strnlen(user.password, sizeof user.password) >= PASSWORD_SIZE) {
    refusal = "the password is longer than 63 characters";
  }
  cwstring webNewPassword;
  // Only a web client's request is searched for a new password; the new password must fit 8 bits
  // and leave room for the terminator in WEB_NEW_PASSWORD_SIZE.
  if (refusal == nullptr && request.getUINT4(syncIds.clientType, 1) == Velk::DynToken::CLIENT_WEB) {
    DynToken userData = request.getDynToken(syncIds.userData);
    webNewPassword = userData.getWString(userIds.webNewPassword, 0);
    if (!narrowsFaithfully(webNewPassword.w_str(), webNewPassword.length())) {
      refusal = "the new password holds a character that does not fit in 8 bits";
    } else if (webNewPassword.length() >= WEB_NEW_PASSWORD_SIZE) {
      refusal = "the new password is longer than 319 characters";
    }
  }
  if (refusal != nullptr) {
    // The refusal path wipes the new password too, since it may already have been read before a
    // check failed.
    wipe(webNewPassword);
    trace_.write(1, "LDAPVerify ERROR: %s for user %s%s", refusal, user.userName, NL);
    return 0;
  }

  Velk::ByteWriter out(image);
  out.seek(0);
  out.bytes(config_.bytes().data(), CONFIG_SIZE);
  // The organisational-unit results of an earlier request are not this user's.
  for (CUINT4 k = 0; k < OU_SLOT_COUNT; ++k) {
    out.seek(OU_SLOTS + OU_SLOT_SIZE * k + OU_RESULT_AT);
    out.zeros(2 * OU_PART_UNITS);
  }
  out.seek(USER_NAME);
  // strnlen bounded by the array size keeps an unterminated userName from being read past its end.
  out.fixedText(std::string_view(user.userName, strnlen(user.userName, sizeof user.userName)),
                USER_NAME_SIZE);
  out.seek(PASSWORD);
  out.fixedText(user.password, PASSWORD_SIZE);

  UINT2 orgUnit[REQUEST_ORG_UNIT_UNITS] = {};
  const CUINT4 orgUnitBytes = static_cast<CUINT4>(strnlen(user.orgUnit, sizeof user.orgUnit));
  // At most REQUEST_ORG_UNIT_UNITS - 1 units are converted, leaving the array's last unit zero; a
  // result of zero or below is written as an empty string.
  const int units = Utf8ToWideEx(0, user.orgUnit, orgUnitBytes, orgUnit, REQUEST_ORG_UNIT_UNITS - 1);
  out.seek(REQUEST_ORG_UNIT);
  out.fixedUnitsLE(cwstring(orgUnit, units > 0 ? static_cast<CUINT4>(units) : 0), REQUEST_ORG_UNIT_UNITS);

  out.seek(MARKER);
  out.u32le(REQUEST_MARKER);
  // These three flags are always requested; FLAG_NEW_PASSWORD is added only when a web new
  // password was found.
  CUINT4 flags = FLAG_ALWAYS | FLAG_DIRECTORY_DATA | FLAG_GROUPS;
  if (!webNewPassword.isEmpty()) {
    out.seek(WEB_NEW_PASSWORD);
    out.fixedText(webNewPassword.c_str(), WEB_NEW_PASSWORD_SIZE);
    flags |= FLAG_NEW_PASSWORD;
  }
  wipe(webNewPassword);
  out.seek(FLAGS);
  out.u32le(flags);

  const std::vector<cwstring> names = requestedNames(config_);
  CUINT4 count = 0;
  for (const cwstring& name : names) {
    // Once MAX_PAIRS names are written, the rest are dropped with a single trace line, and count
    // stays at MAX_PAIRS.
    if (count == MAX_PAIRS) {
      trace_.write(1, "Too many Mapping Attributes! (Truncating)%s", NL);
      break;
    }
    cwstring narrow(name);
    trace_.write(16, "UAReq: '%s'%s", narrow.c_str(), NL);
    out.seek(ATTR_NAMES + PAIR_STRIDE * count);
    // The names and values are interleaved at PAIR_STRIDE; the zero unit written at each value's
    // start gives the helper an empty value to fill.
    out.fixedUnitsLE(name, PAIR_UNITS);
    out.seek(ATTR_VALUES + PAIR_STRIDE * count);
    out.u16le(0);
    ++count;
  }
  out.seek(ATTR_COUNT);
  out.u32le(count);
  return 1;
}

CBOOL LdapVerify::LDAPVerify(const user_Token& user, DynToken& request, int32_t& authStatus,
                             Velk::Time::TTLTimer&, CBOOL adminLogon) {
  // The time limit comes from timeLimitMs_ and runs from this call's start; the caller's overall
  // timer is not consulted.
  const Velk::Time::TTLTimer timer(timeLimitMs_);
  trace_.write(4, "Starting LDAPVerify%s", NL);
  authStatus = -1;

  ByteBuffer image;
  // wipeImage is declared after image, so the image is zeroed on every return path below,
  // including the early ones.
  WipedBuffer wipeImage(image);
  if (!buildUAReq(image, user, request, adminLogon)) return 0;
  const CUINT4 flags = requestFlags(image);

  SharedSegment segment;
  if (segment.create(SIZE) < 0) {
    trace_.write(1, "LDAPVerify ERROR creating SHMEM%s", NL);
    return 0;
  }
  if (!segment.attach()) {
    trace_.write(1, "LDAPVerify ERROR attaching SHMEM%s", NL);
    return 0;
  }
  // After the copy the segment is the only holder of the password, so the local image is zeroed at
  // once.
  memcpy(segment.data(), image.data(), SIZE);
  explicit_bzero(image.data(), image.size());

  // The command line is built as HELPER g 80 key level; the segment key is the only reference the
  // helper gets to the password.
  CommandLine command(HELPER);
  command.option("g")
      .option("80")
      .number(static_cast<uint32_t>(segment.key()))
      .number(trace_.childLogLevel());
  char errorText[kErrorTextSize] = "";
  const CommandOutcome outcome =
      runCommandOutcome(runSettings_, command.c_str(), nullptr, errorText, sizeof errorText);

  // Expiry is checked before the exit status: a helper that finished after the limit counts as
  // failed, and authStatus keeps its -1.
  if (timer.isExpired()) {
    trace_.write(1, "Child process timeout (LDAPVerify) Error = %d%s", outcome.combined(), NL);
    if (errorText[0] != '\0') trace_.write(1, "Error message: %s (LDAPVerify)%s", errorText, NL);
    return 0;
  }
  // authStatus is reported even for a failed helper run, so the caller sees the helper's own
  // status.
  authStatus = outcome.combined();
  // A helper ended by a signal has not verified anybody, whatever the signal's number.
  if (outcome.ending != CommandOutcome::EXITED ||
      (outcome.code != VERIFIED && outcome.code != VERIFIED_TOO)) {
    trace_.write(1, "LDAPVerify ERROR Child RetCode: %d%s", outcome.combined(), NL);
    if (errorText[0] != '\0') trace_.write(1, "Error message: %s (LDAPVerify)%s", errorText, NL);
    return 0;
  }
  trace_.write(4, "LDAPVerify OK %s", NL);

  // The answer is read from a private copy, and the segment is gone before it is applied.
  ByteBuffer answer(segment.data(), SIZE);
  WipedBuffer wipeAnswer(answer);
  segment.release();
  parseUAResp(flags, answer.data(), answer.size(), user, request);
  return 1;
}

void LdapVerify::parseUAResp(CUINT4 flags, const unsigned char* answer, CUINT4 answerSize,
                             const user_Token& user, DynToken& request) {
  applyAnswer(flags, LdapHelperAnswer::read(answer, answerSize), user, request);
}

void LdapVerify::applyAnswer(CUINT4 flags, const LdapHelperAnswer& answer, const user_Token& user,
                             DynToken& request) {
  const SyncUserTokenIDs syncIds;
  const UserTokenIDs ids;
  DynToken userData = request.getDynToken(syncIds.userData);

  if (flags & FLAG_DIRECTORY_DATA) {
    cwstring orgUnit;
    // The slots' results are joined with commas, for example "Sales" and "EU" give "Sales,EU"; if
    // that is empty, the answer's orgUnit is used, then the user record's own orgUnit.
    for (size_t k = 0; k < answer.ouSlots.size(); ++k) {
      if (k > 0) orgUnit.append(",");
      orgUnit.append(answer.ouSlots[k].result);
    }
    if (orgUnit.isEmpty()) orgUnit = answer.orgUnit;
    if (orgUnit.isEmpty())
      orgUnit = cwstring(user.orgUnit, static_cast<CUINT4>(strnlen(user.orgUnit, sizeof user.orgUnit)));
    userData.setWString(ids.orgUnit, narrowed255(orgUnit));
    userData.setWString(ids.surname, answer.surname);
    userData.setWString(ids.firstName, answer.firstName);
    // Paths the client sent stay; the directory fills only what it left empty.
    const struct {
      const Velk::DynToken::DynElementID& element;
      const cwstring& value;
    } paths[] = {{ids.profilePath, answer.profilePath},
                 {ids.homeDirPath, answer.homeDirPath},
                 {ids.homeDirDrive, answer.homeDirDrive}};
    for (const auto& path : paths) {
      if (userData.getWString(path.element, 0).isEmpty()) userData.setWString(path.element, path.value);
    }
    // Synced attributes are stored as name=value strings, and only when the setting is exactly 1
    // and the helper sent at least one.
    if (config_.EnableSyncAttributes() == 1 && !answer.syncAttributes.empty()) {
      std::vector<cwstring> synced;
      for (const auto& [name, value] : answer.syncAttributes) {
        cwstring text(name);
        text.append("=");
        text.append(value);
        synced.push_back(text);
      }
      userData.setWStringVector(ids.syncAttributes, synced);
    }
    std::vector<cwstring> directoryList;
    // Duplicates are dropped while first-seen order is kept: a, b, a gives a, b; an empty result
    // leaves the element untouched, while directoryText is always overwritten.
    for (const std::string& entry : answer.directoryList) {
      cwstring text(entry.c_str());
      if (std::find(directoryList.begin(), directoryList.end(), text) == directoryList.end())
        directoryList.push_back(text);
    }
    if (!directoryList.empty()) userData.setWStringVector(ids.directoryList, directoryList);
    userData.setWString(ids.directoryText, cwstring(answer.directoryText.c_str()));
  }
  if (flags & FLAG_GROUPS) userData.setWStringVector(ids.groups, answer.groups);
  // The web new password becomes the password, and its own element is removed, so later steps see
  // only the password; the local copy is wiped.
  if (flags & FLAG_NEW_PASSWORD) {
    cwstring newPassword = userData.getWString(ids.webNewPassword, 0);
    userData.setWString(ids.password, newPassword);
    userData.remove(ids.webNewPassword);
    wipe(newPassword);
  }

  std::vector<cwstring> list;
  // Every returned attribute reaches the mapping as name=value; the user data read at the start is
  // stored back into the request only afterwards, so the mapping's changes are included.
  for (const auto& [name, value] : answer.attributes) {
    cwstring text(name);
    text.append("=");
    text.append(value);
    trace_.write(16, "UAResp: '%s'%s", text.c_str(), NL);
    list.push_back(text);
  }
  mapping_.mapUserAttributes(userData, list);
  request.setDynToken(syncIds.userData, userData);
}
