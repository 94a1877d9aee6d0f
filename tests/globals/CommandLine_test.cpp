/*
 * Tests quoteShellWord and CommandLine in two ways: first the exact quoted text they produce, then
 * whether bash, given the built line through runCommand, reads each value back as one unchanged
 * word. kEchoWords is a shell function that prints the word count and each word to error output
 * and then exits 1. runCommand therefore returns 1 and hands back those words as its error text.
 */
#include "globals/CommandLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "globals/CommandRunner.h"
#include "tests/support/TempDir.h"

namespace {

using velktest::TempDir;

TEST(QuoteShellWord, Form) {
  struct Case {
    const char* value;
    const char* word;
  } cases[] = {
      {"O'Brien", "'O'\\''Brien'"}, {"", "''"}, {nullptr, "''"}, {"a b", "'a b'"}, {"''", "''\\'''\\'''"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteShellWord(c.value), c.word) << (c.value ? c.value : "(null)");
}

// Prints the number of words it got, then each word between bars, to its error output.
constexpr const char* kEchoWords = "f() { printf '%d' $#; printf '|%s' \"$@\"; printf '|'; exit 1; } >&2; f";

std::string wordsSeenByBash(const CommandLine& line) {
  // The 1024-byte buffer receives whatever the function wrote to error output.
  char text[1024] = "";
  int result = runCommand(line.c_str(), nullptr, text, sizeof text);
  // kEchoWords always exits 1, so any other result means the line never reached the function as
  // intended.
  EXPECT_EQ(result, 1) << line.str() << ": " << text;
  return text;
}

TEST(QuoteShellWord, BashReadsBackOneUnchangedWord) {
  TempDir dir;
  const std::string pwned = dir.file("pwned");
  // The values that mention touch would create pwned only if the shell ran part of them; the
  // access check after the loop shows that none did.
  const std::string values[] = {
      "O'Brien",
      "",
      "'",
      "''",
      "a  b\tc",
      "; touch " + pwned,
      "$(touch " + pwned + ")",
      "`touch " + pwned + "`",
      "'$(touch " + pwned + ")'",
      "x' ; touch " + pwned + " ; echo '",
      "line one\nline two\n",
      "\xc3\xa9\xff\x80\x7f",
      "$HOME ~root * ? [a] {a,b} !! \\ \\' \"q\" & | < > # %",
      "-n",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // One word that comes back unchanged: "a  b\tc" must give "1|a  b\tc|", keeping both spaces
    // and the tab.
    EXPECT_EQ(wordsSeenByBash(CommandLine(kEchoWords).arg(v.c_str())), "1|" + v + "|");
  }
  EXPECT_EQ(access(pwned.c_str(), F_OK), -1) << "a quoted value was run";
}

TEST(CommandLine, HeadAsWrittenThenArguments) {
  CommandLine line("/usr/sbin/usermod -G");
  // arg quotes its value, while option and number are added as written. The number -42 and the
  // empty argument '' each still count as one word.
  line.arg("wheel,users").option("-c").arg("SERV_TMP_USER O'Brien").number(-42).arg("");
  EXPECT_EQ(line.str(), "/usr/sbin/usermod -G 'wheel,users' -c 'SERV_TMP_USER O'\\''Brien' -42 ''");

  // A configured head may itself hold options and shell text; it is used unchanged.
  EXPECT_EQ(wordsSeenByBash(CommandLine(kEchoWords).arg("a b").number(7).option("--x").arg("")),
            "4|a b|7|--x||");

  // An option with its value glued on stays one word, whatever the value holds.
  CommandLine glued(kEchoWords);
  // optionWithArg joins the quoted value to the option with no space between them, for example -c
  // followed by '' for an empty value.
  glued.optionWithArg("-c", "First Last,SERV_TMP_USER").optionWithArg("-c", "").optionWithArg("-c", "a' b");
  EXPECT_EQ(glued.str(), std::string(kEchoWords) + " -c'First Last,SERV_TMP_USER' -c'' -c'a'\\'' b'");
  // bash joins -c and its quoted part into one word, so the empty value gives the bare word "-c".
  EXPECT_EQ(wordsSeenByBash(glued), "3|-cFirst Last,SERV_TMP_USER|-c|-ca' b|");
}

}  // namespace
