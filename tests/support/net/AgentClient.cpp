/*
 * Runs one request-answer exchange with an agent: sendSyncRequest builds a TOKEN_SYNCUSER message
 * around a TOKEN_USER token and sends it over a TLS socket for the given test identity. It then
 * turns the reply's domain status, or any Velk::Exception met on the way, into a SyncAnswer.
 */
#include "tests/support/net/AgentClient.h"

#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "tests/support/net/TestPki.h"

namespace velktest {

namespace {
std::string narrow(Velk::cwstring text) { return std::string(text.c_str(), text.length()); }
}  // namespace

SyncAnswer sendSyncRequest(CUINT4 port, const SyncRequest& request, const std::string& identity,
                           CUINT4 waitMs, const std::string& host) {
  SyncAnswer answer;
  try {
    SyncUserTokenIDs ids;
    UserTokenIDs userIds;
    DomainStatusTokenIDs statusIds;
    Velk::DynToken::DynToken user(TOKEN_USER);
    user.setUINT4(userIds.requestFlags, request.requestFlags);
    user.setWString(userIds.clientName, Velk::cwstring(request.clientName.c_str()));
    user.setWString(userIds.userName, Velk::cwstring(request.userName.c_str()));
    // A non-empty passwordUnits wins over password, so the 16-bit units are sent as they are and
    // password is ignored.
    if (request.passwordUnits.empty())
      user.setWString(userIds.password, Velk::cwstring(request.password.c_str()));
    else
      user.setWString(userIds.password,
                      Velk::cwstring(request.passwordUnits.data(), (CUINT4)request.passwordUnits.size()));
    std::vector<Velk::cwstring> groups;
    for (const std::string& g : request.groups) groups.emplace_back(g.c_str());
    user.setWStringVector(userIds.groups, groups);
    Velk::DynToken::DynToken message(TOKEN_SYNCUSER);
    message.setUINT4(ids.clientType, request.clientType);
    message.setWString(ids.clientVersion, Velk::cwstring("1.0"));
    message.setWString(ids.buildDate, Velk::cwstring("test"));
    message.setUINT4(ids.timeBudget, request.timeBudgetMs);
    message.setDynToken(ids.userData, user);

    // The message is complete before connecting, so a failure while building it ends the call
    // without any connection.
    auto socket = tlsSocket(identity);
    Velk::cwstring to(host.c_str());
    socket->connect(to, port, waitMs);
    message.send(socket.get(), waitMs);
    SyncUserTokenIDs reply;
    reply.recv(socket.get(), waitMs);
    Velk::DynToken::DynToken status = reply.getDynToken(ids.domainStatus);
    answer.status = status.getUINT4(statusIds.AStatus, 1);
    answer.agentName = narrow(status.getWString(statusIds.agentName, 0));
    answer.domain = narrow(status.getWString(statusIds.domain, 0));
    // answered becomes true only after all three fields are read; a throw before this leaves it
    // false, with error set.
    answer.answered = true;
    socket->close();
  } catch (const Velk::Exception& e) {
    answer.error = narrow(e.message());
    // An exception with an empty message still gives a non-empty error: code 7, for example, gives
    // "exception code 7".
    if (answer.error.empty()) answer.error = "exception code " + std::to_string(e.code());
  }
  return answer;
}

}  // namespace velktest
