// Reads what programs send to syslog, for system tests inside tools/sandbox: the test binds its own
// datagram socket on /dev/log (the sandbox's /dev is private and has none), so every syslog() call of
// the test or of a daemon it starts arrives here instead of at a system logger.
#pragma once

#include <sys/syslog.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Velk::Testing {

// One received message, split up. The raw form from the C library is
//   "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT"   ([PID] only with LOG_PID, the time stamp may be absent).
struct SyslogLine {
  std::string raw;
  int facility = -1;  // as in <syslog.h>, e.g. LOG_LOCAL1; -1 when the line has no "<PRI>"
  int severity = -1;  // LOG_EMERG to LOG_DEBUG; -1 when the line has no "<PRI>"
  std::string timestamp;
  std::string ident;
  long pid = -1;  // -1 without "[PID]"
  std::string text;

  // Splits a raw message; what cannot be recognised stays in `text`.
  static SyslogLine parse(const std::string& raw);
};

class SyslogCapture {
 public:
  // Binds a datagram socket on `path` (a stale socket file there is removed first) and starts reading
  // it on a thread of its own, so that senders never block on a full queue. Throws std::runtime_error
  // saying what failed.
  explicit SyslogCapture(std::string path = "/dev/log");
  // Stops reading, closes the socket and removes its file.
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  // Every message received so far, in arrival order.
  std::vector<SyslogLine> lines() const;
  // Waits up to timeoutMs for a message (received before or during the call) that satisfies `match`.
  std::optional<SyslogLine> waitFor(const std::function<bool(const SyslogLine&)>& match, int timeoutMs) const;
  // Waits up to timeoutMs for a message whose text contains `needle`.
  std::optional<SyslogLine> waitForText(const std::string& needle, int timeoutMs) const;
  // The texts of the messages sent under `ident`, in arrival order.
  std::vector<std::string> texts(const std::string& ident) const;
  // Whether a message received so far (under `ident`, unless that is empty) has a text that
  // contains `needle`.
  bool holds(const std::string& needle, const std::string& ident = "") const;
  // Forgets the messages received so far.
  void clear();

  const std::string& path() const { return path_; }

 private:
  void readLoop();

  std::string path_;
  int fd_ = -1;
  int stopFds_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<SyslogLine> lines_;
  std::thread reader_;
};

}  // namespace Velk::Testing
