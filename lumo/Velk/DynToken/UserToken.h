// The fixed-size record of one user's data, filled from a user data message (message 2) by
// DynTokenHelper::ConvertToUserToken. It reaches no file, wire or peer: it lives in memory only.
//
// Texts are 8-bit (the low byte of each code unit), zero-terminated within their fields. Texts
// longer than their field are cut, as every reader expects; the ones that must never be cut or
// changed (user name, passwords, group names) are also marked in `unfit` and `groupUnfit`, so that
// the request can be refused or the group left out. The record is about 1.3 MB: keep it on the heap.
//
// Group rule: the group slots and groupUnfit entries from storedGroupCount() on are zero. Every
// writer keeps it, so that a record reused for request after request is cleared by its slots in use
// alone (DynTokenHelper's KeptRecord conversions) rather than by zeroing 1.3 MB every time.
//
// Group rule: the group slots (and groupUnfit entries) from storedGroupCount() on are zero. Every
// writer keeps it, so that a record in use can be cleared by its slots in use alone rather than by
// zeroing the whole 1.3 MB for every request.
#pragma once

#include <type_traits>

#include "Velk/Types.h"

constexpr CUINT4 USER_MAX_GROUPS = 5000;
constexpr CUINT4 USER_GROUP_WIDTH = 256;
constexpr CUINT4 USER_NAME_WIDTH = 32;
// Wider than any password a peer or tool of the system takes, so that none is cut on the way in.
constexpr CUINT4 USER_PASSWORD_WIDTH = 256;

// Bits of user_Token::unfit: a text that the record could not hold faithfully.
enum : CUINT4 {
  UNFIT_USER_NAME_LENGTH = 0x1,  // longer than 31 characters
  UNFIT_USER_NAME_CHARS = 0x2,   // a code unit that does not survive the 8-bit copy
  UNFIT_PASSWORD_LENGTH = 0x4,   // longer than 255 characters
  UNFIT_PASSWORD_CHARS = 0x8,
  UNFIT_WEB_PASSWORD_LENGTH = 0x10,
  UNFIT_WEB_PASSWORD_CHARS = 0x20,
};

// Values of user_Token::groupUnfit[i] (bits).
enum : CBOOL {
  GROUP_UNFIT_LENGTH = 0x1,  // longer than 255 characters
  GROUP_UNFIT_CHARS = 0x2,   // a code unit that does not survive the 8-bit copy
};

struct user_Token {
  char clientName[32];
  char homeDirPath[260];
  char profilePath[260];
  char homeDirDrive[3];
  char agentHomeDirPath[260];
  char userName[USER_NAME_WIDTH];  // lower-cased
  char password[USER_PASSWORD_WIDTH];
  char webNewPassword[USER_PASSWORD_WIDTH];
  char orgUnit[128];
  char surname[256];
  char firstName[256];
  char groups[USER_MAX_GROUPS][USER_GROUP_WIDTH];
  // The number of items the request's group list held, which may exceed USER_MAX_GROUPS; only
  // storedGroupCount() names exist.
  CUINT4 groupCount;
  CUINT4 requestFlags;
  CUINT4 unfit;                       // UNFIT_* bits
  CBOOL groupUnfit[USER_MAX_GROUPS];  // GROUP_UNFIT_* bits per stored group

  // The number of group names stored: groupCount, at most USER_MAX_GROUPS.
  CUINT4 storedGroupCount() const { return groupCount < USER_MAX_GROUPS ? groupCount : USER_MAX_GROUPS; }
  // Null when the user name and both passwords were taken faithfully; otherwise what was wrong,
  // for the log line of the refused request ("user name is longer than 31 characters", ...).
  const char* refusal() const;
};

static_assert(std::is_trivially_copyable_v<user_Token>, "user_Token is copied as bytes");
