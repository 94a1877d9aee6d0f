/*
 * Runs the proxy and its account agents as real daemons on test hosts and talks to the proxy
 * through the velk_syncuser program. Agents, domains, policies and Samba are set first. start()
 * then writes each agent's config, launches all agents, and waits for each start line in its
 * trace. Last, it writes the proxy's domain sections from domains_ and agents_ and starts the
 * proxy. syncUser and send run the client, and parseProxyReply turns its output lines into a
 * ProxyReply.
 */
#include "tests/support/net/ProxyChain.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/Accounts.h"
#include "tests/support/net/TestPki.h"

namespace velktest {

namespace {

const char kAgentStarted[] = "velktva_sys service started successfully";
const char kProxyStarted[] = "VelkTVP service started successfully";
const char kProxyHostName[] = "proxy";
const int kStartMs = 30000;

// strtoul with base 16 takes the 0x itself: "0x10000" after the prefix gives 0x10000. A missing
// prefix gives 0.
CUINT4 hexAfter(const std::string& line, const std::string& prefix) {
  size_t at = line.find(prefix);
  return at == std::string::npos ? 0 : (CUINT4)std::strtoul(line.c_str() + at + prefix.size(), nullptr, 16);
}

// Waits until the daemon's trace says it serves; throws with its trace when it ended or never did.
void waitServing(DaemonWorkDir& dir, size_t from, DaemonProcess& process, const char* started,
                 const std::string& what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  // Searches the trace from offset `from` in 20 ms steps, so start lines of earlier runs in the
  // same directory do not count. A process that has ended fails at once rather than after the full
  // limit.
  while (!dir.waitForTrace(started, 20, from)) {
    if (!process.running() || std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error(what + " did not start; its trace:\n" + dir.trace().substr(from));
  }
}

}  // namespace

// Linear search; returns the first domain of that name, or nullptr.
const ProxyReply::Domain* ProxyReply::domain(const std::string& name) const {
  for (const Domain& d : domains) {
    if (d.domain == name) return &d;
  }
  return nullptr;
}

std::string ProxyReply::describe() const {
  return "velk_syncuser exit " + std::to_string(run.status) + (run.timedOut ? " (timed out)" : "") + "\n" +
         run.out + run.err;
}

// Only the PStatus line sets answered, and lines matching no prefix are ignored. The substr
// offsets are the prefix lengths. For "domainStatus: domain=alpha agentName=agent1
// AStatus=0x10000", the domain is alpha, read from 21 up to " agentName=". The agent is agent1,
// read from 11 past that marker, and AStatus is 0x10000. A domainStatus line missing either marker
// is skipped.
ProxyReply parseProxyReply(const ProgramRun& run) {
  ProxyReply r;
  r.run = run;
  std::istringstream in(run.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PStatus: ", 0) == 0) {
      r.answered = true;
      r.pStatus = hexAfter(line, "PStatus: ");
    } else if (line.rfind("AuthStatus: ", 0) == 0) {
      r.authStatus = hexAfter(line, "AuthStatus: ");
    } else if (line.rfind("proxyHost: ", 0) == 0) {
      r.proxyHost = line.substr(11);
    } else if (line.rfind("domainStatus: domain=", 0) == 0) {
      size_t agentAt = line.find(" agentName=");
      size_t statusAt = line.find(" AStatus=0x");
      if (agentAt == std::string::npos || statusAt == std::string::npos) continue;
      ProxyReply::Domain d;
      d.domain = line.substr(21, agentAt - 21);
      d.agent = line.substr(agentAt + 11, statusAt - agentAt - 11);
      d.aStatus = hexAfter(line, " AStatus=");
      r.domains.push_back(d);
    } else if (line.rfind("userData ", 0) == 0) {
      size_t colon = line.find(": ");
      // For "userData home: /x", the key is home, the text between the 9-character prefix and ":
      // ". A later line with the same key replaces the value.
      if (colon != std::string::npos) r.userData[line.substr(9, colon - 9)] = line.substr(colon + 2);
    } else if (line.rfind("attributeName: ", 0) == 0) {
      r.attributeNames.push_back(line.substr(15));
    } else if (line.rfind("groupTypes: ", 0) == 0) {
      r.groupTypes = line.substr(12);
    }
  }
  return r;
}

ProxyChain::ChainAgent::ChainAgent(const std::string& hostName, std::string domainName, int agentPriority)
    : host(hostName), domain(std::move(domainName)), priority(agentPriority) {
  dir.set("SA_SYSTEM", "createHomeDir", "1");
  dir.set("SA_SYSTEM", "syncPolicy", "4");  // supplementary groups as the request lists them
}

// The default layout: two agents in domain alpha, and one in beta that also syncs through Samba.
ProxyChain::ProxyChain(bool defaultLayout) : proxyHost_(kProxyHostName) {
  if (!defaultLayout) return;
  addAgent("agent1", "alpha");
  addAgent("agent2", "alpha");
  addAgent("agent3", "beta");
  useSamba("agent3");
}

ProxyChain::~ProxyChain() {
  // Every daemon is asked to stop at once (each takes its own seconds to end in order), the proxy
  // first, so that it sends nothing more to agents that are going.
  std::vector<DaemonProcess*> running;
  // Agents whose process was already stopped are skipped; each wait is limited to 20000.
  if (proxy_) running.push_back(proxy_.get());
  for (auto& a : agents_) {
    if (a->process) running.push_back(a->process.get());
  }
  for (DaemonProcess* p : running) p->interrupt();
  for (DaemonProcess* p : running) p->waitForExit(20000);
}

// Finds the domain or appends it, so domains keep the order in which they were first named;
// startProxy writes them in that order.
ProxyChain::DomainSpec& ProxyChain::domainSpec(const std::string& name) {
  for (DomainSpec& d : domains_) {
    if (d.name == name) return d;
  }
  DomainSpec d;
  d.name = name;
  domains_.push_back(d);
  return domains_.back();
}

ProxyChain::ChainAgent& ProxyChain::addAgent(const std::string& hostName, const std::string& domain,
                                             int priority) {
  // Registers the domain even when addDomain is never called, so every agent's domain gets a
  // section.
  domainSpec(domain);
  agents_.push_back(std::make_unique<ChainAgent>(hostName, domain, priority));
  return *agents_.back();
}

void ProxyChain::addDomain(const std::string& name, const std::vector<ProxyWorkDir::AgentRef>& agents) {
  domainSpec(name).fakeAgents = agents;
}

void ProxyChain::setPolicy(const std::string& domain, const std::string& allow, const std::string& deny) {
  DomainSpec& d = domainSpec(domain);
  d.allow = allow;
  d.deny = deny;
}

void ProxyChain::useSamba(const std::string& hostName) {
  sambaHost_ = hostName;
  // agent() throws for a host that was not added, so useSamba must come after addAgent for that
  // host.
  agent(hostName).dir.set("SA_SAMBA", "syncEnabled", "1");
}

ProxyChain::ChainAgent& ProxyChain::agent(const std::string& hostName) {
  for (auto& a : agents_) {
    if (a->host.name() == hostName) return *a;
  }
  throw std::invalid_argument("the chain has no agent on " + hostName);
}

void ProxyChain::start() {
  if (!sambaHost_.empty()) agent(sambaHost_).host.startSmbd();
  // The agents start side by side; each is then waited for.
  std::vector<size_t> from;
  // Every trace offset is taken at its own launch, so waiting for one agent does not hold back the
  // launch of the others.
  for (auto& a : agents_) from.push_back(launchAgent(*a));
  for (size_t i = 0; i < agents_.size(); ++i) waitAgent(*agents_[i], from[i]);
  startProxy();
}

void ProxyChain::startAgent(const std::string& hostName) {
  ChainAgent& a = agent(hostName);
  waitAgent(a, launchAgent(a));
}

size_t ProxyChain::launchAgent(ChainAgent& a) {
  a.dir.writeConfig();
  // The trace length before launch, from which waitAgent searches for the start line.
  size_t from = a.dir.trace().size();
  a.process = std::make_unique<DaemonProcess>(AgentWorkDir::program(), a.dir.path(), "velktva_sys.pid", "",
                                              a.host.launcher());
  return from;
}

void ProxyChain::waitAgent(ChainAgent& a, size_t from) {
  waitServing(a.dir, from, *a.process, kAgentStarted, "velktva_sys on " + a.host.name());
}

int ProxyChain::stopAgent(const std::string& hostName) {
  ChainAgent& a = agent(hostName);
  if (!a.process) return -1;
  a.process->interrupt();
  int status = a.process->waitForExit(20000);
  // Reset so that the destructor skips it and startAgent can launch it again; the -1 above means
  // it was not running.
  a.process.reset();
  return status;
}

void ProxyChain::startProxy(bool asRoot) {
  // Domains are written only when the config has no [SP_DOMAIN] section yet, so sections a test
  // wrote itself are kept. Each domain lists its fake agents first, then its chain agents in the
  // order they were added.
  if (proxyDir_.configText().find("[SP_DOMAIN]") == std::string::npos) {
    for (const DomainSpec& d : domains_) {
      std::vector<ProxyWorkDir::AgentRef> refs = d.fakeAgents;
      for (auto& a : agents_) {
        if (a->domain == d.name) refs.push_back({a->host.name(), a->dir.port(), a->priority});
      }
      proxyDir_.addDomain(d.name, d.allow, d.deny, refs);
    }
  }
  proxyDir_.writeConfig();
  if (!asRoot) {
    // A run of /bin/true through the launcher for kProxyUser must succeed first. The user's passwd
    // entry on the proxy host then gives the uid (field 2) and gid (field 3) to hand the proxy's
    // work directory to.
    std::vector<std::string> make = proxyHost_.launcher(kProxyUser);
    make.push_back("/bin/true");
    ProgramRun made = runProgram(make);
    if (made.status != 0)
      throw std::runtime_error("cannot make the user " + std::string(kProxyUser) + ": " + made.err);
    std::vector<std::string> pw = fieldsOf(proxyHost_.path("/etc/passwd"), kProxyUser);
    if (pw.size() < 4)
      throw std::runtime_error(std::string(kProxyUser) + " is not in the proxy host's passwd");
    proxyDir_.giveTo((uid_t)std::stoul(pw[2]), (gid_t)std::stoul(pw[3]));
  }
  size_t from = proxyDir_.trace().size();
  proxy_ = std::make_unique<DaemonProcess>(ProxyWorkDir::program(), proxyDir_.path(), "velktvp.pid", "",
                                           proxyHost_.launcher(asRoot ? "" : kProxyUser));
  waitServing(proxyDir_, from, *proxy_, kProxyStarted, "velktvp");
}

int ProxyChain::stopProxy() {
  if (!proxy_) return -1;
  proxy_->interrupt();
  int status = proxy_->waitForExit(20000);
  proxy_.reset();
  return status;
}

ProxyReply ProxyChain::syncUser(const std::string& user, const std::string& password,
                                const std::vector<std::string>& options) const {
  // The budget is 8000 ms. The caller's options come after these defaults, and the password goes
  // in on standard input, ended by a newline.
  std::vector<std::string> request = {"--user",        user,  "--client-name", "chain test",
                                      "--client-type", "1",   "--auth-domain", kAuthDomain,
                                      "--budget",      "8000"};
  request.insert(request.end(), options.begin(), options.end());
  return send(request, password + "\n");
}

ProxyReply ProxyChain::send(const std::vector<std::string>& options, const std::string& stdinText) const {
  std::vector<std::string> argv = {VELK_BINARY_DIR "/velk_syncuser",
                                   "--peer",
                                   "proxy",
                                   "--host",
                                   proxyHost_.address(),
                                   "--port",
                                   std::to_string(proxyDir_.port()),
                                   "--cert",
                                   pkiFile("client.pem"),
                                   "--key",
                                   pkiFile("client.key"),
                                   "--ca",
                                   pkiFile("ca.pem")};
  argv.insert(argv.end(), options.begin(), options.end());
  return parseProxyReply(runProgram(argv, stdinText, 60000));
}

std::string ProxyChain::traces() const {
  std::string text = "---- trace of velktvp:\n" + proxyDir_.trace();
  for (const auto& a : agents_)
    text += "---- trace of velktva_sys on " + a->host.name() + ":\n" + a->dir.trace();
  return text;
}

}  // namespace velktest
