// A scripted TCP peer on loopback, for clients that must be driven into answers a real server will
// not give: wrong, truncated, oversized or no answers at all.
//
// The server listens on 127.0.0.1 at a free port. The n-th connection it accepts runs the n-th
// script (connections beyond the scripts are closed at once); a script is a list of steps run in
// order, after which the connection is closed. Frames are NetBIOS session frames: a 4-byte header
// whose last 17 bits give the length of the body.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velktest {

class ScriptedServer {
 public:
  struct Step {
    enum Kind { ReadFrame, Send, Hold } kind;
    std::string bytes;  // Send: what to send
  };
  using Script = std::vector<Step>;

  // Reads one whole frame and records it.
  static Step readFrame() { return {Step::ReadFrame, {}}; }
  // Sends bytes as they are (several Send steps arrive as separate writes).
  static Step send(std::string bytes) { return {Step::Send, std::move(bytes)}; }
  // Stays silent, reading and dropping whatever comes, until the client closes or the server stops.
  static Step hold() { return {Step::Hold, {}}; }

  explicit ScriptedServer(std::vector<Script> scripts);
  // Stops the server and waits for its thread.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // The frames read on connection i (from 0), each with its header.
  std::vector<std::string> frames(int connection) const;
  // True once connection i has ended, by the script or because the client closed it.
  bool ended(int connection) const;
  // Waits up to timeoutMs for connection i to end.
  bool waitEnded(int connection, int timeoutMs) const;

  // A port on 127.0.0.1 where nothing listens (bound and released again).
  static uint16_t unusedPort();
  // A session message frame around an SMB message.
  static std::string sessionMessage(const std::string& smb);

 private:
  void run();
  void serve(int fd, const Script& script, int index);
  // Reads exactly n bytes; false when the client closed, a read failed or the server stops.
  bool readAll(int fd, char* out, size_t n);

  std::vector<Script> scripts_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> frames_;
  std::vector<bool> ended_;
  std::thread thread_;
};

}  // namespace velktest
