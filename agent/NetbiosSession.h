// The NetBIOS session service over TCP (port 139) as the SMB logon check needs it: the four NetBIOS
// commands CALL, SEND, RECEIVE and HANGUP emulated on one socket, driven through network control
// blocks (NCB) as the classic NetBIOS interface is. Session request names are first-level encoded;
// every message travels behind the 4-byte session header (big-endian length).
//
// Each operation sets the NCB's retcode and returns it; nothing throws and nothing is logged. What
// failed, and where, is kept as text in the transport for the caller to log.
#pragma once

#include <cstdint>
#include <string>

#include "Velk/ByteBuffer.h"
#include "Velk/Types.h"

// NCB commands.
enum : uint8_t {
  NCBCALL = 0x10,
  NCBHANGUP = 0x12,
  NCBSEND = 0x14,
  NCBRECV = 0x15,
};

// NCB return codes.
enum : uint8_t {
  NRC_GOODRET = 0x00,  // success
  NRC_NOCALL = 0x14,   // no positive answer to the session request
  NRC_SYSERR = 0x40,   // a system call, the address, the wait or the framing failed
};

constexpr UINT2 NETBIOS_SESSION_PORT = 139;
constexpr int NETBIOS_NAME_LENGTH = 16;
constexpr int NETBIOS_ENCODED_NAME_LENGTH = 34;
constexpr CUINT4 NETBIOS_SESSION_REQUEST_LENGTH = 72;
// How long the connect and each answer may take; the answer to a session setup gets 4 ms more.
constexpr CUINT4 NETBIOS_WAIT_MS = 5000;
constexpr CUINT4 NETBIOS_SESSION_SETUP_EXTRA_MS = 4;

// The network control block, field for field as the NetBIOS interface has it. Callers clear the
// whole record before filling it. For RECEIVE, length is the room in buffer on entry and the length
// of the message received on return.
struct NCB {
  uint8_t command;
  uint8_t retcode;
  uint8_t lsn;
  uint8_t num;
  unsigned char* buffer;
  UINT2 length;
  char callname[NETBIOS_NAME_LENGTH];
  char name[NETBIOS_NAME_LENGTH];
  uint8_t rto;
  uint8_t sto;
  void* post;
  uint8_t lana_num;
  uint8_t cmd_cplt;
  uint8_t reserve[10];
  void* event;
};

// One TCP connection to a session service, for one logon check.
struct NetbiosTransport {
  CUINT4 namesGiven = 0;       // 1: the caller supplies its NetBIOS names, none are registered
  int socket = -1;             // -1 while no session is open
  std::string serverAddress;   // dotted IPv4; empty: the called name is looked up as a host name
  uint8_t lastCommand = 0;     // the NCB command last carried out
  uint8_t lastSmbCommand = 0;  // the SMB command byte (offset 4) of the last SEND
  UINT2 port = NETBIOS_SESSION_PORT;
  CUINT4 waitMs = NETBIOS_WAIT_MS;
  std::string lastError;  // what failed and where, for the trace log; empty after success
};

// The per-logon record that the SMB dialogue fills.
struct SMBSession {
  uint8_t lana = 0;
  uint8_t lsn = 0;
  uint8_t num = 0;
  CUINT4 sessionKey = 0;
  unsigned char challenge[8] = {};
  UINT2 tid = 0;
  UINT2 uid = 0;
  UINT2 pid = 0;
};

// CALL: connects to the server and sends the session request for callname (called) and name
// (calling). NRC_GOODRET leaves the socket open; on failure no socket stays open.
int NcbCall(NCB* ncb, NetbiosTransport* transport);
// SEND or RECEIVE over the open socket; any other command fails with NRC_SYSERR.
// SEND sends the session header and length bytes of buffer, all of them or NRC_SYSERR.
// RECEIVE skips keep-alive frames and reads one whole session message into buffer; a message longer
// than length bytes, another frame type, a closed connection or the wait running out give NRC_SYSERR.
int NcbSubmit(NCB* ncb, NetbiosTransport* transport);
// HANGUP: closes the socket when one is open; always NRC_GOODRET.
int NcbHangup(NCB* ncb, NetbiosTransport* transport);

// First-level encoding of a 16-byte name into out (34 bytes); returns out.
unsigned char* EncodeNetbiosName(const char name[NETBIOS_NAME_LENGTH],
                                 unsigned char out[NETBIOS_ENCODED_NAME_LENGTH]);
// The first 16 characters of text, padded with blanks to 16 bytes (no terminator).
void PadNetbiosName(char out[NETBIOS_NAME_LENGTH], const char* text);
// The session request for a called and a calling name (16 bytes each).
Velk::ByteBuffer BuildSessionRequest(const char called[NETBIOS_NAME_LENGTH],
                                     const char calling[NETBIOS_NAME_LENGTH]);

// The session runs on adapter 0.
void GetAdapterNumber(SMBSession* session);
// CALL with the two 16-byte names; the NCB's session number goes into the session.
int OpenNetbiosSession(const char callingName[NETBIOS_NAME_LENGTH],
                       const char calledName[NETBIOS_NAME_LENGTH], SMBSession* session,
                       NetbiosTransport* transport);
// HANGUP of the session.
int CloseNetbiosSession(SMBSession* session, NetbiosTransport* transport);
