// velk_syncuser: sends one SYNCUSER request over mutual TLS, as the agent proxy forwards a logon to
// an agent or as a client sends one to the proxy, and prints the answer's statuses as numbers and
// flag names; towards the proxy it also sends the LDAP Directory Replicator's requests (messages
// 300 and 302). For tests and for administrators who check an agent or a proxy of a deployment.
//
// The password never appears on the command line, where ps would show it: it is read from standard
// input (asked for without echo on a terminal) or from the first line of a file.
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Security/CryptoProviderOpenSSL.h"
#include "globals/Version.h"
#include "globals/net/SyncUserClient.h"

namespace {

// Process exit statuses that main returns. 0 and 1 need a decoded answer. 2 is returned before
// anything is sent, and 3 to 5 map the SyncUserClient failures of the exchange.
enum ExitStatus {
  EXIT_ANSWER_OK = 0,      // an answer with RESULT_OK (agent) or proxy status 0
  EXIT_ANSWER_FAILED = 1,  // an answer without success
  EXIT_USAGE = 2,
  EXIT_NO_ANSWER = 3,  // connected, but the peer sent no answer
  EXIT_NO_CONNECTION = 4,
  EXIT_BAD_ANSWER = 5,
};

// Printed to standard output by --help or -h, which then exits with status 0 without connecting.
const char kUsage[] =
    "usage: velk_syncuser --port PORT --cert FILE --key FILE --ca FILE --user NAME [options]\n"
    "       velk_syncuser --peer proxy --message 300|302 --port PORT --cert FILE --key FILE --ca FILE "
    "[options]\n"
    "\n"
    "Sends one SYNCUSER request (message 1 with the user data of message 2) over mutual TLS and\n"
    "prints the answer's statuses. Without an answer it says why on standard error.\n"
    "Towards an agent, --cert is a certificate with the proxy's purpose (the agent serves the proxy\n"
    "only); towards the proxy (--peer proxy) one with the client's purpose.\n"
    "\n"
    "Connection:\n"
    "  --host HOST            address of the agent or proxy (default 127.0.0.1)\n"
    "  --port PORT            its TLS port\n"
    "  --cert FILE, --key FILE  own certificate and private key (PEM); towards an agent this is\n"
    "                         a certificate with the proxy's purpose\n"
    "  --ca FILE              CA certificates (PEM)\n"
    "  --peer agent|proxy     the purpose the peer's certificate must carry (default agent)\n"
    "  --check-name           the peer certificate's common name must be the peer's host name\n"
    "  --connect-timeout MS   (default 5000)\n"
    "  --wait MS              how long to wait for the answer (default: the budget + 2000)\n"
    "\n"
    "Request:\n"
    "  --message N            1 SYNCUSER (default); towards the proxy also 300, the replicator's\n"
    "                         attributes request (--ldr-version), or 302, its sync request\n"
    "                         (--attribute), which carry no user options and no password\n"
    "  --client-type N        clientType (default 4, the agent proxy; an agent serves 4 and 5;\n"
    "                         the proxy's clients are 1 Logon Client, 2 Web Client,\n"
    "                         3 Security Agent, 5 LDAP Directory Replicator)\n"
    "  --flags N              requestFlags: the kind in the low byte (default 1; 0x201 and\n"
    "                         0x100 are accepted too)\n"
    "  --return-logon-data    sets RETURNLOGONDATA (0x100) in requestFlags: the proxy returns\n"
    "                         the user data (with an empty password) in its answer\n"
    "  --budget MS            timeBudget in milliseconds (default 10000)\n"
    "  --client-name TEXT     (default velk_syncuser)\n"
    "  --client-version TEXT, --build-date TEXT\n"
    "  --user NAME            userName\n"
    "  --first-name TEXT, --surname TEXT, --group NAME (once per group), --auth-domain TEXT,\n"
    "  --home-dir PATH, --profile-path PATH, --org-unit TEXT, --home-drive TEXT,\n"
    "  --agent-home-dir PATH\n"
    "  --ldr-version N        message 300: ldrVersion (default 1)\n"
    "  --attribute NAME=VALUE message 302: one attribute value of the directory user (repeat it)\n"
    "\n"
    "Password (never on the command line, where other users could read it):\n"
    "  standard input         the default for requests of kind 1: its first line; on a\n"
    "                         terminal it is asked for without echo\n"
    "  --password-file FILE   the first line of FILE\n"
    "  --no-password          send an empty password and read nothing (default for other kinds)\n"
    "\n"
    "Output, an agent's answer:\n"
    "  AStatus: 0x0001000A RESULT_PASSWORD_CHANGED RESULT_CREATED RESULT_OK\n"
    "  agentName: NAME\n"
    "  domain: NAME\n"
    "a proxy's answer: PStatus, AuthStatus and proxyHost lines, one line per domain\n"
    "  domainStatus: domain=NAME agentName=NAME AStatus=0x00010000 RESULT_OK\n"
    "and with RETURNLOGONDATA one \"userData NAME: VALUE\" line per element of the user data\n"
    "returned (its password only as \"(empty)\" or \"(N characters, not shown)\");\n"
    "the answer to message 300: one \"attributeName: NAME\" line per name and \"groupTypes: N\".\n"
    "\n"
    "Exit status: 0 answered with success, 1 answered without success, 2 usage error,\n"
    "3 connected but no answer, 4 no connection (or the peer's certificate was refused),\n"
    "5 an answer that could not be read.\n";

// The format takes exactly one %s for what. Callers with fixed text pass "%s" and the text, so a
// percent sign in it is never read as a conversion. It always returns EXIT_USAGE so a caller can
// write return usageError(...).
int usageError(const char* format, const char* what) {
  std::fprintf(stderr, "velk_syncuser: ");
  std::fprintf(stderr, format, what);
  std::fprintf(stderr, "\n(velk_syncuser --help shows the options)\n");
  return EXIT_USAGE;
}

// A whole decimal or 0x-hexadecimal number that fits 32 bits.
bool parseNumber(const char* text, CUINT4* out) {
  // A leading '-' is refused here because strtoull would accept "-1" and wrap it to a huge
  // unsigned value.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  // Cleared so that an ERANGE left by this strtoull call can be told apart from an older errno.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes a 0x prefix as hexadecimal but also a leading 0 as octal, so "010" gives 8 and
  // "0x1F" gives 31.
  unsigned long long v = std::strtoull(text, &end, 0);
  // Trailing text such as "12ms" is rejected by the *end check. Values above 32 bits such as
  // "4294967296" are rejected by the limit.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = (CUINT4)v;
  return true;
}

// The first line of a stream without its line end (LF, or CR LF).
bool readLine(FILE* in, std::string* out) {
  // The output is cleared first, so a failed or empty read leaves an empty string rather than old
  // text.
  out->clear();
  int c;
  // Records whether any byte at all came in, even a lone line end.
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    out->push_back((char)c);
  }
  // Only one CR directly before the LF (or before end of file) is removed, so "abc\r\n" gives
  // "abc".
  if (!out->empty() && out->back() == '\r') out->pop_back();
  // True when something was read or the stream simply ended. An empty file therefore succeeds with
  // an empty password. False only when nothing was read and the stream reports an error.
  return any || !std::ferror(in);
}

// Stdin that is not a terminal, such as a pipe or a redirected file, is read as it is with no
// prompt.
bool readPasswordFromStdin(std::string* password) {
  if (!isatty(STDIN_FILENO)) return readLine(stdin, password);
  termios old;
  // If the terminal settings cannot be read, the line is still read, but with echo left on.
  if (tcgetattr(STDIN_FILENO, &old) != 0) return readLine(stdin, password);
  termios quiet = old;
  // Only ECHO is turned off, so line editing and the Enter key still end the line as usual.
  quiet.c_lflag &= ~(tcflag_t)ECHO;
  // The prompt goes to standard error so standard output carries nothing but the answer lines.
  std::fprintf(stderr, "Password: ");
  std::fflush(stderr);
  // TCSAFLUSH discards input typed before the prompt, so earlier keystrokes do not become part of
  // the password. The old settings are restored the same way right after the read.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  bool ok = readLine(stdin, password);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // Echo was off, so the user's Enter produced no visible newline; this supplies it.
  std::fprintf(stderr, "\n");
  return ok;
}

// Printed only when a proxy answer carries user data, which happens with RETURNLOGONDATA. One line
// per field, in a fixed order.
void printUserData(const SyncUserRequest& u) {
  std::printf("userData requestFlags: 0x%08X\n", u.requestFlags);
  const std::pair<const char*, const std::string*> texts[] = {
      {"clientName", &u.clientName},     {"userName", &u.userName},
      {"authDomain", &u.authDomain},     {"firstName", &u.firstName},
      {"surname", &u.surname},           {"homeDirPath", &u.homeDirPath},
      {"profilePath", &u.profilePath},   {"orgUnit", &u.orgUnit},
      {"homeDirDrive", &u.homeDirDrive}, {"agentHomeDirPath", &u.agentHomeDirPath},
  };
  // An empty field prints as the name followed by nothing after the colon.
  for (const auto& [name, text] : texts) std::printf("userData %s: %s\n", name, text->c_str());
  // A password is never shown: the proxy returns it empty, and anything else is only counted.
  if (u.password.empty()) {
    std::printf("userData password: (empty)\n");
  } else {
    std::printf("userData password: (%zu characters, not shown)\n", u.password.size());
  }
  std::string groups;
  // Groups are joined with commas in received order, for example "a,b,c". No groups gives an empty
  // value.
  for (const std::string& g : u.groups) groups += (groups.empty() ? "" : ",") + g;
  std::printf("userData groups: %s\n", groups.c_str());
}

// The output format for an answer that carries no proxy status, that is, a single agent's domain
// status.
void printDomainStatus(const SyncDomainStatus& d) {
  std::printf("AStatus: 0x%08X %s\n", d.aStatus, resultFlagNames(d.aStatus).c_str());
  std::printf("agentName: %s\n", d.agentName.c_str());
  std::printf("domain: %s\n", d.domain.c_str());
}

}  // namespace

// Parses and cross-checks the options, reads the password if needed, and derives the answer wait.
// It then runs exactly one exchange between the OpenSSL init and cleanup calls, maps a failed
// exchange to an exit status, and otherwise prints the answer and derives success from it.
int main(int argc, char** argv) {
  // Codes start at 256 so that none can equal a character code getopt_long returns, such as 'h' or
  // '?'.
  enum {
    O_HOST = 256,
    O_PORT,
    O_CERT,
    O_KEY,
    O_CA,
    O_PEER,
    O_CHECK_NAME,
    O_CONNECT_TIMEOUT,
    O_WAIT,
    O_CLIENT_TYPE,
    O_FLAGS,
    O_BUDGET,
    O_CLIENT_NAME,
    O_CLIENT_VERSION,
    O_BUILD_DATE,
    O_USER,
    O_FIRST_NAME,
    O_SURNAME,
    O_GROUP,
    O_AUTH_DOMAIN,
    O_HOME_DIR,
    O_PROFILE_PATH,
    O_ORG_UNIT,
    O_HOME_DRIVE,
    O_AGENT_HOME_DIR,
    O_PASSWORD_FILE,
    O_NO_PASSWORD,
    O_MESSAGE,
    O_RETURN_LOGON_DATA,
    O_LDR_VERSION,
    O_ATTRIBUTE,
    O_HELP,
  };
  // The all-zero entry ends the table, as getopt_long requires.
  static const option options[] = {
      {"host", required_argument, nullptr, O_HOST},
      {"port", required_argument, nullptr, O_PORT},
      {"cert", required_argument, nullptr, O_CERT},
      {"key", required_argument, nullptr, O_KEY},
      {"ca", required_argument, nullptr, O_CA},
      {"peer", required_argument, nullptr, O_PEER},
      {"check-name", no_argument, nullptr, O_CHECK_NAME},
      {"connect-timeout", required_argument, nullptr, O_CONNECT_TIMEOUT},
      {"wait", required_argument, nullptr, O_WAIT},
      {"client-type", required_argument, nullptr, O_CLIENT_TYPE},
      {"flags", required_argument, nullptr, O_FLAGS},
      {"budget", required_argument, nullptr, O_BUDGET},
      {"client-name", required_argument, nullptr, O_CLIENT_NAME},
      {"client-version", required_argument, nullptr, O_CLIENT_VERSION},
      {"build-date", required_argument, nullptr, O_BUILD_DATE},
      {"user", required_argument, nullptr, O_USER},
      {"first-name", required_argument, nullptr, O_FIRST_NAME},
      {"surname", required_argument, nullptr, O_SURNAME},
      {"group", required_argument, nullptr, O_GROUP},
      {"auth-domain", required_argument, nullptr, O_AUTH_DOMAIN},
      {"home-dir", required_argument, nullptr, O_HOME_DIR},
      {"profile-path", required_argument, nullptr, O_PROFILE_PATH},
      {"org-unit", required_argument, nullptr, O_ORG_UNIT},
      {"home-drive", required_argument, nullptr, O_HOME_DRIVE},
      {"agent-home-dir", required_argument, nullptr, O_AGENT_HOME_DIR},
      {"password-file", required_argument, nullptr, O_PASSWORD_FILE},
      {"no-password", no_argument, nullptr, O_NO_PASSWORD},
      {"message", required_argument, nullptr, O_MESSAGE},
      {"return-logon-data", no_argument, nullptr, O_RETURN_LOGON_DATA},
      {"ldr-version", required_argument, nullptr, O_LDR_VERSION},
      {"attribute", required_argument, nullptr, O_ATTRIBUTE},
      {"help", no_argument, nullptr, O_HELP},
      {nullptr, 0, nullptr, 0},
  };

  // The request's clientName, clientVersion and buildDate are preset here and can each be
  // overridden by an option. All other defaults come from the Settings and SyncUserRequest types.
  SyncUserClient::Settings settings;
  SyncUserRequest request;
  request.clientName = "velk_syncuser";
  request.clientVersion = VELK_VERSION_TEXT;
  request.buildDate = __DATE__;
  // These flags tell whether an option appeared at all, because the stored values already hold
  // defaults.
  bool portGiven = false;
  bool userGiven = false;
  bool waitGiven = false;
  CUINT4 waitMs = 0;
  std::string passwordFile;
  bool noPassword = false;
  bool returnLogonData = false;
  CUINT4 message = TOKEN_SYNCUSER;
  CUINT4 ldrVersion = 1;
  std::vector<std::string> attributes;

  // Prints its own message naming the option, so the caller only has to return EXIT_USAGE.
  auto number = [](const char* name, const char* text, CUINT4* out) {
    if (parseNumber(text, out)) return true;
    std::fprintf(stderr, "velk_syncuser: --%s wants a number from 0 to 4294967295, not '%s'\n", name, text);
    return false;
  };

  // Silences getopt's own messages. Unknown options and missing values come back as '?' and are
  // reported by the default case.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
    switch (c) {
      case O_HOST:
        settings.host = optarg;
        break;
      case O_PORT:
        // Parsed as a 32-bit number first and then narrowed to a TCP port: 0 and 70000 are both
        // refused.
        if (!number("port", optarg, &settings.port)) return EXIT_USAGE;
        if (settings.port == 0 || settings.port > 65535)
          return usageError("--port %s is no TCP port", optarg);
        portGiven = true;
        break;
      case O_CERT:
        settings.certFile = optarg;
        break;
      case O_KEY:
        settings.keyFile = optarg;
        break;
      case O_CA:
        settings.caFile = optarg;
        break;
      case O_PEER:
        if (std::strcmp(optarg, "agent") == 0) {
          settings.peer = SyncUserClient::Peer::Agent;
        } else if (std::strcmp(optarg, "proxy") == 0) {
          settings.peer = SyncUserClient::Peer::Proxy;
        } else {
          return usageError("--peer takes agent or proxy, not '%s'", optarg);
        }
        break;
      case O_CHECK_NAME:
        settings.checkName = true;
        break;
      case O_CONNECT_TIMEOUT:
        if (!number("connect-timeout", optarg, &settings.connectTimeoutMs)) return EXIT_USAGE;
        break;
      case O_WAIT:
        if (!number("wait", optarg, &waitMs)) return EXIT_USAGE;
        waitGiven = true;
        break;
      case O_CLIENT_TYPE:
        if (!number("client-type", optarg, &request.clientType)) return EXIT_USAGE;
        break;
      case O_FLAGS:
        // Replaces the whole requestFlags value. RETURNLOGONDATA is ORed in only after the loop,
        // so --return-logon-data works in either order.
        if (!number("flags", optarg, &request.requestFlags)) return EXIT_USAGE;
        break;
      case O_BUDGET:
        if (!number("budget", optarg, &request.timeBudgetMs)) return EXIT_USAGE;
        break;
      case O_CLIENT_NAME:
        request.clientName = optarg;
        break;
      case O_CLIENT_VERSION:
        request.clientVersion = optarg;
        break;
      case O_BUILD_DATE:
        request.buildDate = optarg;
        break;
      case O_USER:
        request.userName = optarg;
        userGiven = true;
        break;
      case O_FIRST_NAME:
        request.firstName = optarg;
        break;
      case O_SURNAME:
        request.surname = optarg;
        break;
      case O_GROUP:
        // Each --group appends one group, so repeating it builds the list in command-line order.
        request.groups.push_back(optarg);
        break;
      case O_AUTH_DOMAIN:
        request.authDomain = optarg;
        break;
      case O_HOME_DIR:
        request.homeDirPath = optarg;
        break;
      case O_PROFILE_PATH:
        request.profilePath = optarg;
        break;
      case O_ORG_UNIT:
        request.orgUnit = optarg;
        break;
      case O_HOME_DRIVE:
        request.homeDirDrive = optarg;
        break;
      case O_AGENT_HOME_DIR:
        request.agentHomeDirPath = optarg;
        break;
      case O_PASSWORD_FILE:
        passwordFile = optarg;
        break;
      case O_NO_PASSWORD:
        noPassword = true;
        break;
      case O_MESSAGE:
        if (!number("message", optarg, &message)) return EXIT_USAGE;
        // Only the three message numbers the code can build are accepted; any other number is a
        // usage error.
        if (message != TOKEN_SYNCUSER && message != TOKEN_LDR_ATTRIBUTES_REQUEST &&
            message != TOKEN_LDR_SYNC_REQUEST)
          return usageError("--message takes 1, 300 or 302, not '%s'", optarg);
        break;
      case O_RETURN_LOGON_DATA:
        returnLogonData = true;
        break;
      case O_LDR_VERSION:
        if (!number("ldr-version", optarg, &ldrVersion)) return EXIT_USAGE;
        break;
      case O_ATTRIBUTE:
        // Only the presence of '=' is checked, so "a=" and "=b" are kept as they are.
        if (std::strchr(optarg, '=') == nullptr)
          return usageError("--attribute wants NAME=VALUE, not '%s'", optarg);
        attributes.push_back(optarg);
        break;
      case 'h':
      case O_HELP:
        std::fputs(kUsage, stdout);
        return EXIT_ANSWER_OK;
      default:
        // argv[optind - 1] is the word getopt_long stopped at: the unknown option, or the option
        // whose value is missing.
        return usageError("unknown option or missing value: %s", argv[optind - 1]);
    }
  }
  // getopt_long moves non-option words to the end, so any leftover word anywhere on the line is
  // refused. A password typed as an argument is never sent.
  if (optind < argc)
    return usageError("unexpected argument '%s' (the password is never an argument)", argv[optind]);
  if (!portGiven) return usageError("%s", "--port is required");
  bool syncUser = message == TOKEN_SYNCUSER;
  if (syncUser && !userGiven) return usageError("%s", "--user is required");
  // Messages 300 and 302 refuse --user and --password-file, while --no-password stays allowed
  // since it sends nothing.
  if (!syncUser && (userGiven || !passwordFile.empty()))
    return usageError("%s", "--message 300 and 302 carry no user data: no --user, no password");
  if (message != TOKEN_LDR_SYNC_REQUEST && !attributes.empty())
    return usageError("%s", "--attribute belongs to --message 302");
  // Applied after parsing so that --flags cannot clear it again.
  if (returnLogonData) request.requestFlags |= REQUEST_RETURNLOGONDATA;
  // Checked after the message checks, so a usage error about the message is reported before
  // missing TLS files.
  if (settings.certFile.empty() || settings.keyFile.empty() || settings.caFile.empty())
    return usageError("%s", "--cert, --key and --ca are required (mutual TLS)");
  if (noPassword && !passwordFile.empty())
    return usageError("%s", "--no-password and --password-file exclude each other");

  if (!passwordFile.empty()) {
    // The "e" mode flag is glibc's close-on-exec, so the file descriptor does not leak to any
    // child process.
    FILE* f = std::fopen(passwordFile.c_str(), "re");
    if (f == nullptr) {
      std::fprintf(stderr, "velk_syncuser: cannot open the password file %s: %s\n", passwordFile.c_str(),
                   std::strerror(errno));
      return EXIT_USAGE;
    }
    // Only the first line is used. An empty file yields an empty password, and readLine returns
    // true for it.
    bool ok = readLine(f, &request.password);
    std::fclose(f);
    if (!ok) {
      std::fprintf(stderr, "velk_syncuser: cannot read the password file %s\n", passwordFile.c_str());
      return EXIT_USAGE;
    }
  } else if (syncUser && !noPassword && (request.requestFlags & REQUEST_KIND_MASK) == REQUEST_KIND_FULL) {
    if (!readPasswordFromStdin(&request.password)) {
      std::fprintf(stderr, "velk_syncuser: cannot read the password from standard input\n");
      return EXIT_USAGE;
    }
  }
  if (!waitGiven)
    waitMs = request.timeBudgetMs > 0xFFFFFFFFu - 2000 ? 0xFFFFFFFFu : request.timeBudgetMs + 2000;

  // Both init calls come before the client is built. The matching cleanup runs on every path
  // before the result is looked at.
  Velk::Security::CryptoProviderOpenSSL::init();
  Velk::Security::CryptoProviderOpenSSL::threadInit();
  SyncUserAnswer answer;
  LdrAttributesAnswer attributesAnswer;
  std::string why;
  SyncUserClient client(settings);
  SyncUserClient::Failure failure;
  // Message 300 exchanges a raw token and decodes it here. A decoding exception becomes BadAnswer,
  // which leads to exit status 5.
  if (message == TOKEN_LDR_ATTRIBUTES_REQUEST) {
    Velk::DynToken::DynToken received(0);
    failure = client.exchangeToken(buildAttributesRequest(ldrVersion, request.timeBudgetMs), waitMs,
                                   &received, &why);
    if (failure == SyncUserClient::Failure::None) {
      try {
        attributesAnswer = readAttributesAnswer(received);
      } catch (const Velk::Exception& e) {
        why = "unreadable answer: " + describeException(e);
        failure = SyncUserClient::Failure::BadAnswer;
      }
    }
  } else {
    // Message 302 is built from the budget and the attributes alone. The user fields of request
    // are not sent with it.
    Velk::DynToken::DynToken sent =
        syncUser ? buildSyncUserRequest(request) : buildLdapSyncRequest(request.timeBudgetMs, attributes);
    failure = client.exchange(sent, waitMs, &answer, &why);
  }
  Velk::Security::CryptoProviderOpenSSL::threadCleanup();
  Velk::Security::CryptoProviderOpenSSL::cleanup();

  // Every failure prints the client's reason to standard error and returns its own status. Only
  // None goes on to print the answer.
  switch (failure) {
    case SyncUserClient::Failure::None:
      break;
    case SyncUserClient::Failure::Connect:
      std::fprintf(stderr, "velk_syncuser: %s\n", why.c_str());
      return EXIT_NO_CONNECTION;
    case SyncUserClient::Failure::NoAnswer:
      std::fprintf(stderr, "velk_syncuser: %s\n", why.c_str());
      return EXIT_NO_ANSWER;
    case SyncUserClient::Failure::BadAnswer:
      std::fprintf(stderr, "velk_syncuser: %s\n", why.c_str());
      return EXIT_BAD_ANSWER;
  }

  // For message 300, any decoded answer counts as success. A proxy answer succeeds only on
  // PSTATUS_OK, whatever its domain statuses say. An agent answer succeeds when its RESULT_OK bit
  // is set.
  bool success;
  if (message == TOKEN_LDR_ATTRIBUTES_REQUEST) {
    for (const std::string& name : attributesAnswer.attributeNames)
      std::printf("attributeName: %s\n", name.c_str());
    std::printf("groupTypes: %u\n", attributesAnswer.groupTypes);
    success = true;
  } else if (answer.hasProxyStatus) {
    std::printf("PStatus: 0x%08X %s\n", answer.pStatus, proxyStatusName(answer.pStatus).c_str());
    std::printf("AuthStatus: 0x%08X\n", answer.authStatus);
    std::printf("proxyHost: %s\n", answer.proxyHost.c_str());
    for (const SyncDomainStatus& d : answer.domainStatusList) {
      std::printf("domainStatus: domain=%s agentName=%s AStatus=0x%08X %s\n", d.domain.c_str(),
                  d.agentName.c_str(), d.aStatus, resultFlagNames(d.aStatus).c_str());
    }
    if (answer.hasUserData) printUserData(answer.userData);
    success = answer.pStatus == PSTATUS_OK;
  } else {
    printDomainStatus(answer.domainStatus);
    success = (answer.domainStatus.aStatus & RESULT_OK) != 0;
  }
  std::fflush(stdout);
  return success ? EXIT_ANSWER_OK : EXIT_ANSWER_FAILED;
}
