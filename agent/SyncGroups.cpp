/*
 * Brings a user's supplementary groups in line with a requested list. SyncGroups copies the
 * request, refuses bad group names and fills requested_. ModifyGroups asks GetGroups for the
 * groups that list the user now. In the same pass GetGroups marks which requested groups exist,
 * drops those below minGid, may create missing ones, and prunes requested_. cmdUserMod runs with
 * the whole list only when the pruned list and the current groups differ as sets; these methods
 * share user_, requested_, requestedPlaces_ and result_, so GetGroups must run before the wanted
 * list is built.
 */
#include "agent/SyncGroups.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "agent/SyncConfig.h"
#include "agent/SyncSystem.h"
#include "globals/AccountName.h"
#include "globals/CommandLine.h"
#include "globals/DecimalText.h"
#include "globals/SyncLog.h"

namespace {

// Error text kept from groupadd and from the modify command.
constexpr CUINT4 kGroupAddErrorSize = 1024;
constexpr CUINT4 kModifyErrorSize = 250;

}  // namespace

// Splits a group-file line of the form name:password:gid:members. A line with no colon gives
// false, and "staff:x" gives only the name, with hasGid false. "staff:x:50:ann,bob" gives gid "50"
// and members "ann,bob"; a fourth colon would end the members.
bool splitGroupLine(std::string_view line, GroupLine* out) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return false;
  *out = GroupLine{};
  out->name = line.substr(0, first);
  size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return true;
  size_t third = line.find(':', second + 1);
  if (third == std::string_view::npos) return true;
  out->hasGid = true;
  out->gid = line.substr(second + 1, third - second - 1);
  size_t fourth = line.find(':', third + 1);
  out->members =
      line.substr(third + 1, fourth == std::string_view::npos ? std::string_view::npos : fourth - third - 1);
  return true;
}

// Compares whole comma-separated fields exactly, so "ann" does not match "anna". An empty user
// never matches; an empty list yields one empty field, which cannot equal a non-empty user.
bool isListedMember(std::string_view members, std::string_view user) {
  if (user.empty()) return false;
  for (size_t start = 0; start <= members.size();) {
    size_t comma = members.find(',', start);
    size_t end = comma == std::string_view::npos ? members.size() : comma;
    if (members.substr(start, end - start) == user) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Joins the names with commas in their order; an empty vector gives an empty string.
std::string joinGroupNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ',';
    list += name;
  }
  return list;
}

CUINT4 SyncSystem::SyncGroups(const user_Token& request) {
  *user_ = request;
  // The copied fixed arrays are cut at their last byte, so later string use stays inside them.
  user_->clientName[sizeof user_->clientName - 1] = 0;
  user_->userName[sizeof user_->userName - 1] = 0;
  clientName_ = user_->clientName;
  result_ = 0;
  createdByRequest_ = false;

  if (refusedName()) return result_ |= RESULT_ERROR;
  // nameLock lives until the function returns, so everything below runs while it is held.
  AccountNameLock nameLock(user_->userName);
  if (refusesChanges("group change")) return result_ |= RESULT_ERROR;

  requested_.clear();
  const CUINT4 count = request.storedGroupCount();
  for (CUINT4 i = 0; i < count; ++i) {
    char* name = user_->groups[i];
    // Each name is cut to its slot width. A refused name is logged and left out, and the rest of
    // the request still goes ahead.
    name[USER_GROUP_WIDTH - 1] = 0;
    if (const char* why = accountNameRefusal(name, GROUP_NAME_MAX)) {
      log_->write(category_, clientName_, 2,
                  "Group '%s' refused: %s (Deleted from User's %s suppl. group list)%s", name, why,
                  user_->userName, "\n");
      continue;
    }
    requested_.push_back(RequestedGroup{name, false, false});
  }
  // A failure adds RESULT_ERROR to whatever bits are already set.
  if (!ModifyGroups()) result_ |= RESULT_ERROR;
  return result_;
}

CBOOL SyncSystem::ModifyGroups() {
  const char* user = user_->userName;
  std::vector<std::string> current;
  if (!GetGroups(&current)) return 0;

  log_->write(category_, clientName_, 2, "group count = %d%s", static_cast<int>(current.size()), "\n");
  for (const std::string& group : current)
    log_->write(category_, clientName_, 4, "group %s%s", group.c_str(), "\n");
  if (current.empty() && requested_.empty()) return 1;

  std::vector<std::string> wanted;
  wanted.reserve(requested_.size());
  for (const RequestedGroup& group : requested_) wanted.push_back(group.name);
  // The sets ignore order and duplicates: current {a,b} and wanted {b,c} give added (c) and
  // removed (a), while equal sets run no command.
  const std::unordered_set<std::string> wantedSet(wanted.begin(), wanted.end());
  const std::unordered_set<std::string> currentSet(current.begin(), current.end());
  bool added = false;
  bool removed = false;
  for (const std::string& group : wanted) added = added || currentSet.count(group) == 0;
  for (const std::string& group : current) removed = removed || wantedSet.count(group) == 0;
  if (!added && !removed) return 1;

  if (!commandConfigured(configData_->system.cmdUserMod, "cmdUserMod")) return 0;
  const std::string list = joinGroupNames(wanted);
  // An empty list is still passed on, as an empty -G argument.
  if (list.empty())
    log_->write(category_, clientName_, 2, "Supplementary group list for user %s is empty%s", user, "\n");
  CommandLine line(configData_->system.cmdUserMod);
  line.option("-G").arg(list.c_str()).arg(user);
  // The whole list or nothing: a shortened list would take the user out of the groups cut off.
  if (line.str().size() > MAX_COMMAND_LINE) {
    log_->write(category_, clientName_, 1, "ERROR: To many group entries for the suplementary group list%s",
                "\n");
    log_->write(
        category_, clientName_, 1,
        "The list of %zu groups (%zu characters) does not fit one command line; groups of %s unchanged%s",
        wanted.size(), list.size(), user, "\n");
    return 0;
  }

  char errorText[kModifyErrorSize] = "";
  if (runLine(line, true, errorText, sizeof errorText) != 0) {
    log_->write(category_, clientName_, 1,
                "Error modifying user acount (supplementary groups) for %s (Client: %s)%s", user, clientName_,
                "\n");
    // Newlines become commas so the text fits one log line, but the loop stops before the last
    // character: "a\nb\n" becomes "a,b\n".
    for (char* p = errorText; p[0] != 0 && p[1] != 0; ++p) {
      if (*p == '\n') *p = ',';
    }
    logCommandError(errorText);
    log_->write(category_, clientName_, 1, "User group list: %s (acount: %s client: %s) %s", list.c_str(),
                user, clientName_, "\n");
    return 0;
  }
  log_->write(category_, clientName_, 2,
              "User account %s modified (supplementary groups) successfully (Client: %s)%s", user,
              clientName_, "\n");
  log_->write(category_, clientName_, 4, "Actual supplementary group list: %s (acount: %s client: %s) %s",
              list.c_str(), user, clientName_, "\n");
  // The change bits are set only after the command has succeeded.
  if (added) result_ |= RESULT_GROUPS_ADDED;
  if (removed) result_ |= RESULT_GROUPS_REMOVED;
  return 1;
}

CBOOL SyncSystem::GetGroups(std::vector<std::string>* current) {
  const char* user = user_->userName;
  // exists is cleared on each call, because this pass alone decides it.
  for (RequestedGroup& group : requested_) group.exists = false;

  FILE* file = fopen(platform_.groupFile, "re");
  if (file == nullptr) {
    log_->write(category_, clientName_, 1, "ERROR opening %s in GetGroups()%s", platform_.groupFile, "\n");
    return 0;
  }
  // Each line costs one look-up however many groups were requested.
  requestedPlaces_.clear();
  // A name requested twice has one entry that lists both of its indexes, so both places get
  // marked.
  for (size_t i = 0; i < requested_.size(); ++i) requestedPlaces_[requested_[i].name].push_back(i);

  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  // getline reuses and grows one heap buffer across lines, which is freed after the loop; the
  // trailing newline is cut before the line is split.
  while ((length = getline(&buffer, &capacity, file)) >= 0) {
    std::string_view text(buffer, static_cast<size_t>(length));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    GroupLine line;
    if (!splitGroupLine(text, &line)) continue;
    // Dropping runs before the exists mark, so a dropped group may be marked as existing; the
    // loops below check dropped first.
    DropLowGids(line);
    auto found = requestedPlaces_.find(line.name);
    if (found != requestedPlaces_.end()) {
      for (size_t i : found->second) requested_[i].exists = true;
    }
    if (isListedMember(line.members, user)) current->emplace_back(line.name);
  }
  // The error flag is read before fclose, since the stream cannot be queried after it.
  const bool readFailed = ferror(file) != 0;
  requestedPlaces_.clear();
  free(buffer);
  fclose(file);
  if (readFailed) {
    log_->write(category_, clientName_, 1, "ERROR reading %s in GetGroups()%s", platform_.groupFile, "\n");
    return 0;
  }

  // Only the value 1 creates groups, and a group created here counts as existing.
  if (configData_->system.createGroups == 1) {
    for (RequestedGroup& group : requested_) {
      if (group.exists || group.dropped) continue;
      const char* name = group.name.c_str();
      log_->write(category_, clientName_, 4, "Group '%s' doesn't exist%s", name, "\n");
      CommandLine line(platform_.groupAdd);
      line.arg(name);
      char errorText[kGroupAddErrorSize] = "";
      if (runLine(line, true, errorText, sizeof errorText) == 0) {
        log_->write(category_, clientName_, 2, "Group '%s' created%s", name, "\n");
        group.exists = true;
      } else {
        log_->write(category_, clientName_, 1, "Group '%s' creation failed%s", name, "\n");
        logCommandError(errorText);
      }
    }
  }

  // Dropped groups leave without a message here, since DropLowGids already logged them; missing
  // groups are logged here.
  std::vector<RequestedGroup> kept;
  kept.reserve(requested_.size());
  for (RequestedGroup& group : requested_) {
    if (group.dropped) continue;
    if (!group.exists) {
      log_->write(category_, clientName_, 2,
                  "Group %s does not exist (Deleted from User's %s suppl. group list)%s", group.name.c_str(),
                  user, "\n");
      continue;
    }
    kept.push_back(std::move(group));
  }
  requested_ = std::move(kept);
  return 1;
}

// Drops the requested groups whose gid on this line is below minGid, with both read as decimal:
// with minGid "1000", the line "staff:x:50:" drops every request for staff. Each place is dropped
// and logged only once, even when the name appears on several lines.
void SyncSystem::DropLowGids(const GroupLine& line) {
  if (!line.hasGid) return;
  auto found = requestedPlaces_.find(line.name);
  if (found == requestedPlaces_.end()) return;
  const std::string gid(line.gid);
  if (decimalToInt32(configData_->system.minGid) <= decimalToInt32(gid.c_str())) return;
  for (size_t i : found->second) {
    if (requested_[i].dropped) continue;
    requested_[i].dropped = true;
    log_->write(category_, clientName_, 2,
                "Group %s (GID: %s < minGid) deleted from user %s's supplemantary group list%s",
                requested_[i].name.c_str(), gid.c_str(), user_->userName, "\n");
  }
}
