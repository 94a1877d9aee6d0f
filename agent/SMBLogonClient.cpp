// The LAN Manager hash is single DES, which OpenSSL 3 offers through EVP only with its legacy
// provider loaded; its DES functions work without it and are merely marked deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "agent/SMBLogonClient.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "Velk/ByteCodec.h"
#include "Velk/Exception.h"

namespace {

// Command codes written at header offset 4. SMB_NO_ANDX marks the last command in an AndX chain.
enum : uint8_t {
  SMB_COM_NEGOTIATE = 0x72,
  SMB_COM_SESSION_SETUP_ANDX = 0x73,
  SMB_COM_TREE_CONNECT_ANDX = 0x75,
  SMB_NO_ANDX = 0xFF,
};

// Offsets of the header fields that answers are read by.
constexpr CUINT4 OFFSET_COMMAND = 4;
// Status is the little-endian 32-bit word right after the command byte. All of these offsets are
// read only after readHeader has confirmed a full header is present.
constexpr CUINT4 OFFSET_STATUS = 5;
constexpr CUINT4 OFFSET_TID = 24;
constexpr CUINT4 OFFSET_UID = 28;

// The dialects offered, in order; the answer names the chosen one by its index.
constexpr const char* DIALECTS[] = {"PC NETWORK PROGRAM 1.0", "XENIX CORE", "LANMAN1.0", "LM1.2X002",
                                    "LANMAN2.1"};
// Only the LAN Manager dialects answer with a challenge in the 13-word layout.
constexpr UINT2 FIRST_LANMAN_DIALECT = 2;
// The LAN Manager dialects are indices 2 to 4 of DIALECTS: LANMAN1.0, LM1.2X002 and LANMAN2.1.
constexpr UINT2 LAST_LANMAN_DIALECT = 4;
constexpr uint8_t LANMAN_NEGOTIATE_WORDS = 13;
constexpr UINT2 CHALLENGE_LENGTH = 8;

constexpr UINT2 SETUP_MAX_MPX_COUNT = 50;
constexpr const char* NATIVE_OS = "OS/2 Warp   ";
constexpr const char* NATIVE_LANMAN = "IBM LAN Server 5.06";
constexpr const char* IPC_SHARE = "\\IPC$";
constexpr const char* ANY_SERVICE = "?????";

// The plain text that the LAN Manager hash encrypts under each half of the password.
constexpr unsigned char LM_MAGIC[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// Like setError in the session layer, the text is cut at 255 characters.
std::string VELK_PRINTF(1, 2) textf(const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

void writeHeader(Velk::ByteWriter& w, uint8_t command, const SMBSession& session) {
  // The signature and command come first. TID and UID go out as 0 because both the negotiate and
  // the setup are sent before either is known, and the session's pid is written both as PID and as
  // MID.
  w.u8(0xFF).u8('S').u8('M').u8('B').u8(command);
  w.u32le(0);   // status
  w.u8(0);      // flags
  w.u16le(0);   // flags2
  w.zeros(12);  // PID high, signature, reserved
  w.u16le(0);   // TID
  w.u16le(session.pid);
  w.u16le(0);            // UID
  w.u16le(session.pid);  // MID
}

// Checks the parts of a header every answer must have; fills status.
bool readHeader(const unsigned char* answer, CUINT4 size, uint8_t command, CUINT4* status, std::string* why) {
  // Checked first so that the signature, command and status reads below stay inside the answer.
  if (size < SMB_HEADER_LENGTH) {
    *why = textf("answer of %u bytes is shorter than an SMB header", size);
    return false;
  }
  if (answer[0] != 0xFF || answer[1] != 'S' || answer[2] != 'M' || answer[3] != 'B') {
    *why = textf("answer without the SMB signature (%02X %02X %02X %02X)", answer[0], answer[1], answer[2],
                 answer[3]);
    return false;
  }
  if (answer[OFFSET_COMMAND] != command) {
    *why = textf("answer to command 0x%02X where 0x%02X was sent", answer[OFFSET_COMMAND], command);
    return false;
  }
  *status = Velk::peekU32LE(answer + OFFSET_STATUS);
  return true;
}

void desEncrypt(const unsigned char key7[7], const unsigned char in[8], unsigned char out[8]) {
  DES_cblock key;
  // StrToDesKey spreads the 7 password-derived bytes over an 8-byte key with parity. The key and
  // its schedule are wiped after the single block is encrypted.
  StrToDesKey(key7, key);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  DES_cblock plain;
  DES_cblock cipher;
  memcpy(plain, in, 8);
  DES_ecb_encrypt(&plain, &cipher, &schedule, DES_ENCRYPT);
  memcpy(out, cipher, 8);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(key, sizeof key);
}

// Puts the step's name before what the NCB layer or the parser said.
void stepFailed(NetbiosTransport* transport, const char* step, const std::string& what) {
  transport->lastError = std::string(step) + ": " + what;
}

// Sends request from callingName over the session and receives the answer into answer, its length
// into answerLength. The request is wiped once sent: a session setup carries the LAN Manager
// response. 0, or the failed NCB's return code with the step's failure in the transport.
int exchange(const char* step, const char callingName[NETBIOS_NAME_LENGTH], Velk::ByteBuffer& request,
             unsigned char (&answer)[SMB_BUFFER_SIZE], CUINT4* answerLength, SMBSession* session,
             NetbiosTransport* transport) {
  NCB ncb;
  memset(&ncb, 0, sizeof ncb);
  ncb.command = NCBSEND;
  ncb.lana_num = session->lana;
  ncb.lsn = session->lsn;
  memcpy(ncb.name, callingName, NETBIOS_NAME_LENGTH);
  ncb.buffer = request.data();
  ncb.length = (UINT2)request.size();
  int rc = NcbSubmit(&ncb, transport);
  // The request is wiped whether or not the send succeeded, so its bytes cannot be sent again;
  // each step builds a fresh request.
  OPENSSL_cleanse(request.data(), request.size());
  if (rc != 0) {
    // Prefixes the NCB layer's text with the step, for example "SMBNegociateProtocol: SEND: no
    // session is open".
    stepFailed(transport, step, transport->lastError);
    return rc;
  }

  memset(&ncb, 0, sizeof ncb);
  ncb.command = NCBRECV;
  ncb.lana_num = session->lana;
  ncb.lsn = session->lsn;
  ncb.buffer = answer;
  // answer is a reference to the array, so sizeof gives SMB_BUFFER_SIZE and not the size of a
  // pointer; RECEIVE rejects any longer message.
  ncb.length = sizeof answer;
  rc = NcbSubmit(&ncb, transport);
  if (rc != 0) {
    stepFailed(transport, step, transport->lastError);
    return rc;
  }
  *answerLength = ncb.length;
  return 0;
}

// Closes the session after a failed step; the step's failure stays what the transport reports.
void hangUpAfterFailure(SMBSession* session, NetbiosTransport* transport) {
  std::string why = transport->lastError;
  CloseNetbiosSession(session, transport);
  transport->lastError = why;
}

int logon(const char* workstation, const char* server, const char* userName, const char* password,
          const char* domain, SMBSession* session, NetbiosTransport* transport) {
  char callingName[NETBIOS_NAME_LENGTH];
  char calledName[NETBIOS_NAME_LENGTH];
  char domainName[NETBIOS_NAME_LENGTH];
  InitNames(workstation, server, domain, callingName, calledName, domainName);
  GetAdapterNumber(session);

  // The names are passed in the session request itself: over TCP nothing needs registering.

  int rc = OpenNetbiosSession(callingName, calledName, session, transport);
  // One immediate retry with the same names; the text reported is that of the second attempt.
  if (rc != 0) rc = OpenNetbiosSession(callingName, calledName, session, transport);
  if (rc != 0) {
    hangUpAfterFailure(session, transport);
    // The hangup comes first and keeps lastError, then this wraps it, for example
    // "OpenNetbiosSession: two attempts failed, the last: CALL: connect: ...".
    stepFailed(transport, "OpenNetbiosSession",
               textf("two attempts failed, the last: %s", transport->lastError.c_str()));
    return SMB_NO_SESSION;
  }

  rc = SMBNegociateProtocol(callingName, session, transport);
  if (rc != 0) {
    hangUpAfterFailure(session, transport);
    return SMB_NEGOTIATE_FAILED;
  }

  rc = SMBSessionSetupAndX(password, session->challenge, callingName, userName, domain, server, session,
                           transport);
  if (rc != 0) {
    hangUpAfterFailure(session, transport);
    // Only the refused-logon and expired-password codes pass through; every other code, whether a
    // server status, a bad answer or an NCB code, becomes SMB_SESSION_SETUP_FAILED.
    return rc == SMB_LOGON_REFUSED || rc == SMB_PASSWORD_EXPIRED ? rc : SMB_SESSION_SETUP_FAILED;
  }
  // On success the session stays open; SambaLogonCheck closes it through SMBLogoff.
  transport->lastError.clear();
  return SMB_LOGON_OK;
}

}  // namespace

void InitNames(const char* workstation, const char* server, const char* domain,
               char callingName[NETBIOS_NAME_LENGTH], char calledName[NETBIOS_NAME_LENGTH],
               char domainName[NETBIOS_NAME_LENGTH]) {
  const char* called = server;
  // A server given in UNC form as \\SRV1 becomes SRV1 before padding; server must not be null.
  if (called[0] == '\\' && called[1] == '\\') called += 2;
  PadNetbiosName(calledName, called);
  PadNetbiosName(callingName, workstation);
  PadNetbiosName(domainName, domain);
}

void PrepareLmPassword(unsigned char out[LM_PASSWORD_LENGTH], const char* password) {
  // Zero-filled so that a short password is padded with zero bytes up to LM_PASSWORD_LENGTH;
  // longer passwords are cut there.
  memset(out, 0, LM_PASSWORD_LENGTH);
  size_t length = strlen(password);
  for (size_t i = 0; i < length && i < LM_PASSWORD_LENGTH; ++i) {
    unsigned char c = (unsigned char)password[i];
    // A CR or LF ends a password shorter than LM_PASSWORD_LENGTH, so "abc" followed by a newline
    // hashes as "ABC"; in a longer password these bytes are kept. Only ASCII a–z are uppercased
    // and other bytes pass unchanged.
    if (length < LM_PASSWORD_LENGTH && (c == '\r' || c == '\n')) break;
    out[i] = c >= 'a' && c <= 'z' ? (unsigned char)(c - 'a' + 'A') : c;
  }
}

void StrToDesKey(const unsigned char in[7], unsigned char key[8]) {
  // Splits the 56 input bits into eight 7-bit groups. Each group is shifted left by one to free
  // the low bit, which DES_set_odd_parity then sets. For example, in[0] = 0xFF gives key[0] =
  // 0x7F, shifted to 0xFE, which already has odd parity.
  key[0] = in[0] >> 1;
  key[1] = (unsigned char)((in[0] & 0x01) << 6 | in[1] >> 2);
  key[2] = (unsigned char)((in[1] & 0x03) << 5 | in[2] >> 3);
  key[3] = (unsigned char)((in[2] & 0x07) << 4 | in[3] >> 4);
  key[4] = (unsigned char)((in[3] & 0x0F) << 3 | in[4] >> 5);
  key[5] = (unsigned char)((in[4] & 0x1F) << 2 | in[5] >> 6);
  key[6] = (unsigned char)((in[5] & 0x3F) << 1 | in[6] >> 7);
  key[7] = in[6] & 0x7F;
  for (int i = 0; i < 8; ++i) key[i] = (unsigned char)(key[i] << 1);
  DES_set_odd_parity(reinterpret_cast<DES_cblock*>(key));
}

void LmHash(const char* password, unsigned char hash[LM_HASH_LENGTH]) {
  unsigned char prepared[LM_PASSWORD_LENGTH];
  PrepareLmPassword(prepared, password);
  // Each 7-byte half of the prepared password keys one DES encryption of LM_MAGIC; the two cipher
  // blocks fill hash bytes 0–7 and 8–15.
  desEncrypt(prepared, LM_MAGIC, hash);
  desEncrypt(prepared + 7, LM_MAGIC, hash + 8);
  OPENSSL_cleanse(prepared, sizeof prepared);
}

void LmResponse(const unsigned char hash[LM_HASH_LENGTH], const unsigned char challenge[8],
                unsigned char response[LM_RESPONSE_LENGTH]) {
  // The hash is zero-padded to 21 bytes and split into three 7-byte keys. Each key encrypts the
  // 8-byte challenge, giving response bytes 0–7, 8–15 and 16–23.
  unsigned char keys[21] = {};
  memcpy(keys, hash, LM_HASH_LENGTH);
  for (int i = 0; i < 3; ++i) desEncrypt(keys + 7 * i, challenge, response + 8 * i);
  OPENSSL_cleanse(keys, sizeof keys);
}

Velk::ByteBuffer BuildNegotiateRequest(const SMBSession& session) {
  Velk::ByteBuffer out;
  Velk::ByteWriter w(out);
  writeHeader(w, SMB_COM_NEGOTIATE, session);
  w.u8(0);  // word count
  // The byte count is known only once all dialects are written, so its place is kept here and
  // filled by the seek below. Each dialect is a 0x02 marker followed by its name.
  CUINT4 byteCountAt = w.position();
  w.u16le(0);
  CUINT4 start = w.position();
  for (const char* dialect : DIALECTS) w.u8(0x02).textZ(dialect);
  CUINT4 end = w.position();
  w.seek(byteCountAt);
  w.u16le((UINT2)(end - start));
  return out;
}

Velk::ByteBuffer BuildSessionSetupRequest(const SMBSession& session,
                                          const unsigned char response[LM_RESPONSE_LENGTH],
                                          const char* userName, const char* domain, const char* server) {
  Velk::ByteBuffer out;
  Velk::ByteWriter w(out);
  writeHeader(w, SMB_COM_SESSION_SETUP_ANDX, session);
  // Word count 10, then the chained command (tree connect) and a reserved byte. The AndX offset
  // after them is patched once the tree-connect block's position is known.
  w.u8(10).u8(SMB_COM_TREE_CONNECT_ANDX).u8(0);
  CUINT4 andXOffsetAt = w.position();
  w.u16le(0);
  // Max buffer SMB_BUFFER_SIZE, max mpx 50 and VC number 0, then the session key taken from the
  // negotiate answer.
  w.u16le(SMB_BUFFER_SIZE).u16le(SETUP_MAX_MPX_COUNT).u16le(0).u32le(session.sessionKey);
  // The LAN Manager response length, then four zero bytes.
  w.u16le(LM_RESPONSE_LENGTH).u32le(0);
  CUINT4 setupByteCountAt = w.position();
  w.u16le(0);
  CUINT4 setupBytes = w.position();
  w.bytes(response, LM_RESPONSE_LENGTH).textZ(userName).textZ(domain).textZ(NATIVE_OS).textZ(NATIVE_LANMAN);

  CUINT4 treeConnect = w.position();
  // The chained tree connect: 4 words, no further command, a reserved byte and an AndX offset of
  // 0.
  w.u8(4).u8(SMB_NO_ANDX).u8(0).u16le(0);
  w.u16le(0);  // flags
  w.u16le(1);  // password length: the one zero byte below
  CUINT4 treeByteCountAt = w.position();
  w.u16le(0);
  CUINT4 treeBytes = w.position();
  // The share path is the server argument as given, followed by \IPC$.
  w.u8(0).textZ(std::string(server) + IPC_SHARE).textZ(ANY_SERVICE);
  CUINT4 end = w.position();

  w.seek(andXOffsetAt);
  // Offsets count from the start of the SMB header, which is position 0 in out; the session header
  // is added only when SEND frames the message.
  w.u16le((UINT2)treeConnect);
  w.seek(setupByteCountAt);
  // The setup byte count covers the response, names and native strings, ending where the chained
  // block starts.
  w.u16le((UINT2)(treeConnect - setupBytes));
  w.seek(treeByteCountAt);
  w.u16le((UINT2)(end - treeBytes));
  return out;
}

int ParseNegotiateAnswer(const unsigned char* answer, CUINT4 size, SMBSession* session, std::string* why) {
  CUINT4 status = 0;
  if (!readHeader(answer, size, SMB_COM_NEGOTIATE, &status, why)) return SMB_BAD_ANSWER;
  if (status != 0) {
    *why = textf("status 0x%08X", status);
    // A non-zero server status is returned unchanged, so callers see the raw status value, not an
    // SMB_* code.
    return (int)status;
  }
  // The reader refuses to pass the end of the answer; an answer cut anywhere is a bad answer.
  try {
    Velk::ByteReader r(answer, size);
    r.seek(SMB_HEADER_LENGTH);
    uint8_t words = r.u8();
    if (words != LANMAN_NEGOTIATE_WORDS) {
      *why = textf("answer with %u parameter words where the LAN Manager layout has %u", words,
                   LANMAN_NEGOTIATE_WORDS);
      return SMB_BAD_ANSWER;
    }
    UINT2 dialect = r.u16le();
    if (dialect < FIRST_LANMAN_DIALECT || dialect > LAST_LANMAN_DIALECT) {
      *why = textf("the server chose dialect %u, not one of the LAN Manager dialects", dialect);
      return SMB_BAD_ANSWER;
    }
    // Fixed-size fields are skipped by their byte widths; only the session key and the challenge
    // fields are kept.
    r.skip(10);  // security mode, max buffer size, max mpx count, max VCs, raw mode
    CUINT4 sessionKey = r.u32le();
    r.skip(6);  // server time, date and time zone
    UINT2 keyLength = r.u16le();
    r.skip(2);
    UINT2 byteCount = r.u16le();
    if (keyLength != CHALLENGE_LENGTH) {
      *why = textf("challenge of %u bytes where 8 were expected", keyLength);
      return SMB_BAD_ANSWER;
    }
    // The byte count must hold the whole challenge and may not claim more bytes than the answer
    // still has.
    if (byteCount < CHALLENGE_LENGTH || byteCount > r.remaining()) {
      *why = textf("byte count %u with %u bytes present, where the 8-byte challenge must stand", byteCount,
                   r.remaining());
      return SMB_BAD_ANSWER;
    }
    // The session is written only after every check has passed, so a rejected answer leaves the
    // previous key and challenge in place.
    session->sessionKey = sessionKey;
    r.bytes(session->challenge, CHALLENGE_LENGTH);
  } catch (const Velk::Exception&) {
    *why = textf("answer of %u bytes ends inside its parameter words", size);
    return SMB_BAD_ANSWER;
  }
  why->clear();
  return 0;
}

int ParseSessionSetupAnswer(const unsigned char* answer, CUINT4 size, SMBSession* session, std::string* why) {
  CUINT4 status = 0;
  if (!readHeader(answer, size, SMB_COM_SESSION_SETUP_ANDX, &status, why)) return SMB_BAD_ANSWER;
  // TID and UID are stored before the status check, so they are kept even when the logon is
  // refused.
  session->tid = Velk::peekU16LE(answer + OFFSET_TID);
  session->uid = Velk::peekU16LE(answer + OFFSET_UID);
  if (status != 0) {
    *why = textf("status 0x%08X", status);
    return (int)status;
  }
  why->clear();
  return 0;
}

int SMBNegociateProtocol(const char callingName[NETBIOS_NAME_LENGTH], SMBSession* session,
                         NetbiosTransport* transport) {
  const char* step = "SMBNegociateProtocol";
  try {
    Velk::ByteBuffer request = BuildNegotiateRequest(*session);
    unsigned char answer[SMB_BUFFER_SIZE];
    CUINT4 answerLength = 0;
    int rc = exchange(step, callingName, request, answer, &answerLength, session, transport);
    if (rc != 0) return rc;
    std::string why;
    rc = ParseNegotiateAnswer(answer, answerLength, session, &why);
    // Parse failures get the step prefix here; NCB failures already got it inside exchange.
    if (rc != 0) stepFailed(transport, step, why);
    return rc;
  } catch (...) {
    stepFailed(transport, step, "no memory for the request");
    return SMB_BAD_ANSWER;
  }
}

int SMBSessionSetupAndX(const char* password, const unsigned char challenge[8],
                        const char callingName[NETBIOS_NAME_LENGTH], const char* userName, const char* domain,
                        const char* server, SMBSession* session, NetbiosTransport* transport) {
  const char* step = "SMBSessionSetupAndX";
  try {
    unsigned char hash[LM_HASH_LENGTH];
    unsigned char response[LM_RESPONSE_LENGTH];
    // The hash and the response are wiped as soon as they have been used; the request that carries
    // the response is wiped by exchange after sending.
    LmHash(password, hash);
    LmResponse(hash, challenge, response);
    OPENSSL_cleanse(hash, sizeof hash);
    Velk::ByteBuffer request = BuildSessionSetupRequest(*session, response, userName, domain, server);
    OPENSSL_cleanse(response, sizeof response);
    // An oversized request is refused before anything is sent.
    if (request.size() > SMB_BUFFER_SIZE) {
      stepFailed(transport, step,
                 textf("a user name of %zu characters does not fit the message", strlen(userName)));
      return SMB_BAD_ANSWER;
    }
    unsigned char answer[SMB_BUFFER_SIZE];
    CUINT4 answerLength = 0;
    int rc = exchange(step, callingName, request, answer, &answerLength, session, transport);
    if (rc != 0) return rc;
    std::string why;
    rc = ParseSessionSetupAnswer(answer, answerLength, session, &why);
    if (rc != 0) stepFailed(transport, step, why);
    // Maps the two statuses that mean a refused logon or an expired password to SMB_ codes; logon
    // passes exactly these two through.
    if ((CUINT4)rc == SMB_STATUS_NO_ACCESS) return SMB_LOGON_REFUSED;
    if ((CUINT4)rc == SMB_STATUS_PASSWORD_EXPIRED) return SMB_PASSWORD_EXPIRED;
    return rc;
  } catch (...) {
    stepFailed(transport, step, "no memory for the request");
    return SMB_BAD_ANSWER;
  }
}

int SMBLogon(const char* workstation, const char* server, const char* userName, const char* password,
             const char* domain, SMBSession* session, NetbiosTransport* transport) {
  // A null user name or password is sent as an empty string.
  return logon(workstation, server, userName ? userName : "", password ? password : "", domain, session,
               transport);
}

int SMBLogoff(SMBSession* session, NetbiosTransport* transport) {
  // Any non-zero hangup code maps to 1; NcbHangup always returns NRC_GOODRET, so this returns 0.
  return CloseNetbiosSession(session, transport) != 0 ? 1 : 0;
}

int SambaLogonCheck(const SmbLogonTarget& target, const char* userName, const char* password,
                    std::string* detail) {
  SMBSession session;
  // Written as both PID and MID in every request header.
  session.pid = 1;
  NetbiosTransport transport;
  transport.namesGiven = 1;
  // The target supplies the address, port and wait. An empty address makes CALL look up the called
  // name, taken from SMB_SERVER, as a host.
  transport.serverAddress = target.address;
  transport.port = target.port;
  transport.waitMs = target.waitMs;

  int rc = SMBLogon(SMB_WORKSTATION, SMB_SERVER, userName, password, SMB_DOMAIN, &session, &transport);
  if (rc == SMB_LOGON_OK) SMBLogoff(&session, &transport);
  // Every road above closes the session; this keeps a descriptor from leaking if one ever does not.
  if (transport.socket >= 0) CloseNetbiosSession(&session, &transport);
  // detail is empty after a successful logon; otherwise it holds the step-prefixed failure text.
  if (detail != nullptr) *detail = rc == SMB_LOGON_OK ? std::string() : transport.lastError;
  return rc;
}

int SambaLogonCheck(const char* userName, const char* password, std::string* detail) {
  // Uses a default-constructed target for the address, port and wait.
  return SambaLogonCheck(SmbLogonTarget(), userName, password, detail);
}
