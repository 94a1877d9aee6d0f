// Answers of an SMB server in the LAN Manager dialogue, and scripts for a ScriptedServer that speaks
// it, for the tests of the logon check and of the Samba step.
#pragma once

#include <string>

#include "Velk/Types.h"
#include "tests/support/ScriptedServer.h"

namespace velktest {

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string u16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string u32(CUINT4 v) { return u16(v & 0xFFFF) + u16(v >> 16); }

// An SMB header as a server answers: the command, the status and a TID and UID.
inline std::string answerHeader(uint8_t command, CUINT4 status, UINT2 tid = 0, UINT2 uid = 0) {
  std::string h("\xFFSMB", 4);
  h += static_cast<char>(command);
  h += u32(status);
  h += std::string("\x80", 1) + u16(0x0001) + std::string(12, '\0');
  h += u16(tid) + u16(1) + u16(uid) + u16(1);
  return h;
}

inline const std::string kChallenge = unhex("0123456789abcdef");

struct NegotiateAnswer {
  CUINT4 status = 0;
  uint8_t words = 13;
  UINT2 dialect = 4;
  CUINT4 sessionKey = 0x11223344;
  UINT2 keyLength = 8;
  std::string bytes = kChallenge + std::string("VELKTEST\0", 9);
  bool byteCountMatches = true;

  std::string message() const {
    std::string m = answerHeader(0x72, status) + static_cast<char>(words);
    if (words == 13) {
      m += u16(dialect) + u16(3) + u16(4356) + u16(50) + u16(1) + u16(0) + u32(sessionKey);
      m += u16(0) + u16(0) + u16(0) + u16(keyLength) + u16(0);
    } else {
      for (int i = 0; i < words; ++i) m += u16(i == 0 ? dialect : 0);
    }
    return m + u16(byteCountMatches ? bytes.size() : bytes.size() + 10) + bytes;
  }
};

inline std::string setupAnswer(CUINT4 status) {
  return answerHeader(0x73, status, 0x0801, 0x6402) + '\0' + u16(0);
}

inline const std::string kPositive("\x82\0\0\0", 4);

// A server that accepts the session, then answers NEGOTIATE and SESSION_SETUP as given and stays
// connected until the client goes.
inline ScriptedServer::Script dialogue(const std::string& negotiateFrame, const std::string& setupFrame) {
  ScriptedServer::Script s{ScriptedServer::readFrame(), ScriptedServer::send(kPositive),
                           ScriptedServer::readFrame(), ScriptedServer::send(negotiateFrame)};
  if (!setupFrame.empty()) {
    s.push_back(ScriptedServer::readFrame());
    s.push_back(ScriptedServer::send(setupFrame));
  }
  s.push_back(ScriptedServer::hold());
  return s;
}

// A whole dialogue that ends in a successful logon.
inline ScriptedServer::Script successfulLogon() {
  return dialogue(ScriptedServer::sessionMessage(NegotiateAnswer().message()),
                  ScriptedServer::sessionMessage(setupAnswer(0)));
}

}  // namespace velktest
