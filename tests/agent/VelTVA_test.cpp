// The start-up checks of the account agent that read files and settings: the home root of
// "/etc/default/useradd" and the count of mapped groups.
#include "agent/VelTVA.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "globals/ConfigList.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace {

TEST(VelTVA, HomeRootIsTheFirstHomeLineWithoutItsLineEnd) {
  using R = VelTVA::HomeRoot;
  struct Case {
    const char* content;
    R result;
    const char* root;
  } cases[] = {
      {"GROUP=100\nHOME=/home\nSHELL=/bin/sh\n", R::FOUND, "/home"},
      {"HOME=/home", R::FOUND, "/home"},  // no final line end: nothing is cut
      {"HOME=/srv/homes\r\n", R::FOUND, "/srv/homes"},
      {"# HOME=/home\nHOME=/srv\n", R::FOUND, "/home"},  // a commented line counts too
      {"HOME=\n", R::FOUND, ""},
      {"HOME=/home/with blank \n", R::FOUND, "/home/with blank "},
      {"SHELL=/bin/sh\n", R::NOT_FOUND, nullptr},
      {"", R::NOT_FOUND, nullptr},
  };
  velktest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    velktest::writeFile(dir.file("useradd"), c.content);
    char root[258];
    std::memset(root, 'x', sizeof root);
    EXPECT_EQ(c.result, VelTVA::ReadHomeRoot(dir.file("useradd").c_str(), root, sizeof root));
    if (c.root) {
      EXPECT_STREQ(c.root, root);
    }
  }

  velktest::writeFile(dir.file("useradd"), "HOME=/" + std::string(257, 'h') + "\n");
  char root[258] = {};
  EXPECT_EQ(R::TOO_LONG, VelTVA::ReadHomeRoot(dir.file("useradd").c_str(), root, sizeof root));
  EXPECT_STREQ("", root);
  velktest::writeFile(dir.file("useradd"), "HOME=/" + std::string(256, 'h') + "\n");
  EXPECT_EQ(R::FOUND, VelTVA::ReadHomeRoot(dir.file("useradd").c_str(), root, sizeof root));
  EXPECT_EQ(257u, std::strlen(root));
  EXPECT_EQ(R::CANNOT_OPEN, VelTVA::ReadHomeRoot(dir.file("missing").c_str(), root, sizeof root));
}

void add(ConfigList& list, const std::string& name, const std::string& value) {
  ConfigListEntry& e = list.entries[list.count++];
  std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
  std::snprintf(e.value, sizeof e.value, "%s", value.c_str());
  e.valueLength = (CUINT4)value.size();
}

// n pieces "g0,g1,..." of at most 511 characters per entry.
std::string pieces(int first, int n) {
  std::string v;
  for (int i = 0; i < n; ++i) v += (i ? "," : "") + std::to_string(first + i);
  return v;
}

TEST(VelTVA, MappedGroupsAreCountedUntilTheLimitIsPassed) {
  auto list = std::make_unique<ConfigList>();
  list->count = 0;
  add(*list, "a", "x;;y, ,z");  // empty pieces do not count; a blank one does
  EXPECT_EQ(4u, VelTVA::CountMappedGroups(list.get(), 5000));
  add(*list, "b", std::string(511, 'q') + ",beyond511");  // the value is cut to 511 characters
  EXPECT_EQ(5u, VelTVA::CountMappedGroups(list.get(), 5000));

  list->count = 0;
  int total = 0;
  while (total + 100 <= 5000) {
    add(*list, "e" + std::to_string(total), pieces(1000 + total, 100));
    total += 100;
  }
  ASSERT_EQ(5000, total);
  EXPECT_EQ(5000u, VelTVA::CountMappedGroups(list.get(), 5000));
  add(*list, "last", "one");
  EXPECT_EQ(5001u, VelTVA::CountMappedGroups(list.get(), 5000));
  EXPECT_EQ(0u, VelTVA::CountMappedGroups(nullptr, 5000));
}

}  // namespace
