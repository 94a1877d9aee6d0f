// The dynamic data tree: lookups, paths, values with defaults and their reports, hash and dump.
#include "Velk/Data/DynamicData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/VelkExpect.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using Velk::Data::DynamicDataAttribute;
using Velk::Data::DynamicDataObject;
using Type = DynamicDataAttribute::AttributeType;
using velktest::RecordingLog;

namespace {

// Converts a cwstring to std::string for comparisons and messages, working on a local copy.
std::string text(const cwstring& s) {
  cwstring copy(s);
  return copy.c_str();
}

// Converts each element, keeping order.
std::vector<std::string> texts(const std::vector<cwstring>& items) {
  std::vector<std::string> out;
  for (const cwstring& i : items) out.push_back(text(i));
  return out;
}

// Runs f and returns the message of the Velk::Exception it throws, or "no exception", so tests
// compare exact error texts; other exception types pass through.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const Velk::Exception& e) {
    return velktest::messageOf(e);
  }
  return "no exception";
}

// Hex text of a buffer, in lower case as the hash expectations below are written.
std::string hex(const ByteBuffer& b) { return text(b.toHexString(1, nullptr, 0)); }

// cfg
//   servers        timeout = 30, name = "web", hosts = [a, b, c], list = "x;y,z", Port = 1, port = "one"
//     web
//     mail
//   users
class DynamicDataTest : public ::testing::Test {
 protected:
  // Builds the tree drawn above; 'Port' and 'port' differ only in case and type, which the lookup
  // tests rely on.
  DynamicDataTest() : root("cfg") {
    servers = root.addChild("servers");
    web = servers->addChild("web");
    mail = servers->addChild("mail");
    users = root.addChild("users");
    // Attributes go to servers only, so web, mail and users stay empty.
    servers->addAttribute(DynamicDataAttribute("timeout", 30u));
    servers->addAttribute(DynamicDataAttribute("name", cwstring("web")));
    servers->addAttribute(DynamicDataAttribute("hosts", std::vector<cwstring>{"a", "b", "c"}));
    servers->addAttribute(DynamicDataAttribute("list", cwstring("x;y,z")));
    servers->addAttribute(DynamicDataAttribute("Port", 1u));
    servers->addAttribute(DynamicDataAttribute("port", cwstring("one")));
    // Records reach log only from objects handed this dispatcher through setLog.
    dispatcher.addLog(&log);
  }

  DynamicDataObject root;
  // Pointers returned by addChild; the fixture never frees them.
  DynamicDataObject* servers;
  DynamicDataObject* web;
  DynamicDataObject* mail;
  DynamicDataObject* users;
  // Declared before dispatcher, which holds its address, so it is destroyed after the dispatcher.
  RecordingLog log;
  Velk::Log::LogDispatcher dispatcher;
};

TEST(DynamicDataAttribute, TypeNames) {
  // Values 5 and 7 lie past the four named types and both fall back to UNKNOWN.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "UNDEFINED"},  {1, "CUINT4"},  {2, "CWSTRING"}, {3, "CWSTRING_VECTOR"},
      {4, "BYTEBUFFER"}, {5, "UNKNOWN"}, {7, "UNKNOWN"}};
  for (auto& c : cases) EXPECT_EQ(text(DynamicDataAttribute::typeName((Type)c.first)), c.second) << c.first;
}

TEST_F(DynamicDataTest, PathsAndLookups) {
  // The DN joins names from the root down with backslashes; the RDN is the object's own name
  // alone.
  EXPECT_EQ(text(root.entryDN()), "cfg");
  EXPECT_EQ(text(mail->entryDN()), "cfg\\servers\\mail");
  EXPECT_EQ(text(mail->entryRDN()), "mail");
  EXPECT_EQ(mail->parent(), servers);

  // The second argument switches case sensitivity: with 0, 'PORT' finds the first attribute of
  // that name in any case ('Port'); with 1 only an exact match counts, so 'PORT' finds nothing and
  // 'port' finds the text attribute.
  EXPECT_EQ(servers->getAttribute("PORT", 0)->type, Type::CUINT4) << "the first of that name in any case";
  EXPECT_EQ(servers->getAttribute("PORT", 1), nullptr);
  EXPECT_EQ(servers->getAttribute("port", 1)->type, Type::CWSTRING);
  EXPECT_EQ(web->getAttribute("port", 0), nullptr) << "an object without attributes";
  // getChild follows the same rule for child names.
  EXPECT_EQ(root.getChild("SERVERS", 0), servers);
  EXPECT_EQ(root.getChild("SERVERS", 1), nullptr);
  EXPECT_EQ(root.getChild("nothing", 0), nullptr);
}

TEST(DynamicDataObject, ComparePath) {
  struct Case {
    const char* a;
    const char* b;
    CBOOL wildcard;
    int result;
  };
  // Zero means the paths match. Segments compare without case, a doubled backslash counts as one
  // separator, and with the wildcard flag a '*' in the first path matches any rest of its segment,
  // while a '*' in the second path stays literal.
  const Case cases[] = {
      {"a\\b", "A\\B", 0, 0},    {"a\\b", "a", 0, 1}, {"a", "a\\b", 0, -1},
      {"a\\b", "a\\c", 0, 1},    {"x*", "xyz", 1, 0}, {"x*", "xyz", 0, 1},
      {"a\\X*", "A\\xyz", 1, 0}, {"xyz", "x*", 1, 1}, {"*\\b", "any\\B", 1, 0},
      {"a\\\\b", "a\\b", 0, 0},  {"", "", 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DynamicDataObject::comparePath(c.a, c.b, c.wildcard), c.result) << c.a << " / " << c.b;
}

TEST_F(DynamicDataTest, FindByPathSearchesBelowTheRootDepthFirst) {
  // The whole path is compared, starting with the root's own name, without case.
  EXPECT_EQ(DynamicDataObject::findByPath(&root, "CFG\\servers\\mail"), mail);
  EXPECT_EQ(DynamicDataObject::findByPath(&root, "cfg\\users"), users);
  EXPECT_EQ(DynamicDataObject::findByPath(&root, "cfg"), nullptr) << "the root itself is not compared";
  EXPECT_EQ(DynamicDataObject::findByPath(&root, "cfg\\servers\\ftp"), nullptr);
  EXPECT_EQ(DynamicDataObject::findByPath(nullptr, "cfg"), nullptr);

  DynamicDataObject patterns("cfg");
  DynamicDataObject* any = patterns.addChild("servers")->addChild("*");
  DynamicDataObject* literal = patterns.addChild("servers")->addChild("mail");  // later: the first match wins
  // With wildcards on by default, the '*' child, added first, matches 'mail' before the literal
  // child is reached; passing 0 makes '*' literal, so only 'mail' matches.
  EXPECT_EQ(DynamicDataObject::findByPath(&patterns, "cfg\\servers\\mail"), any);
  EXPECT_EQ(DynamicDataObject::findByPath(&patterns, "cfg\\servers\\mail", 0), literal)
      << "without wildcards";
}

TEST_F(DynamicDataTest, MapDataReadsValuesAndReportsThem) {
  // Each successful mapData below adds one report line; the lines are checked in order at the end.
  servers->setLog(&dispatcher);
  CUINT4 number = 7;
  // The name is looked up without case and its value overwrites number; with no default given, a
  // missing name throws.
  servers->mapData("TIMEOUT", number);
  EXPECT_EQ(number, 30u);
  // The third argument is the value used when the name is missing.
  servers->mapData("missing", number, 5);
  EXPECT_EQ(number, 5u);
  // The fourth argument decides what a missing or wrong-typed value does: with 1 the default is
  // taken, and with 0 the call throws even though a default is given.
  servers->mapData("name", number, 6, 1);  // a text is no number: the default
  EXPECT_EQ(number, 6u);
  EXPECT_EQ(failure([&] { servers->mapData("missing", number); }),
            "Value DWORD:'missing' in 'cfg\\servers' not found!");
  EXPECT_EQ(failure([&] { servers->mapData("missing", number, 5, 0); }),
            "Value DWORD:'missing' in 'cfg\\servers' not found!");

  cwstring s;
  servers->mapData("Name", s);
  EXPECT_EQ(text(s), "web");
  servers->mapData("missing", s, cwstring("dflt"));
  EXPECT_EQ(text(s), "dflt");
  // A number under the name does not satisfy a text request; the type mismatch reads as not found.
  EXPECT_EQ(failure([&] { servers->mapData("timeout", s); }),
            "Value STRING:'timeout' in 'cfg\\servers' not found!");

  std::vector<cwstring> v;
  // The third argument lists separator characters: with none, only a CWSTRING_VECTOR attribute is
  // accepted, and with separators a text attribute is split on any of them.
  servers->mapData("hosts", v, "");
  EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "b", "c"}));
  servers->mapData("list", v, ";,");
  EXPECT_EQ(texts(v), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(failure([&] { servers->mapData("list", v, ""); }),
            "Value Multi-String:'list' in 'cfg\\servers' not found!")
      << "a text counts only with separators";
  // For vectors the default comes before the separators.
  servers->mapData("missing", v, std::vector<cwstring>{"d"}, ",");
  EXPECT_EQ(texts(v), (std::vector<std::string>{"d"}));

  // Each report gives the object's RDN and the name as the caller spelled it, and marks defaults;
  // numbers show decimal and hex, e.g. 30 (0x1E), and vectors their count in brackets. Calls that
  // threw added no line.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "'servers\\TIMEOUT' = 30 (0x1E)",
                             "'servers\\missing' = DEFAULT:5 (0x5)",
                             "'servers\\name' = DEFAULT:6 (0x6)",
                             "'servers\\Name' = 'web'",
                             "'servers\\missing' = DEFAULT:'dflt'",
                             "'servers\\hosts' = [3]'a', 'b', 'c'",
                             "'servers\\list' = [3]'x', 'y', 'z'",
                             "'servers\\missing' = DEFAULT:[1]'d'",
                         }));
  // Every value report is logged at level 5.
  for (const auto& l : log.lines()) EXPECT_EQ(l.level, 5u);

  // A root reports the name alone.
  root.addAttribute(DynamicDataAttribute("level", 2u));
  root.setLog(&dispatcher);
  root.mapData("level", number);
  EXPECT_EQ(log.texts().back(), "'level' = 2 (0x2)");
}

TEST_F(DynamicDataTest, DefaultsComeFromTheMatchingObjectOfTheDefaultTree) {
  // The default tree mirrors the data tree's paths, with a '*' child standing for each server.
  DynamicDataObject defaults("cfg");
  DynamicDataObject* anyServer = defaults.addChild("servers")->addChild("*");
  DynamicDataAttribute* port = anyServer->addAttribute(DynamicDataAttribute("port", 25u));
  anyServer->addAttribute(DynamicDataAttribute("banner", cwstring("hello")));
  anyServer->addAttribute(DynamicDataAttribute("aliases", std::vector<cwstring>{"smtp"}));
  mail->addAttribute(DynamicDataAttribute("banner", cwstring("own")));

  // Without a default tree, a value that is there needs none.
  cwstring s;
  // An object's own value is used when present, and the default tree is consulted only when the
  // value is missing; until one is set, 'port' fails.
  mail->mapDataFromDefaults("banner", s);
  EXPECT_EQ(text(s), "own");
  CUINT4 number = 0;
  EXPECT_EQ(failure([&] { mail->mapDataFromDefaults("port", number); }),
            "Default object 'cfg\\servers\\mail' was not set!");

  root.setDefaultObject(&defaults);  // an ancestor's default tree serves the whole subtree
  mail->setLog(&dispatcher);
  // mail's path 'cfg\servers\mail' matches the '*' object of the default tree; the attribute is
  // found without case and marked defaultTaken.
  mail->mapDataFromDefaults("PORT", number);
  EXPECT_EQ(number, 25u);
  EXPECT_TRUE(port->defaultTaken);
  std::vector<cwstring> v;
  mail->mapDataFromDefaults("aliases", v);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"smtp"}));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"'mail\\PORT' = DEFAULT:25 (0x19)",
                                                   "'mail\\aliases' = DEFAULT:[1]'smtp'"}));

  // users has no counterpart in the default tree. The later messages separate a missing default
  // attribute from one whose type, CUINT4, differs from the requested CWSTRING.
  EXPECT_EQ(failure([&] { users->mapDataFromDefaults("port", number); }),
            "Default object 'cfg\\users' was not found!");
  EXPECT_EQ(failure([&] { mail->mapDataFromDefaults("nothing", number); }),
            "Default attribute 'cfg\\servers\\mail:nothing' was not found!");
  EXPECT_EQ(failure([&] { mail->mapDataFromDefaults("port", s); }),
            "Default attribute 'cfg\\servers\\mail:port' has the wrong type (S:CUINT4, I:CWSTRING)!");
  // The default tree's attribute itself is returned, found by name and required type.
  EXPECT_EQ(mail->getDefaultAttribute("banner", Type::CWSTRING), anyServer->getAttribute("banner", 1));
}

TEST(DynamicDataObject, HashOfTheValuesInOrder) {
  DynamicDataObject empty("e");
  // With nothing to hash the result is all zero bytes, forty hex digits.
  EXPECT_EQ(hex(empty.getHash()), std::string(40, '0'));
  // An undefined attribute and an empty text add no bytes.
  empty.addAttribute(DynamicDataAttribute());
  empty.addAttribute(DynamicDataAttribute("blank", cwstring()));
  EXPECT_EQ(hex(empty.getHash()), std::string(40, '0')) << "nothing to hash";

  // 61 00 | 04 03 02 01 | 62 00 63 00 | ff
  DynamicDataObject o("o");
  // Only values go into the bytes above, in attribute order; names are left out.
  o.addAttribute(DynamicDataAttribute("s", cwstring("a")));
  o.addAttribute(DynamicDataAttribute("n", 0x01020304u));
  o.addAttribute(DynamicDataAttribute("v", std::vector<cwstring>{"b", "c"}));
  const unsigned char ff = 0xFF;
  o.addAttribute(DynamicDataAttribute("b", ByteBuffer(&ff, 1)));
  EXPECT_EQ(hex(o.getHash()), "eee52f44f0e8c38457c56289e58176646e82e7c8");

  DynamicDataObject reordered("r");
  reordered.addAttribute(DynamicDataAttribute("n", 0x01020304u));
  reordered.addAttribute(DynamicDataAttribute("s", cwstring("a")));
  reordered.addAttribute(DynamicDataAttribute("v", std::vector<cwstring>{"b", "c"}));
  reordered.addAttribute(DynamicDataAttribute("b", ByteBuffer(&ff, 1)));
  // Swapping the first two attributes changes the byte sequence and so the hash.
  EXPECT_NE(hex(reordered.getHash()), hex(o.getHash()));
}

TEST_F(DynamicDataTest, DumpListsTheSubtree) {
  // set keeps the previous value, which the dump prints as oldVlaue; attributes never set show 0
  // or empty text there.
  servers->getAttribute("timeout", 1)->set(31u);
  servers->getAttribute("name", 1)->set(cwstring("www"));
  // Only web gets the flag, so only its line reads True.
  web->setSubChildsFetched(1);
  std::vector<DynamicDataObject*> list = {servers, users};
  // Each listed object is dumped with its subtree, depth first; 'entries' counts attributes and
  // 'childs' children, and the trailing 1 adds old values.
  DynamicDataObject::dumpList(list, &dispatcher, nullptr, 1);
  EXPECT_EQ(
      log.texts(),
      (std::vector<std::string>{
          "EntryDN: 'cfg\\servers', EntryRDN: 'servers', entries: 6, childs: 2, subChildsFetched: False",
          "Attribute name: 'timeout', value: '31', oldVlaue: '30', type: 'CUINT4'",
          "Attribute name: 'name', value: 'www', oldVlaue: 'web', type: 'CWSTRING'",
          "Attribute name: 'hosts', value: '', oldVlaue: '', type: 'CWSTRING_VECTOR'",
          "Attribute name: 'list', value: 'x;y,z', oldVlaue: '', type: 'CWSTRING'",
          "Attribute name: 'Port', value: '1', oldVlaue: '0', type: 'CUINT4'",
          "Attribute name: 'port', value: 'one', oldVlaue: '', type: 'CWSTRING'",
          "EntryDN: 'cfg\\servers\\web', EntryRDN: 'web', entries: 0, childs: 0, subChildsFetched: True",
          "EntryDN: 'cfg\\servers\\mail', EntryRDN: 'mail', entries: 0, childs: 0, subChildsFetched: False",
          "EntryDN: 'cfg\\users', EntryRDN: 'users', entries: 0, childs: 0, subChildsFetched: False",
      }));

  log.clear();
  // This dump is given a context from the dispatcher, released once the lines are read.
  CUINT4* context = dispatcher.createTransactionContext();
  // With 0 the attribute lines leave out the old value.
  servers->dump(&dispatcher, context, 0);
  std::vector<std::string> lines = log.texts();
  // Stops the test before indexing if fewer lines came out.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Attribute name: 'timeout', value: '31', type: 'CUINT4'");
  EXPECT_EQ(lines[2], "Attribute name: 'name', value: 'www', type: 'CWSTRING'");
  dispatcher.releaseTransactionContext(context);
}

}  // namespace
