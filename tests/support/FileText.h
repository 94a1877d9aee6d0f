// Whole-file reads and writes, directory listings and text helpers for tests that check files byte
// for byte.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace velktest {

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content (creating it).
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Whether something (a file, a directory, a link) is at path.
inline bool pathExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found &&
         !ignored;
}

// How often part stands in text (overlapping places counted).
inline size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// part, times times over.
inline std::string repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// Log text as convention has it: no byte below 0x20 but the line feeds that end its lines, no 0x7F,
// and no line that begins with forgedStart (a line that a logged text could have started). Empty
// when the text passes, else what is wrong where.
inline std::string logTextFault(const std::string& text, const std::string& forgedStart = "") {
  size_t lineStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char b = (unsigned char)text[i];
    if (b == '\n') {
      lineStart = i + 1;
      continue;
    }
    if (b < 0x20 || b == 0x7F)
      return "control byte " + std::to_string(b) + " in: " + text.substr(lineStart, i - lineStart + 1);
    if (i == lineStart && !forgedStart.empty() && text.compare(i, forgedStart.size(), forgedStart) == 0)
      return "forged line: " + text.substr(i, text.find('\n', i) - i);
  }
  return "";
}

// A trace file as its readers take it, one record a line: every line ends in a line feed, begins
// with its record's time stamp ("dd.mm.yyyy  hh:mm:ss:mmm") and holds no other. Empty when the file
// passes, else the first line that does not.
inline std::string traceLineFault(const std::string& text) {
  static const std::regex stamp("[0-9]{2}\\.[0-9]{2}\\.[0-9]{4}  [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}");
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return "line without a line end: " + text.substr(start);
    const std::string line = text.substr(start, end - start);
    const std::sregex_iterator first(line.begin(), line.end(), stamp), none;
    if (first == none || first->position(0) != 0 || std::next(first) != none)
      return "not one record: " + line;
    start = end + 1;
  }
  return "";
}

// The texts of a trace file's records (what follows " -> "), each without its line end.
inline std::vector<std::string> traceTexts(const std::string& text) {
  std::vector<std::string> texts;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const size_t arrow = text.find(" -> ", start);
    texts.push_back(arrow < end ? text.substr(arrow + 4, end - arrow - 4) : text.substr(start, end - start));
    start = end + 1;
  }
  return texts;
}

// The sorted names of a directory's entries.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velktest
