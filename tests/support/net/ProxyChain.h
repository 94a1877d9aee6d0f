// The whole chain in tools/sandbox, for system tests, the demo and benchmarks: a real velktvp in
// front of real velktva_sys agents, each agent on a test host of its own (tools/sandbox-host: its
// own accounts, homes, Samba state and host name), driven from outside with velk_syncuser and
// signals.
//
//   ProxyChain chain;            // alpha: agent1 and agent2 (equal priority); beta: agent3 (Samba)
//   chain.start();               // the agents, then the proxy as the unprivileged user velkproxy
//   ProxyReply r = chain.syncUser("alice", "Pw-1", {"--group", "staff"});
//   r.domain("alpha")->agent;    // the agent that served alpha
//   readAccount("alice", chain.agent("agent2").host.path("/etc"));
//
// A test may change the layout and the settings before start(): addAgent, addDomain (a domain of
// agents the test plays itself), setPolicy, proxyDir().set(...), agent(...).dir.set(...).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Velk/Types.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/SandboxHost.h"
#include "tests/support/Subprocess.h"
#include "tests/support/net/AgentWorkDir.h"
#include "tests/support/net/ProxyWorkDir.h"

namespace velktest {

// What velk_syncuser printed for one request to the proxy.
struct ProxyReply {
  struct Domain {
    std::string domain;
    std::string agent;
    CUINT4 aStatus = 0;
  };
  ProgramRun run;
  bool answered = false;  // a PStatus line came
  CUINT4 pStatus = 0;
  CUINT4 authStatus = 0;
  std::string proxyHost;
  std::vector<Domain> domains;
  std::map<std::string, std::string> userData;  // "userData NAME: VALUE" lines
  std::vector<std::string> attributeNames;      // the answer to a message 300
  std::string groupTypes;

  // The status of the named domain, or null when the answer holds none.
  const Domain* domain(const std::string& name) const;
  // Everything velk_syncuser said, for failure messages.
  std::string describe() const;
};

// Reads velk_syncuser's output.
ProxyReply parseProxyReply(const ProgramRun& run);

class ProxyChain {
 public:
  static constexpr const char* kProxyUser = "velkproxy";
  static constexpr const char* kAuthDomain = "VELKTEST";

  struct ChainAgent {
    ChainAgent(const std::string& hostName, std::string domain, int priority);
    SandboxHost host;
    AgentWorkDir dir;
    std::string domain;
    int priority;
    std::unique_ptr<DaemonProcess> process;
  };

  // With defaultLayout, the agents and domains above; without, none (addAgent, addDomain).
  explicit ProxyChain(bool defaultLayout = true);
  ~ProxyChain();

  // A real agent on a test host, for a domain (made on first mention, allowing every group).
  ChainAgent& addAgent(const std::string& hostName, const std::string& domain, int priority = 1);
  // A domain whose agents the test plays itself (fake agents on loopback ports).
  void addDomain(const std::string& name, const std::vector<ProxyWorkDir::AgentRef>& agents);
  void setPolicy(const std::string& domain, const std::string& allow, const std::string& deny);
  // The host whose smbd serves the agent's logon check (with Samba sync on); one host at most.
  void useSamba(const std::string& hostName);

  ChainAgent& agent(const std::string& hostName);
  ProxyWorkDir& proxyDir() { return proxyDir_; }
  SandboxHost& proxyHost() { return proxyHost_; }
  DaemonProcess* proxyProcess() { return proxy_.get(); }

  // Starts every agent and then the proxy, each waited for until it serves. Throws
  // std::runtime_error saying what did not start.
  void start();
  void startAgent(const std::string& hostName);
  // SIGINT to the agent; its exit status (-1 when it did not end in time).
  int stopAgent(const std::string& hostName);
  // The proxy as kProxyUser (asRoot: as root), from proxyDir() with the domains written into it.
  void startProxy(bool asRoot = false);
  int stopProxy();

  // One request to the proxy through velk_syncuser with a client certificate, the password on
  // standard input; options are further velk_syncuser options (the defaults: client type 1, the
  // authentication domain VELKTEST, a budget of 8000 ms).
  ProxyReply syncUser(const std::string& user, const std::string& password,
                      const std::vector<std::string>& options = {}) const;
  // velk_syncuser to the proxy with exactly these request options (messages 300 and 302, or
  // requests without the defaults above), stdinText on its standard input.
  ProxyReply send(const std::vector<std::string>& options, const std::string& stdinText = "") const;

  // The traces of the proxy and every agent, for failure messages.
  std::string traces() const;

 private:
  struct DomainSpec {
    std::string name;
    std::string allow = "*";
    std::string deny;
    std::vector<ProxyWorkDir::AgentRef> fakeAgents;
  };
  DomainSpec& domainSpec(const std::string& name);
  // Starts the agent and returns its trace's size before, from which waitAgent looks for its start.
  size_t launchAgent(ChainAgent& a);
  void waitAgent(ChainAgent& a, size_t from);

  std::vector<std::unique_ptr<ChainAgent>> agents_;
  std::vector<DomainSpec> domains_;
  std::string sambaHost_;
  SandboxHost proxyHost_;
  ProxyWorkDir proxyDir_;
  std::unique_ptr<DaemonProcess> proxy_;
};

}  // namespace velktest
