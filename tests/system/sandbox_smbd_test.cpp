// tools/sandbox --smbd: the local Samba server answers the NetBIOS session service on 127.0.0.1:139
// before the test starts, with its state on the sandbox's tmpfs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/Sandbox.h"

bool velkSandboxWantsSmbd = true;

namespace {

// First-level encoding of a 16-byte NetBIOS name: each half byte as a letter from 'A'.
std::string encodeName(std::string name, unsigned char suffix) {
  name.resize(15, ' ');
  name += static_cast<char>(suffix);
  std::string out(1, '\x20');
  for (unsigned char c : name) {
    out += static_cast<char>('A' + (c >> 4));
    out += static_cast<char>('A' + (c & 0x0F));
  }
  out += '\0';
  return out;
}

TEST(SandboxSmbd, AnswersANetbiosSessionRequestOnLoopback) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(139);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a)) << "smbd is not listening";

  std::string names = encodeName("*SMBSERVER", 0x20) + encodeName("VELKTEST", 0x00);
  std::string request = {'\x81', '\0', static_cast<char>(names.size() >> 8), static_cast<char>(names.size())};
  request += names;
  ASSERT_EQ(static_cast<ssize_t>(request.size()), send(s, request.data(), request.size(), MSG_NOSIGNAL));
  unsigned char answer[4] = {};
  ASSERT_EQ(4, recv(s, answer, sizeof answer, MSG_WAITALL));
  EXPECT_EQ(0x82, answer[0]) << "positive session response expected";
  close(s);

  struct stat st;
  EXPECT_EQ(0, stat("/run/samba/smbd.pid", &st)) << "smbd keeps its state elsewhere than the sandbox's /run";
}

}  // namespace
