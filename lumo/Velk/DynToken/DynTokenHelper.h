// Client-type names and the conversions of a user data message (message 2) into the user record.
#pragma once

#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/UserToken.h"

namespace Velk {
namespace Log {
class LogDispatcher;
}
namespace DynToken {

// Client types: the CUINT4 of message 1's clientType element.
enum : CUINT4 {
  CLIENT_LOGON = 1,       // "Logon Client"
  CLIENT_WEB = 2,         // "Web Client"
  CLIENT_SECURITY = 3,    // "Security Agent"
  CLIENT_PROXY = 4,       // "Tavrin Proxy"
  CLIENT_REPLICATOR = 5,  // "LDAP Directory Replicator"
};

class DynTokenHelper {
 public:
  // The name of the client type at the address (mandatory), "unknown (%d)" for other values.
  static Velk::cwstring getClientTypeName(DynToken& token, DynElementID address);

  // Fills the record from a message-2 token. requestFlags, clientName, userName and password are
  // mandatory: their failure leaves the function (the record then partly filled). Every other
  // element that is absent, of another type or malformed is recorded through log (when given) and
  // leaves its field zero. Texts longer than their field are cut; see user_Token for the ones that
  // are also marked as unfit.
  static void ConvertToUserToken(DynToken& token, user_Token* user, Velk::Log::LogDispatcher* log);
  // Zero-fills the record and copies only the user name (mandatory), lower-cased.
  static void ConvertToUserTokenName(DynToken& token, user_Token* user, Velk::Log::LogDispatcher* log);

  // The record holds what a conversion or another writer that keeps user_Token's group rule left
  // there (a value-initialised record does too).
  struct KeptRecord {};
  // The same conversions into such a record, with the same result: only its fields and the
  // group slots in use are cleared, not the whole 1.3 MB. For a record reused request after request.
  static void ConvertToUserToken(DynToken& token, user_Token* user, Velk::Log::LogDispatcher* log,
                                 KeptRecord);
  static void ConvertToUserTokenName(DynToken& token, user_Token* user, Velk::Log::LogDispatcher* log,
                                     KeptRecord);
};

}  // namespace DynToken
}  // namespace Velk
