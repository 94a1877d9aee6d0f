// The group file as the group step reads it: one line per group,
//   name:password:gid:member,member,...
// split field by field, so that membership is an exact name in the member list and a last line
// without a line feed counts like any other. SyncSystem::SyncGroups (SyncGroups.cpp) uses it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct GroupLine {
  std::string_view name;     // before the first ':'
  std::string_view gid;      // between the second and the third ':'
  std::string_view members;  // after the third ':' (up to a fourth one)
  bool hasGid = false;       // the line has at least three ':'
};

// False for a line without ':', which describes no group. line carries no line feed.
bool splitGroupLine(std::string_view line, GroupLine* out);

// True when user is one of the comma-separated names of members, compared exactly.
bool isListedMember(std::string_view members, std::string_view user);

// The names joined with ',' in their order; the empty text for none.
std::string joinGroupNames(const std::vector<std::string>& names);
