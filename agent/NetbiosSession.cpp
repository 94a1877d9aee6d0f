/*
 * Emulates the NetBIOS session service over one non-blocking TCP socket held in NetbiosTransport.
 * NcbCall connects, sends the session request built from the two encoded names and waits for a
 * positive response. NcbSubmit then carries SEND and RECEIVE as session-message frames, and
 * NcbHangup closes the socket. All socket I/O goes through waitFor, readExactly, skipBytes and
 * sendAll, which share one TTLTimer per step, so the step as a whole is bounded by waitMs rather
 * than each system call. Outcomes become NCB return codes through finish, and the failure text is
 * kept in lastError by setError or ioError.
 */
#include "agent/NetbiosSession.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "Velk/ByteCodec.h"
#include "Velk/Time/TTLTimer.h"

namespace {

// Session service frame types (the first byte of every frame).
enum : uint8_t {
  FRAME_SESSION_MESSAGE = 0x00,
  FRAME_SESSION_REQUEST = 0x81,
  FRAME_POSITIVE_RESPONSE = 0x82,
  FRAME_KEEP_ALIVE = 0x85,
};
// The header is the type byte, a flags byte and a 16-bit big-endian length; decodeHeader reads the
// flags byte's low bit as a 17th length bit.
constexpr CUINT4 FRAME_HEADER_LENGTH = 4;

// Formats into a 256-byte buffer, so longer texts are cut at 255 characters; vsnprintf always
// terminates the text.
void VELK_PRINTF(2, 3) setError(NetbiosTransport* transport, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  transport->lastError = text;
}

// Stores the code in the NCB's retcode and returns the same value, so a caller can either test the
// return or read the block.
int finish(NCB* ncb, int rc) {
  ncb->retcode = (uint8_t)rc;
  return rc;
}

// The -1 check makes a second call do nothing, so NcbCall can close after call has already failed
// at any point.
void closeSocket(NetbiosTransport* transport) {
  if (transport->socket >= 0) close(transport->socket);
  transport->socket = -1;
}

// Ok means the condition was met. Closed is the peer's orderly shutdown (recv returned 0).
// TimedOut means the timer ran out. Failed carries errno in *error.
enum class Io { Ok, Closed, TimedOut, Failed };

// Waits for events on the socket until the timer runs out.
Io waitFor(int fd, short events, const Velk::Time::TTLTimer& timer, int* error) {
  // Loops only to retry after EINTR, and passes timer.remaining() afresh on each pass. poll also
  // returns above zero for error or hang-up events, which the following recv or send then reports.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, (int)timer.remaining());
    if (n > 0) return Io::Ok;
    if (n == 0) return Io::TimedOut;
    if (errno != EINTR) {
      *error = errno;
      return Io::Failed;
    }
  }
}

// Reads exactly n bytes before the timer runs out; Closed when the peer ends the connection first.
Io readExactly(int fd, unsigned char* out, CUINT4 n, const Velk::Time::TTLTimer& timer, int* error) {
  CUINT4 got = 0;
  while (got < n) {
    // MSG_DONTWAIT returns at once, so bytes already buffered are taken without polling; the loop
    // waits only on EAGAIN or EWOULDBLOCK.
    ssize_t r = recv(fd, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += (CUINT4)r;
      continue;
    }
    // A peer close before n bytes arrive gives Closed. For n == 0 the loop never runs and the
    // result is Ok, which is how an empty message is received.
    if (r == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = errno;
      return Io::Failed;
    }
    Io w = waitFor(fd, POLLIN, timer, error);
    if (w != Io::Ok) return w;
  }
  return Io::Ok;
}

// Reads and drops n bytes (the body of a frame nobody needs).
Io skipBytes(int fd, CUINT4 n, const Velk::Time::TTLTimer& timer, int* error) {
  unsigned char scratch[512];
  while (n > 0) {
    // Reads in chunks of at most 512 bytes: for example, n = 1300 is read as 512, 512 and then
    // 276.
    CUINT4 part = n < sizeof scratch ? n : (CUINT4)sizeof scratch;
    Io r = readExactly(fd, scratch, part, timer, error);
    if (r != Io::Ok) return r;
    n -= part;
  }
  return Io::Ok;
}

// Sends all n bytes before the timer runs out.
Io sendAll(int fd, const unsigned char* data, CUINT4 n, const Velk::Time::TTLTimer& timer, int* error) {
  CUINT4 sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the error comes back as
    // EPIPE and then Failed.
    ssize_t r = send(fd, data + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      sent += (CUINT4)r;
      continue;
    }
    // A send that returns 0, or fails with EAGAIN or EWOULDBLOCK, falls through to a wait for the
    // socket to become writable.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = errno;
      return Io::Failed;
    }
    Io w = waitFor(fd, POLLOUT, timer, error);
    if (w != Io::Ok) return w;
  }
  return Io::Ok;
}

struct FrameHeader {
  uint8_t type;
  CUINT4 length;  // 17 bits: the low bit of the flags byte extends the 16-bit length
};

FrameHeader decodeHeader(const unsigned char* h) {
  // For example, the bytes 00 01 00 10 give type 0 and length 0x10000 | 0x0010 = 65552.
  return FrameHeader{h[0], (CUINT4)(h[1] & 0x01) << 16 | Velk::peekU16BE(h + 2)};
}

// Reads frame headers until one that is not a keep-alive arrives.
Io readFrameHeader(int fd, FrameHeader* header, const Velk::Time::TTLTimer& timer, int* error) {
  // Keep-alives may arrive before any frame. Their bodies are skipped under the same timer, so a
  // run of them cannot stretch the wait past the timer.
  for (;;) {
    unsigned char h[FRAME_HEADER_LENGTH];
    Io r = readExactly(fd, h, sizeof h, timer, error);
    if (r != Io::Ok) return r;
    *header = decodeHeader(h);
    if (header->type != FRAME_KEEP_ALIVE) return Io::Ok;
    r = skipBytes(fd, header->length, timer, error);
    if (r != Io::Ok) return r;
  }
}

// The text of a failed wait or transfer, for lastError.
void ioError(NetbiosTransport* transport, const char* what, Io io, int error, CUINT4 waitMs) {
  // Closed and TimedOut have fixed texts; every other Io value takes strerror of error, which only
  // Failed sets.
  switch (io) {
    case Io::Closed:
      setError(transport, "%s: the server closed the connection", what);
      break;
    case Io::TimedOut:
      setError(transport, "%s: no answer within %u ms", what, waitMs);
      break;
    default:
      setError(transport, "%s: %s", what, strerror(error));
      break;
  }
}

// The server's IPv4 address: the transport's, or the called name up to its first blank looked up.
bool serverAddress(const NCB* ncb, NetbiosTransport* transport, in_addr* out) {
  // An explicit address takes precedence and is never looked up. A host name given here fails
  // instead of being resolved.
  if (!transport->serverAddress.empty()) {
    if (inet_pton(AF_INET, transport->serverAddress.c_str(), out) == 1) return true;
    setError(transport, "CALL: '%s' is no IPv4 address", transport->serverAddress.c_str());
    return false;
  }
  char host[NETBIOS_NAME_LENGTH + 1];
  size_t n = 0;
  // For example, a callname of "SERVER1" padded with blanks gives host "SERVER1". A name that
  // fills all 16 bytes is copied whole and terminated at host[16].
  while (n < NETBIOS_NAME_LENGTH && ncb->callname[n] != ' ' && ncb->callname[n] != '\0') {
    host[n] = ncb->callname[n];
    ++n;
  }
  host[n] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    setError(transport, "CALL: looking up '%s' failed: %s", host, gai_strerror(rc));
    return false;
  }
  *out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

int call(NCB* ncb, NetbiosTransport* transport) {
  // Built before any socket exists, so a bad_alloc here leaves no descriptor behind; NcbCall
  // catches it.
  Velk::ByteBuffer request = BuildSessionRequest(ncb->callname, ncb->name);

  // A session left open by an earlier CALL is closed first, so one transport holds at most one
  // socket.
  closeSocket(transport);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    setError(transport, "CALL: socket: %s", strerror(errno));
    return NRC_SYSERR;
  }
  // Stored at once so that NcbCall closes the socket on every later failure path, including the
  // early return just below.
  transport->socket = fd;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(transport->port);
  if (!serverAddress(ncb, transport, &address.sin_addr)) return NRC_SYSERR;
  char where[INET_ADDRSTRLEN + 8];
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  snprintf(where, sizeof where, "%s:%u", dotted, (unsigned)transport->port);

  // The connect, the sending of the request and the answer each get their own waitMs: this timer
  // for the connect, then a fresh timer restarted before the answer.
  Velk::Time::TTLTimer connectTimer(transport->waitMs);
  int error = 0;
  // A non-blocking connect normally fails with EINPROGRESS. Completion shows as writability, and
  // SO_ERROR then tells whether the connect succeeded.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      setError(transport, "CALL: connect to %s: %s", where, strerror(errno));
      return NRC_SYSERR;
    }
    Io w = waitFor(fd, POLLOUT, connectTimer, &error);
    if (w != Io::Ok) {
      ioError(transport, "CALL: connect", w, error, transport->waitMs);
      return NRC_SYSERR;
    }
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) {
      setError(transport, "CALL: connect to %s: %s", where, strerror(error));
      return NRC_SYSERR;
    }
  }

  Velk::Time::TTLTimer timer(transport->waitMs);
  Io io = sendAll(fd, request.data(), request.size(), timer, &error);
  if (io != Io::Ok) {
    ioError(transport, "CALL: sending the session request", io, error, transport->waitMs);
    return NRC_SYSERR;
  }

  timer.start(transport->waitMs);
  FrameHeader header{};
  io = readFrameHeader(fd, &header, timer, &error);
  // A connection closed before any answer counts as a refused call (NRC_NOCALL), as a frame of
  // another type does, and not as a system error.
  if (io == Io::Closed) {
    setError(transport, "CALL: %s closed the connection without answering the session request", where);
    return NRC_NOCALL;
  }
  if (io != Io::Ok) {
    ioError(transport, "CALL: answer to the session request", io, error, transport->waitMs);
    return NRC_SYSERR;
  }
  if (header.type != FRAME_POSITIVE_RESPONSE) {
    setError(transport, "CALL: %s answered the session request with frame type 0x%02X", where, header.type);
    return NRC_NOCALL;
  }
  // A positive response has no body; one that carries some is read past so that the next
  // message starts at a frame boundary.
  io = skipBytes(fd, header.length, timer, &error);
  if (io != Io::Ok) {
    ioError(transport, "CALL: answer to the session request", io, error, transport->waitMs);
    return NRC_SYSERR;
  }
  return NRC_GOODRET;
}

int sendMessage(NCB* ncb, NetbiosTransport* transport) {
  transport->lastCommand = NCBSEND;
  // Offset 4 holds the SMB command byte, after the 0xFF 'S' 'M' 'B' signature. It is kept so the
  // next RECEIVE can recognise the answer to a session setup.
  transport->lastSmbCommand = ncb->length > 4 && ncb->buffer != nullptr ? ncb->buffer[4] : 0;
  if (transport->socket < 0) {
    setError(transport, "SEND: no session is open");
    return NRC_SYSERR;
  }
  if (ncb->length > 0 && ncb->buffer == nullptr) {
    setError(transport, "SEND: no buffer for %u bytes", (unsigned)ncb->length);
    return NRC_SYSERR;
  }
  Velk::ByteBuffer frame;
  Velk::ByteWriter w(frame);
  // The flags byte stays 0 because a UINT2 length never needs the 17th bit.
  w.u8(FRAME_SESSION_MESSAGE).u8(0).u16be(ncb->length).bytes(ncb->buffer, ncb->length);
  Velk::Time::TTLTimer timer(transport->waitMs);
  int error = 0;
  Io io = sendAll(transport->socket, frame.data(), frame.size(), timer, &error);
  if (io != Io::Ok) {
    ioError(transport, "SEND", io, error, transport->waitMs);
    return NRC_SYSERR;
  }
  return NRC_GOODRET;
}

int receiveMessage(NCB* ncb, NetbiosTransport* transport) {
  CUINT4 waitMs = transport->waitMs;
  // 0x73 is the session-setup command byte, so its answer gets NETBIOS_SESSION_SETUP_EXTRA_MS
  // more: 5000 + 4 = 5004 ms with the defaults.
  if (transport->lastCommand == NCBSEND && transport->lastSmbCommand == 0x73)
    waitMs += NETBIOS_SESSION_SETUP_EXTRA_MS;
  transport->lastCommand = NCBRECV;
  if (transport->socket < 0) {
    setError(transport, "RECEIVE: no session is open");
    return NRC_SYSERR;
  }
  Velk::Time::TTLTimer timer(waitMs);
  int error = 0;
  FrameHeader header{};
  Io io = readFrameHeader(transport->socket, &header, timer, &error);
  if (io != Io::Ok) {
    ioError(transport, "RECEIVE", io, error, waitMs);
    return NRC_SYSERR;
  }
  if (header.type != FRAME_SESSION_MESSAGE) {
    setError(transport, "RECEIVE: frame type 0x%02X where a session message was expected", header.type);
    return NRC_SYSERR;
  }
  // Checked before the body is read, so nothing is ever written past buffer. The rejected body is
  // not read from the socket.
  if (header.length > ncb->length || (header.length > 0 && ncb->buffer == nullptr)) {
    setError(transport, "RECEIVE: a message of %u bytes does not fit the buffer of %u bytes", header.length,
             (unsigned)ncb->length);
    return NRC_SYSERR;
  }
  io = readExactly(transport->socket, ncb->buffer, header.length, timer, &error);
  if (io != Io::Ok) {
    ioError(transport, "RECEIVE: message body", io, error, waitMs);
    return NRC_SYSERR;
  }
  // Fits in UINT2 because header.length is no larger than the length given on entry.
  ncb->length = (UINT2)header.length;
  return NRC_GOODRET;
}

}  // namespace

unsigned char* EncodeNetbiosName(const char name[NETBIOS_NAME_LENGTH],
                                 unsigned char out[NETBIOS_ENCODED_NAME_LENGTH]) {
  // The leading 0x20 is the encoded length (32). Each name byte is split into two nibbles, and
  // each nibble is added to 'A': 'S' (0x53) gives "FD" and a blank (0x20) gives "CA". The final 0
  // ends the name, making 1 + 32 + 1 = 34 bytes.
  out[0] = 0x20;
  for (int i = 0; i < NETBIOS_NAME_LENGTH; ++i) {
    unsigned char c = (unsigned char)name[i];
    out[1 + 2 * i] = (unsigned char)('A' + (c >> 4));
    out[2 + 2 * i] = (unsigned char)('A' + (c & 0x0F));
  }
  out[NETBIOS_ENCODED_NAME_LENGTH - 1] = 0;
  return out;
}

// A null or empty text gives 16 blanks; text longer than 16 characters is cut.
void PadNetbiosName(char out[NETBIOS_NAME_LENGTH], const char* text) {
  int i = 0;
  for (; i < NETBIOS_NAME_LENGTH && text != nullptr && text[i] != '\0'; ++i) out[i] = text[i];
  for (; i < NETBIOS_NAME_LENGTH; ++i) out[i] = ' ';
}

Velk::ByteBuffer BuildSessionRequest(const char called[NETBIOS_NAME_LENGTH],
                                     const char calling[NETBIOS_NAME_LENGTH]) {
  unsigned char encoded[NETBIOS_ENCODED_NAME_LENGTH];
  Velk::ByteBuffer out;
  Velk::ByteWriter w(out);
  // The body length is 2 × 34 = 68; with the 4-byte header the frame is 72 bytes, which is
  // NETBIOS_SESSION_REQUEST_LENGTH.
  w.u8(FRAME_SESSION_REQUEST).u8(0).u16be(2 * NETBIOS_ENCODED_NAME_LENGTH);
  w.bytes(EncodeNetbiosName(called, encoded), NETBIOS_ENCODED_NAME_LENGTH);
  w.bytes(EncodeNetbiosName(calling, encoded), NETBIOS_ENCODED_NAME_LENGTH);
  return out;
}

int NcbCall(NCB* ncb, NetbiosTransport* transport) {
  // lastError is cleared so a success leaves it empty, and lastCommand is set before anything can
  // fail.
  transport->lastError.clear();
  transport->lastCommand = NCBCALL;
  int rc;
  try {
    rc = call(ncb, transport);
  } catch (const std::exception& e) {
    setError(transport, "CALL: %s", e.what());
    rc = NRC_SYSERR;
  } catch (...) {
    setError(transport, "CALL: no memory for the session request");
    rc = NRC_SYSERR;
  }
  // Whichever step failed, a failed CALL never keeps a socket.
  if (rc != NRC_GOODRET) closeSocket(transport);
  return finish(ncb, rc);
}

// Unlike CALL, a failed SEND or RECEIVE leaves the socket open; it is closed only by HANGUP or the
// next CALL.
int NcbSubmit(NCB* ncb, NetbiosTransport* transport) {
  transport->lastError.clear();
  int rc;
  try {
    switch (ncb->command) {
      case NCBSEND:
        rc = sendMessage(ncb, transport);
        break;
      case NCBRECV:
        rc = receiveMessage(ncb, transport);
        break;
      default:
        setError(transport, "unsupported ncb command 0x%02X", ncb->command);
        rc = NRC_SYSERR;
        break;
    }
  } catch (...) {
    setError(transport, "ncb command 0x%02X: no memory for the message", ncb->command);
    rc = NRC_SYSERR;
  }
  return finish(ncb, rc);
}

int NcbHangup(NCB* ncb, NetbiosTransport* transport) {
  transport->lastCommand = NCBHANGUP;
  closeSocket(transport);
  return finish(ncb, NRC_GOODRET);
}

void GetAdapterNumber(SMBSession* session) { session->lana = 0; }

int OpenNetbiosSession(const char callingName[NETBIOS_NAME_LENGTH],
                       const char calledName[NETBIOS_NAME_LENGTH], SMBSession* session,
                       NetbiosTransport* transport) {
  NCB ncb;
  memset(&ncb, 0, sizeof ncb);
  ncb.command = NCBCALL;
  ncb.lana_num = session->lana;
  memcpy(ncb.callname, calledName, NETBIOS_NAME_LENGTH);
  memcpy(ncb.name, callingName, NETBIOS_NAME_LENGTH);
  int rc = NcbCall(&ncb, transport);
  // No step of NcbCall sets lsn, so this copies the zero from the cleared NCB.
  session->lsn = ncb.lsn;
  return rc;
}

int CloseNetbiosSession(SMBSession* session, NetbiosTransport* transport) {
  NCB ncb;
  memset(&ncb, 0, sizeof ncb);
  ncb.command = NCBHANGUP;
  ncb.lana_num = session->lana;
  ncb.lsn = session->lsn;
  // NcbHangup reads none of these fields; it closes the socket and writes only retcode.
  ncb.num = session->num;
  return NcbHangup(&ncb, transport);
}
