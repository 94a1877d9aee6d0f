// The server's side of the SMB logon check: the bytes arrive as session frames, are received into
// the logon's fixed buffer and read as NEGOTIATE and SESSION_SETUP answers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/SMBLogonClient.h"

namespace {

void parseBoth(const unsigned char* data, CUINT4 size) {
  SMBSession session;
  std::string why;
  if (ParseNegotiateAnswer(data, size, &session, &why) != 0 && why.empty()) abort();
  ParseSessionSetupAnswer(data, size, &session, &why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parseBoth(data, (CUINT4)size);

  // As frames from a peer that then closes its side; the whole input fits the socket's buffer.
  if (size > 65536) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  int sndbuf = 262144;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (size > 0 && write(fds[1], data, size) != (ssize_t)size) abort();
  shutdown(fds[1], SHUT_WR);

  NetbiosTransport transport;
  transport.socket = fds[0];
  transport.waitMs = 1000;
  // Room for the answer and a guard behind it that nothing may touch.
  static unsigned char buffer[SMB_BUFFER_SIZE + 64];
  for (int i = 0; i < 64; ++i) {
    memset(buffer + SMB_BUFFER_SIZE, 0xA5, 64);
    NCB ncb;
    memset(&ncb, 0, sizeof ncb);
    ncb.command = NCBRECV;
    ncb.buffer = buffer;
    ncb.length = SMB_BUFFER_SIZE;
    int rc = NcbSubmit(&ncb, &transport);
    for (int g = 0; g < 64; ++g)
      if (buffer[SMB_BUFFER_SIZE + g] != 0xA5) abort();
    if (rc != NRC_GOODRET) break;
    if (ncb.length > SMB_BUFFER_SIZE) abort();
    parseBoth(buffer, ncb.length);
  }
  NCB hangup;
  memset(&hangup, 0, sizeof hangup);
  NcbHangup(&hangup, &transport);
  close(fds[1]);
  return 0;
}
