// tools/sandbox-host: test hosts that are servers of their own inside one sandbox (accounts, homes,
// host name, Samba), and commands run there as an unprivileged user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tests/support/Accounts.h"
#include "tests/support/FileText.h"
#include "tests/support/SandboxHost.h"

namespace {

using velktest::ProgramRun;
using velktest::SandboxHost;

TEST(SandboxHost, EachHostKeepsItsOwnAccountsHomesAndName) {
  SandboxHost agent2("agent2");
  SandboxHost agent3("agent3");
  EXPECT_EQ("127.0.0.3", agent2.address());

  ProgramRun add = agent2.run({"/usr/sbin/useradd", "-m", "-c", "on agent2", "hostuser"});
  ASSERT_EQ(0, add.status) << add.err;
  // The second argument makes readAccount read that directory, here agent2's own etc under the
  // host's directory, instead of the sandbox's files.
  velktest::Account a = velktest::readAccount("hostuser", agent2.path("/etc"));
  ASSERT_TRUE(a.exists);
  EXPECT_EQ("on agent2", a.comment);
  EXPECT_EQ(0, access(agent2.path("/home/hostuser").c_str(), F_OK));
  // The account made on agent2 must show neither in the sandbox's own files, nor on agent3, nor as
  // a home outside agent2.
  EXPECT_FALSE(velktest::readAccount("hostuser").exists) << "the sandbox's own /etc changed";
  EXPECT_FALSE(velktest::readAccount("hostuser", agent3.path("/etc")).exists);
  EXPECT_NE(0, access("/home/hostuser", F_OK));

  // A later command on the same host finds the account; the other host has its own name.
  ProgramRun id = agent2.run({"/usr/bin/id", "-u", "hostuser"});
  EXPECT_EQ(0, id.status) << id.err;
  EXPECT_EQ(a.uid + "\n", id.out);
  EXPECT_EQ("agent3\n", agent3.run({"/bin/hostname"}).out);
  EXPECT_EQ("agent2\n", agent2.run({"/bin/hostname"}).out);
  // path places /etc under the host's own directory but gives /usr/bin back unchanged, as these
  // two checks expect.
  EXPECT_EQ(agent2.path("/etc/passwd"), "/run/velk-sandbox/hosts/agent2/etc/passwd");
  EXPECT_EQ("/usr/bin", agent2.path("/usr/bin"));

  // A name that is not one of the test hosts makes the constructor throw.
  EXPECT_THROW(SandboxHost("nohost"), std::runtime_error);
}

TEST(SandboxHost, RunsACommandAsAnUnprivilegedUser) {
  SandboxHost proxy("proxy");
  std::vector<std::string> argv = proxy.launcher("velkproxy");
  // launcher gives the argument prefix that runs what follows on the host as that user; the shell
  // then prints its user name, its effective capabilities and its no_new_privs flag.
  argv.insert(argv.end(), {"/bin/sh", "-c", "id -un; grep -E '^(CapEff|NoNewPrivs)' /proc/self/status"});
  ProgramRun run = velktest::runProgram(argv);
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("velkproxy\nCapEff:\t0000000000000000\nNoNewPrivs:\t1\n", run.out);
  EXPECT_TRUE(velktest::readAccount("velkproxy", proxy.path("/etc")).exists);
}

TEST(SandboxHost, OnlyOneHostHoldsTheSmbdPort) {
  SandboxHost agent3("agent3");
  SandboxHost agent1("agent1");
  ASSERT_NO_THROW(agent3.startSmbd());
  EXPECT_NO_THROW(agent3.startSmbd()) << "a second start of the same host's smbd is no error";
  EXPECT_THROW(agent1.startSmbd(), std::runtime_error);
  // The smbd reads the host's own Samba state.
  ProgramRun add = agent3.run({"/usr/bin/smbpasswd", "-L", "-s", "-a", "root"}, "Smb-pw-1\nSmb-pw-1\n");
  ASSERT_EQ(0, add.status) << add.err;
  ProgramRun list = agent3.run({"/usr/bin/pdbedit", "-L"});
  EXPECT_NE(std::string::npos, list.out.find("root:0:")) << list.out << list.err;
  // The same listing run outside the host must not show root, so the entry went into agent3's own
  // Samba state only.
  EXPECT_EQ(std::string::npos, velktest::runProgram({"/usr/bin/pdbedit", "-L"}).out.find("root:0:"));
}

}  // namespace
