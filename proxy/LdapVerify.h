// LDAP verification through the helper program: the client worker's check of a SYNCUSER request's
// user when the proxy's AuthDomainType is 2.
//
// One call writes the request (LdapHelperImage) into a fresh shared-memory segment (SharedSegment),
// runs "./bin/velk_ldap g 80 <key> <level>" from the proxy's working directory through the command
// runner, and, when the helper reports a verified user (exit status 0 or 32), completes the
// request's user data from the answer and passes it through the attribute mapping. Passwords never
// go on the command line; every copy of them this class makes is wiped before it is given back.
#pragma once

#include "Velk/ByteBuffer.h"
#include "Velk/Types.h"
#include "globals/CommandRunner.h"

class AttributeMapping;
class LdapConfig;
class ProxyTrace;
struct LdapHelperAnswer;
struct user_Token;
namespace Velk {
namespace DynToken {
class DynToken;
}
namespace Time {
class TTLTimer;
}
}  // namespace Velk

class LdapVerify {
 public:
  // The helper is given this long in all, counted from the start of the call.
  static constexpr CUINT4 TIME_LIMIT_MS = 20000;
  // The helper, relative to the proxy's working directory.
  static constexpr const char* HELPER = "./bin/velk_ldap";
  // Exit statuses of the helper that mean: verified.
  static constexpr int VERIFIED = 0;
  static constexpr int VERIFIED_TOO = 32;

  // None of the three is owned; all must outlive the object. config is the worker's own copy of
  // the settings, which the request image starts from.
  LdapVerify(const LdapConfig& config, AttributeMapping& mapping, ProxyTrace& trace);

  // Verifies the user of the SYNCUSER request (message 1; user the record converted from its user
  // data). True when the helper verified the user and its answer was applied to the request's user
  // data (message 1 element 6). authStatus: -1 unless the helper ran to its end in time, then its
  // exit status or the signal that ended it (a helper ended by a signal is never verified). A
  // password that is empty in its 8-bit form or does not fit its field is refused (false, -1)
  // before anything is started. An exception while the answer is applied reaches the caller after
  // the segment is gone. overall and adminLogon are taken for the caller's convenience and not used.
  CBOOL LDAPVerify(const user_Token& user, Velk::DynToken::DynToken& request, int32_t& authStatus,
                   Velk::Time::TTLTimer& overall, CBOOL adminLogon);

  // Fills image with the request: LdapHelperImage::SIZE bytes, the LdapConfig image (with the
  // organisational-unit results cleared), user name, password, the web client's webNewPassword,
  // marker, flags and the requested attribute names. False, with a trace line, when a password
  // must be refused; image is then all zeros. Reads clientType (mandatory) and, for a web client,
  // the user data (mandatory) of request.
  CBOOL buildUAReq(Velk::ByteBuffer& image, const user_Token& user, Velk::DynToken::DynToken& request,
                   CBOOL adminLogon);
  // The request's flags word as buildUAReq wrote it.
  static CUINT4 requestFlags(const Velk::ByteBuffer& image);
  // Applies the helper's answer (an image of LdapHelperImage::SIZE bytes) to the request's user
  // data by the flags sent, then maps it (AttributeMapping::mapUserAttributes) and writes it back as
  // message 1 element 6. Token failures are thrown (Velk::Exception).
  void parseUAResp(CUINT4 flags, const unsigned char* answer, CUINT4 answerSize, const user_Token& user,
                   Velk::DynToken::DynToken& request);
  // The same for an answer already read.
  void applyAnswer(CUINT4 flags, const LdapHelperAnswer& answer, const user_Token& user,
                   Velk::DynToken::DynToken& request);

  // For tests: how the helper is run, and the time limit of a call.
  void setRunSettings(const CommandRunSettings& settings, CUINT4 timeLimitMs);

 private:
  const LdapConfig& config_;
  AttributeMapping& mapping_;
  ProxyTrace& trace_;
  CommandRunSettings runSettings_;
  CUINT4 timeLimitMs_ = TIME_LIMIT_MS;
};
