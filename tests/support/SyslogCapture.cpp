/*
 * Stands in for a syslog daemon. The constructor binds a datagram Unix socket at the given path
 * and starts a reader thread, which parses each datagram into a SyslogLine and appends it under
 * mutex_. waitFor() sleeps on arrived_ until a line matches, while lines(), texts() and holds()
 * work on a copy. The destructor wakes the reader through a pipe, joins it and removes the socket
 * file. Parsing follows the "<PRI>Mmm dd hh:mm:ss IDENT[PID]: text" layout, and each part may be
 * missing.
 */
#include "tests/support/SyslogCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/support/Sandbox.h"

namespace Velk::Testing {

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error("SyslogCapture: " + what + ": " + std::strerror(err));
}

// "Mmm dd hh:mm:ss", the day padded with a space.
bool isTimestamp(const std::string& s, size_t pos) {
  // Needs 15 characters from pos, as in "Jan  5 12:34:56". The fifth is the day's tens digit or a
  // space.
  if (s.size() < pos + 15) return false;
  const char* p = s.c_str() + pos;
  auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  return alpha(p[0]) && alpha(p[1]) && alpha(p[2]) && p[3] == ' ' && (p[4] == ' ' || digit(p[4])) &&
         digit(p[5]) && p[6] == ' ' && digit(p[7]) && digit(p[8]) && p[9] == ':' && digit(p[10]) &&
         digit(p[11]) && p[12] == ':' && digit(p[13]) && digit(p[14]);
}

}  // namespace

SyslogLine SyslogLine::parse(const std::string& raw) {
  SyslogLine l;
  l.raw = raw;
  std::string s = raw;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();

  size_t pos = 0;
  if (s.size() > 2 && s[0] == '<') {
    size_t close = s.find('>');
    // A close position of at most 4 allows one to three digits. "<30>" gives facility 30 &
    // LOG_FACMASK = 24 (kept shifted, as LOG_DAEMON is) and severity 30 & LOG_PRIMASK = 6.
    if (close != std::string::npos && close > 1 && close <= 4) {
      bool digits = true;
      for (size_t i = 1; i < close; ++i) digits = digits && std::isdigit(static_cast<unsigned char>(s[i]));
      if (digits) {
        int pri = std::atoi(s.substr(1, close - 1).c_str());
        l.facility = pri & LOG_FACMASK;
        l.severity = pri & LOG_PRIMASK;
        pos = close + 1;
      }
    }
  }
  if (isTimestamp(s, pos)) {
    l.timestamp = s.substr(pos, 15);
    pos += 15;
    // The space after the timestamp is skipped only when it is there.
    if (pos < s.size() && s[pos] == ' ') ++pos;
  }

  // "IDENT[PID]: " or "IDENT: "; a tag with white space in it is no tag but text.
  size_t colon = s.find(": ", pos);
  // Without ": " there is no tag, and the whole rest becomes text.
  std::string tag = colon == std::string::npos ? "" : s.substr(pos, colon - pos);
  bool isTag = !tag.empty();
  for (char c : tag) isTag = isTag && !std::isspace(static_cast<unsigned char>(c));
  if (!isTag) {
    l.text = s.substr(pos);
    return l;
  }
  l.text = s.substr(colon + 2);
  size_t open = tag.find('[');
  // At least one character must stand between the brackets. "sshd[123]" gives ident "sshd" and pid
  // 123, while "sshd[]" or "sshd[x]" stays whole as the ident.
  if (open != std::string::npos && tag.back() == ']' && open + 2 < tag.size()) {
    std::string digits = tag.substr(open + 1, tag.size() - open - 2);
    bool ok = true;
    for (char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (ok) {
      l.pid = std::atol(digits.c_str());
      tag.resize(open);
    }
  }
  l.ident = tag;
  return l;
}

SyslogCapture::SyslogCapture(std::string path) : path_(std::move(path)) {
  // Only the sandbox's /dev/log may be taken over: outside it the file belongs to the system's logger.
  if (path_ == "/dev/log" && !insideSandbox())
    throw std::runtime_error("SyslogCapture: refusing to take over /dev/log outside tools/sandbox");
  sockaddr_un addr{};
  // The path must fit sun_path with room for its terminating NUL, which the zeroed addr supplies.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path)
    throw std::runtime_error("SyslogCapture: unusable socket path '" + path_ + "'");

  struct stat st;
  // lstat, so a symlink at the path is removed itself rather than followed. Any other kind of file
  // is refused.
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) && !S_ISLNK(st.st_mode))
      throw std::runtime_error("SyslogCapture: " + path_ + " exists and is not a socket");
    if (unlink(path_.c_str()) != 0) fail("cannot remove the old " + path_, errno);
  }

  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket", errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd_);
    fail("bind " + path_, err);
  }
  // Daemons that dropped privileges must still be able to log.
  chmod(path_.c_str(), 0666);
  // The pipe lets the destructor wake the reader's poll. On failure the socket file bound above is
  // removed again.
  if (pipe2(stopFds_, O_CLOEXEC) != 0) {
    int err = errno;
    close(fd_);
    unlink(path_.c_str());
    fail("pipe", err);
  }
  reader_ = std::thread([this] { readLoop(); });
}

SyslogCapture::~SyslogCapture() {
  char stop = 1;
  (void)!write(stopFds_[1], &stop, 1);
  reader_.join();
  close(stopFds_[0]);
  close(stopFds_[1]);
  close(fd_);
  unlink(path_.c_str());
}

void SyslogCapture::readLoop() {
  // Larger than any message the C library sends (it has no fixed limit; senders rarely pass 2 KiB).
  std::vector<char> buf(256 * 1024);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    // MSG_DONTWAIT keeps the reader from blocking on a wake-up that brought no datagram. A failed
    // recv simply polls again.
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    SyslogLine line = SyslogLine::parse(std::string(buf.data(), static_cast<size_t>(n)));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    }
    // Notified after the lock is released, so a waiter can take the lock at once.
    arrived_.notify_all();
  }
}

std::vector<SyslogLine> SyslogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::optional<SyslogLine> SyslogCapture::waitFor(const std::function<bool(const SyslogLine&)>& match,
                                                 int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  size_t checked = 0;
  for (;;) {
    // A checked count past the end means clear() ran, so matching starts again from the first
    // line.
    if (checked > lines_.size()) checked = 0;  // cleared meanwhile
    for (; checked < lines_.size(); ++checked)
      if (match(lines_[checked])) return lines_[checked];
    // wait_until releases the lock while it waits. On a time-out with no new lines the call gives
    // up. If lines arrived meanwhile, they are checked first, and the next wait_until times out at
    // once.
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && checked == lines_.size())
      return std::nullopt;
  }
}

std::optional<SyslogLine> SyslogCapture::waitForText(const std::string& needle, int timeoutMs) const {
  return waitFor([&](const SyslogLine& l) { return l.text.find(needle) != std::string::npos; }, timeoutMs);
}

void SyslogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// Keeps only lines whose ident equals the given one exactly.
std::vector<std::string> SyslogCapture::texts(const std::string& ident) const {
  std::vector<std::string> out;
  for (const SyslogLine& l : lines())
    if (l.ident == ident) out.push_back(l.text);
  return out;
}

// An empty ident matches lines of any ident.
bool SyslogCapture::holds(const std::string& needle, const std::string& ident) const {
  for (const SyslogLine& l : lines())
    if ((ident.empty() || l.ident == ident) && l.text.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace Velk::Testing
