/*
 * Builds shell command lines by appending to one string: fixed option texts and numbers go in as
 * written, and every other value goes in as one single-quoted word from quoteShellWord.
 */
#include "globals/CommandLine.h"

#include <cinttypes>
#include <cstdio>

std::string quoteShellWord(const char* value) {
  std::string word = "'";
  for (const char* p = value ? value : ""; *p; ++p) {
    // Nothing is special inside single quotes except the quote itself: close, escaped quote, reopen.
    if (*p == '\'') {
      // For example, it's becomes 'it'\''s', which the shell joins back into one word.
      word += "'\\''";
    } else {
      word += *p;
    }
  }
  word += '\'';
  return word;
}

CommandLine::CommandLine(const char* head) : line_(head ? head : "") {}

CommandLine& CommandLine::option(FixedText text) {
  line_ += ' ';
  line_ += text.text();
  return *this;
}

CommandLine& CommandLine::arg(const char* value) {
  line_ += ' ';
  line_ += quoteShellWord(value);
  return *this;
}

CommandLine& CommandLine::optionWithArg(FixedText text, const char* value) {
  line_ += ' ';
  line_ += text.text();
  line_ += quoteShellWord(value);
  return *this;
}

CommandLine& CommandLine::number(int64_t value) {
  char digits[24];
  // 24 bytes hold the longest int64 text, -9223372036854775808 at 20 characters, and its
  // terminator.
  snprintf(digits, sizeof digits, "%" PRId64, value);
  line_ += ' ';
  line_ += digits;
  return *this;
}
