// The SMB logon check: does a user name and password log on to the local Samba server?
//
// Over a NetBIOS session (agent/NetbiosSession.h) to 127.0.0.1:139 the check negotiates a LAN Manager
// dialect and sends a session setup carrying the LAN Manager response to the server's challenge,
// chained with a tree connect to IPC$. The server has to admit that dialogue: "server min protocol"
// of LANMAN1, "lanman auth = yes" (with the password stored while it was on) and "ntlm auth =
// ntlmv1-permitted". Without them every check fails and the caller sets the password every time.
//
// The LAN Manager response ignores letter case and everything past the 14th character, so a
// successful check does not prove that the stored password is exactly this one.
//
// Nothing here throws, logs or prints; results are return codes, and an optional text says what
// failed and where.
#pragma once

#include <string>

#include "Velk/ByteBuffer.h"
#include "Velk/Types.h"
#include "agent/NetbiosSession.h"

// Results of SambaLogonCheck and SMBLogon.
enum : int {
  SMB_LOGON_OK = 0,
  SMB_LOGON_REFUSED = 1326,  // wrong user name or password
  SMB_PASSWORD_EXPIRED = 1330,
  SMB_NAME_REGISTRATION_FAILED = 8001,  // never given: the check passes its names in the session request
  SMB_NO_SESSION = 8002,                // no NetBIOS session after two attempts
  SMB_NEGOTIATE_FAILED = 8003,          // NCB failure, non-zero status or an answer not understood
  SMB_SESSION_SETUP_FAILED = 8004,      // NCB failure, any other status or an answer not understood
};
// A step's result for an answer that is not the message it should be.
constexpr int SMB_BAD_ANSWER = -1;

// SMB status values in their DOS form (error class, reserved byte, 16-bit code; little-endian).
constexpr CUINT4 SMB_STATUS_NO_ACCESS = 0x00050001;         // class 1 (DOS), code 5
constexpr CUINT4 SMB_STATUS_PASSWORD_EXPIRED = 0x08C20002;  // class 2 (server), code 2242

constexpr CUINT4 SMB_HEADER_LENGTH = 32;
constexpr UINT2 SMB_BUFFER_SIZE = 4356;
constexpr CUINT4 LM_PASSWORD_LENGTH = 14;
constexpr CUINT4 LM_HASH_LENGTH = 16;
constexpr CUINT4 LM_RESPONSE_LENGTH = 24;

// The names the check logs on with.
constexpr const char* SMB_WORKSTATION = "WKST";
constexpr const char* SMB_SERVER = "\\\\SMBSRV";
constexpr const char* SMB_DOMAIN = "SMBDOM";
constexpr const char* SMB_SERVER_ADDRESS = "127.0.0.1";

// Where a check goes and how long each answer may take; the defaults are the daemon's.
struct SmbLogonTarget {
  std::string address = SMB_SERVER_ADDRESS;
  UINT2 port = NETBIOS_SESSION_PORT;
  CUINT4 waitMs = NETBIOS_WAIT_MS;
};

// Logs userName on with password and off again. Returns
// SMB_LOGON_OK, SMB_LOGON_REFUSED, SMB_PASSWORD_EXPIRED or a failed step's 800x code. When detail is
// given it receives what failed and where (empty on success). Any thread may call it.
int SambaLogonCheck(const char* userName, const char* password, std::string* detail = nullptr);
int SambaLogonCheck(const SmbLogonTarget& target, const char* userName, const char* password,
                    std::string* detail = nullptr);

// The logon sequence; on SMB_LOGON_OK the NetBIOS session stays open. The transport's lastError
// tells what failed.
int SMBLogon(const char* workstation, const char* server, const char* userName, const char* password,
             const char* domain, SMBSession* session, NetbiosTransport* transport);
// Ends the NetBIOS session (no SMB logoff is sent); 1 when closing failed, else 0.
int SMBLogoff(SMBSession* session, NetbiosTransport* transport);

// The blank-padded NetBIOS names: called = server without its two leading backslashes.
void InitNames(const char* workstation, const char* server, const char* domain,
               char callingName[NETBIOS_NAME_LENGTH], char calledName[NETBIOS_NAME_LENGTH],
               char domainName[NETBIOS_NAME_LENGTH]);
// NEGOTIATE; on success the session holds the server's session key and challenge. Returns 0, an NCB
// return code, the answer's non-zero status, or SMB_BAD_ANSWER.
int SMBNegociateProtocol(const char callingName[NETBIOS_NAME_LENGTH], SMBSession* session,
                         NetbiosTransport* transport);
// SESSION_SETUP_ANDX with a chained TREE_CONNECT_ANDX to the server's IPC$. Returns 0,
// SMB_LOGON_REFUSED, SMB_PASSWORD_EXPIRED, an NCB return code, another status, or SMB_BAD_ANSWER.
int SMBSessionSetupAndX(const char* password, const unsigned char challenge[8],
                        const char callingName[NETBIOS_NAME_LENGTH], const char* userName, const char* domain,
                        const char* server, SMBSession* session, NetbiosTransport* transport);

// The password as the LAN Manager hash takes it: letters a to z in capitals; a password of fewer
// than 14 characters ends at its first CR or LF and is padded with zero bytes; a longer one gives
// its first 14 characters.
void PrepareLmPassword(unsigned char out[LM_PASSWORD_LENGTH], const char* password);
// Spreads 56 key bits over 8 bytes of 7 bits each, with odd parity.
void StrToDesKey(const unsigned char in[7], unsigned char key[8]);
// The LAN Manager hash of a password.
void LmHash(const char* password, unsigned char hash[LM_HASH_LENGTH]);
// The LAN Manager response to a challenge.
void LmResponse(const unsigned char hash[LM_HASH_LENGTH], const unsigned char challenge[8],
                unsigned char response[LM_RESPONSE_LENGTH]);

// The messages, as they go behind the session header.
Velk::ByteBuffer BuildNegotiateRequest(const SMBSession& session);
Velk::ByteBuffer BuildSessionSetupRequest(const SMBSession& session,
                                          const unsigned char response[LM_RESPONSE_LENGTH],
                                          const char* userName, const char* domain, const char* server);
// The answers. A NEGOTIATE answer is taken only in the LAN Manager layout (13 parameter words, one
// of the LAN Manager dialects, an 8-byte challenge); a session setup answer needs a whole header.
// Both return 0 (and fill the session), the answer's non-zero status, or SMB_BAD_ANSWER with why.
int ParseNegotiateAnswer(const unsigned char* answer, CUINT4 size, SMBSession* session, std::string* why);
int ParseSessionSetupAnswer(const unsigned char* answer, CUINT4 size, SMBSession* session, std::string* why);
