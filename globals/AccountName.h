// The one check that user and group names from requests pass before they reach a command line, a
// file or PAM. Names are refused, never repaired: nothing is cut or rewritten here.
//
// A name is refused when it is empty, longer than its field allows, begins with '-' (an option to
// the account tools), holds a byte <= 0x20 or 0x7F, holds '/', ':' or ',' (path, passwd and group
// file separators), or is "." or "..". Taken from 16-bit text, it is also refused when a unit does
// not survive the 8-bit copy faithfully (anything outside 0x0001-0x00FF and 0xFF80-0xFFFF).
#pragma once

#include "Velk/Types.h"
#include "Velk/cwstring.h"

// Longest user name: the user record's field holds 31 characters and its terminator.
constexpr CUINT4 USER_NAME_MAX = 31;
// Longest group name: one group field of the user record holds 255 characters and its terminator.
constexpr CUINT4 GROUP_NAME_MAX = 255;

// True when every unit keeps its meaning in the 8-bit copy that keeps only the low byte.
bool narrowsFaithfully(UINT2 unit);
bool narrowsFaithfully(const UINT2* units, CUINT4 count);

// Null when name is acceptable with at most maxLength bytes; otherwise a short English reason for
// the caller's log line ("is empty", "is longer than 31 characters", ...).
const char* accountNameRefusal(const char* name, CUINT4 maxLength);
// The same for 16-bit text, with the narrowing rule first.
const char* accountNameRefusal(const Velk::cwstring& name, CUINT4 maxLength);
