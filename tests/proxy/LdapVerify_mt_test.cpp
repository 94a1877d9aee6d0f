// Four workers verify at the same time, each through its own segment and helper run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/DynToken/UserToken.h"
#include "Velk/Time/TTLTimer.h"
#include "proxy/LdapVerify.h"
#include "tests/support/LdapStandin.h"
#include "tests/support/ProxyLdapSetup.h"

using Velk::cwstring;
using Velk::DynToken::DynToken;

TEST(LdapVerifyThreads, FourWorkersVerifyAtOnce) {
  velktest::TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_TRUE(velktest::LdapStandin::install(dir.path()));
  velktest::LdapStandin::scenario(dir.path(), {"password=secret", "surname=Stone", "attr=uid=maple"});
  // The working directory belongs to the whole process, so it is changed once before any worker
  // starts and restored only after all of them are joined. LdapVerify is then run from a directory
  // where LdapStandin::install has put its files.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  std::atomic<int> verified{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // Every worker builds its own config, trace, mapping, LdapVerify, token ids and record, so the
    // only thing the threads share is the verified counter.
    workers.emplace_back([&verified, w] {
      LdapConfig config;
      config.setLDAPUserDNPrefix(u"uid=");
      // Each worker gets a different trace category value by shifting CAT_LOGIC1 by its index.
      ProxyTrace trace(nullptr, CAT_LOGIC1 << w);
      AttributeMapping mapping(config, trace);
      LdapVerify ldap(config, mapping, trace);
      SyncUserTokenIDs syncIds;
      UserTokenIDs userIds;
      auto record = std::make_unique<user_Token>();
      for (int round = 0; round < 5; ++round) {
        DynToken user(TOKEN_USER);
        user.setUINT4(userIds.requestFlags, 1);
        user.setWString(userIds.clientName, cwstring("client"));
        user.setWString(userIds.userName, cwstring("maple"));
        user.setWString(userIds.password, cwstring("secret"));
        DynToken request(TOKEN_SYNCUSER);
        request.setUINT4(syncIds.clientType, 1);
        request.setDynToken(syncIds.userData, user);
        Velk::DynToken::DynTokenHelper::ConvertToUserToken(user, record.get(), nullptr);
        Velk::Time::TTLTimer overall(60000);
        // Starting from -5 means a call that never writes authStatus cannot be counted as a
        // success.
        int32_t authStatus = -5;
        // The answer's "uid=maple" pair passes through the mapping and comes back as "MAPLE" in
        // the user data, so this checks that the answer a worker applied is its own.
        if (ldap.LDAPVerify(*record, request, authStatus, overall, 0) && authStatus == 0 &&
            velktest::narrow(request.getDynToken(syncIds.userData).getWString(userIds.userName, 1)) ==
                "MAPLE")
          ++verified;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  // Four workers with five rounds each: every one of the 20 calls must verify.
  EXPECT_EQ(verified.load(), 20);
  ASSERT_EQ(chdir(cwd), 0);
}
