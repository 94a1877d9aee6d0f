// Command lines for runCommand, built one way only.
//
// A line is its head (a tool path with fixed options, or a command prefix the administrator
// configured, used exactly as written), then its arguments: fixed option texts of the calling code,
// decimal numbers, and every value from a request, a configuration file or a system file as one
// quoted shell word. Passwords never go on a line; they travel on standard input.
#pragma once

#include <cstdint>
#include <string>

// value enclosed in single quotes, each single quote inside written as '\'' ; the empty (or null)
// value gives ''. Bash reads the result as one word holding value unchanged, whatever bytes it holds.
std::string quoteShellWord(const char* value);

// An option text fixed in the source. Only a compile-time constant converts to it, so no outside
// value can reach a line unquoted through CommandLine::option.
class FixedText {
 public:
  consteval FixedText(const char* text) : text_(text) {}
  const char* text() const { return text_; }

 private:
  const char* text_;
};

class CommandLine {
 public:
  explicit CommandLine(const char* head);

  // Appends a blank and the fixed text unchanged.
  CommandLine& option(FixedText text);
  // Appends a blank and quoteShellWord(value).
  CommandLine& arg(const char* value);
  // Appends a blank, the fixed text and quoteShellWord(value) with nothing between them: one word
  // such as -c'comment', for tools that take an option's value glued to it.
  CommandLine& optionWithArg(FixedText text, const char* value);
  // Appends a blank and the number in decimal.
  CommandLine& number(int64_t value);

  const char* c_str() const { return line_.c_str(); }
  const std::string& str() const { return line_; }

 private:
  std::string line_;
};
