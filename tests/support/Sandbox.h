// What a system test may count on inside tools/sandbox: the test hosts, the views of the host's files,
// and how a test program asks for a running smbd.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/FileText.h"

// A system test program that needs the local Samba server defines, in one of its files,
//   bool velkSandboxWantsSmbd = true;
// Its main() then starts the program inside `tools/sandbox --smbd`. Programs that do not define it get
// the default (false) from system_main.cpp.
extern bool velkSandboxWantsSmbd;

namespace Velk::Testing {

// The test hosts that tools/sandbox writes into /etc/hosts; the sandbox's own host name is kAgent1Name.
struct TestHost {
  const char* name;
  const char* shortName;
  const char* address;
};
inline constexpr TestHost kTestHosts[] = {
    {"agent1.velk.test", "agent1", "127.0.0.2"}, {"agent2.velk.test", "agent2", "127.0.0.3"},
    {"agent3.velk.test", "agent3", "127.0.0.4"}, {"proxy.velk.test", "proxy", "127.0.0.5"},
    {"client.velk.test", "client", "127.0.0.6"},
};
inline constexpr const char* kAgent1Name = "agent1";

// The host's /etc and /home, mounted read-only inside the sandbox; empty outside it.
inline std::string hostEtcDir() {
  const char* d = std::getenv("VELK_SANDBOX_HOST_ETC");
  return d ? d : "";
}
inline std::string hostHomeDir() {
  const char* d = std::getenv("VELK_SANDBOX_HOST_HOME");
  return d ? d : "";
}

// Takes the name of 127.0.0.1 out of a hosts file (its line and that of ::1, which the C library also
// reads for it), so that a peer connecting from there has no reverse name. Returns the file's text
// before, for the test to put back.
inline std::string dropLoopbackName(const std::string& hostsFile) {
  const std::string hosts = velktest::readFile(hostsFile);
  std::string kept;
  for (size_t at = 0; at < hosts.size();) {
    size_t end = hosts.find('\n', at);
    std::string line = hosts.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (line.rfind("127.0.0.1", 0) != 0 && line.rfind("::1", 0) != 0) kept += line;
    at = end == std::string::npos ? hosts.size() : end + 1;
  }
  velktest::writeFile(hostsFile, kept);
  return hosts;
}

// Inside the namespaces that tools/sandbox made, not merely with its variables inherited.
inline bool insideSandbox() {
  const char* in = std::getenv("VELK_IN_SANDBOX");
  const char* ns = std::getenv("VELK_SANDBOX_NS");
  if (in == nullptr || std::strcmp(in, "1") != 0 || ns == nullptr) return false;
  char own[64];
  ssize_t n = readlink("/proc/self/ns/mnt", own, sizeof own - 1);
  if (n <= 0) return false;
  own[n] = '\0';
  return std::strcmp(own, ns) == 0;
}

}  // namespace Velk::Testing
