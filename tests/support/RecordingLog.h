// A log target that keeps every record's level and text, for tests of code that logs through a
// LogDispatcher. Safe to read from the test's thread while other threads log.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velk/Log/Log.h"
#include "Velk/Log/LogRecord.h"

namespace velktest {

class RecordingLog : public Velk::Log::Log {
 public:
  struct Line {
    CUINT4 level;
    std::string text;  // the message, or for an exception record its message
  };

  RecordingLog() : Log(15, 0) {}
  void write(const Velk::Log::LogRecord& record) override {
    Velk::cwstring text(record.isExceptionForm() ? record.exception.message() : record.text);
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back({record.levelOnly(), std::string(text.c_str(), text.length())});
  }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.text);
    return out;
  }
  // How many records carry exactly this text.
  int count(const std::string& text) const {
    int n = 0;
    for (const Line& l : lines()) n += l.text == text;
    return n;
  }
  // Waits up to ms milliseconds (real time) for a record with this text.
  bool waitFor(const std::string& text, int ms = 5000) const {
    for (int waited = 0; waited < ms; waited += 5) {
      if (count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count(text) > 0;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace velktest
