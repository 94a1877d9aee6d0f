/*
 * Runs a scripted TCP peer on one background thread. The constructor binds a loopback listener and
 * starts run(), which accepts connections one at a time and hands each to serve() with the script
 * of the same index. serve() reads frames through readAll() and records them, together with end
 * flags, under mutex_, so the test thread can read them through frames() and ended(). A pipe
 * written by the destructor wakes every blocking poll, so the thread stops even in the middle of a
 * script before it is joined.
 */
#include "tests/support/ScriptedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace velktest {

namespace {

int loopbackSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    close(fd);
    throw std::runtime_error(std::string("bind on 127.0.0.1: ") + strerror(e));
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  // Both are sized before the thread starts, so neither the thread nor the accessors ever resize
  // them while the other side reads.
  frames_.resize(scripts_.size());
  ended_.resize(scripts_.size(), false);
  listener_ = loopbackSocket(&port_);
  if (listen(listener_, 8) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
    int e = errno;
    close(listener_);
    throw std::runtime_error(std::string("listen: ") + strerror(e));
  }
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  // Setting stop_ ends run()'s loop, and the byte on the pipe wakes whichever poll the thread is
  // blocked in, in run() or in readAll(). The join comes before the closes, so the thread never
  // polls a closed descriptor.
  stop_ = true;
  (void)!write(stopPipe_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

std::vector<std::string> ScriptedServer::frames(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.at(connection);
}

bool ScriptedServer::ended(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_.at(connection);
}

bool ScriptedServer::waitEnded(int connection, int timeoutMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended(connection)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

uint16_t ScriptedServer::unusedPort() {
  uint16_t port = 0;
  // The socket is closed again at once, so the returned port has no listener.
  close(loopbackSocket(&port));
  return port;
}

std::string ScriptedServer::sessionMessage(const std::string& smb) {
  // The 17-bit length goes into the low bit of byte 1 and into bytes 2 and 3: a 70000-byte message
  // (0x11170) gets the header 00 01 11 70.
  std::string frame = {'\0', static_cast<char>((smb.size() >> 16) & 1), static_cast<char>(smb.size() >> 8),
                       static_cast<char>(smb.size())};
  return frame + smb;
}

void ScriptedServer::run() {
  for (int index = 0; !stop_; ++index) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // No timeout: only a new connection or the stop byte wakes the thread.
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    // A connection at or beyond the number of scripts is closed straight away and is never marked
    // ended.
    if (index < static_cast<int>(scripts_.size())) serve(fd, scripts_[index], index);
    close(fd);
    if (index < static_cast<int>(scripts_.size())) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set only after close, so ended() turns true only once the socket is closed.
      ended_[index] = true;
    }
  }
}

bool ScriptedServer::readAll(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // Also polls the stop pipe, so that neither a Hold step nor a half-sent frame keeps the
    // destructor waiting.
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void ScriptedServer::serve(int fd, const Script& script, int index) {
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::ReadFrame: {
        char header[4];
        if (!readAll(fd, header, sizeof header)) return;
        // Same layout as sessionMessage: only bit 0 of byte 1 counts, so 00 01 11 70 gives a
        // 70000-byte body. Byte 0 is not checked.
        size_t length = (static_cast<size_t>(header[1] & 1) << 16) |
                        static_cast<size_t>(static_cast<unsigned char>(header[2])) << 8 |
                        static_cast<unsigned char>(header[3]);
        std::string frame(header, sizeof header);
        frame.resize(sizeof header + length);
        if (!readAll(fd, frame.data() + sizeof header, length)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        frames_[index].push_back(frame);
        break;
      }
      case Step::Send:
        // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE. A short or failed
        // send ends the script.
        if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(step.bytes.size()))
          return;
        // A pause, so that the client normally sees separate steps in separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        break;
      case Step::Hold: {
        char scratch[512];
        // Reads one byte at a time and drops it, until the client closes or the stop pipe fires.
        while (readAll(fd, scratch, 1)) {
        }
        return;
      }
    }
  }
}

}  // namespace velktest
