// A PAM module that answers as a test's script says, so that a PAM caller can be driven through
// every result code and conversation with the real libpam in between. Used from a PAM
// configuration directory (pam_start_confdir) with the lines
//   auth     required <this module> script=<file> trace=<file>
//   account  required <this module> script=<file> trace=<file>
//   password required <this module> script=<file> trace=<file>
//
// Script: one line per call, "<phase> <result> [<talk>...]", phase "auth", "account" or
// "password". The nth call of a phase takes the nth line of that phase; the last one holds for
// every later call. A talk is one conversation call made before the module returns:
//   prompt          one PAM_PROMPT_ECHO_OFF
//   many=<n>        n PAM_PROMPT_ECHO_OFF in one call
//   error=<text>    one PAM_ERROR_MSG
//   info=<text>     one PAM_TEXT_INFO
//   style=<n>       one message of style n
// Trace: one line per call, "<phase> <result>", then per talk " conv:<rc>:<reply>/<reply>/...",
// an absent reply written as "-". The password phase counts only its update pass (the
// preliminary check always succeeds).
#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Args {
  std::string script;
  std::string trace;
};

Args parseArgs(int argc, const char** argv) {
  Args a;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("script=", 0) == 0) a.script = arg.substr(7);
    if (arg.rfind("trace=", 0) == 0) a.trace = arg.substr(6);
  }
  return a;
}

size_t callsSoFar(const std::string& trace, const std::string& phase) {
  std::ifstream in(trace);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.rfind(phase + " ", 0) == 0;
  return n;
}

std::vector<std::string> scriptLine(const std::string& script, const std::string& phase, size_t index) {
  std::ifstream in(script);
  std::string line;
  std::vector<std::string> chosen;
  size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() < 2 || w[0] != phase) continue;
    if (n++ <= index) chosen = w;
  }
  return chosen;
}

std::string talk(pam_handle_t* pamh, const std::string& what) {
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr) return " conv:none";
  const auto* conv = static_cast<const pam_conv*>(item);

  int count = 1;
  int style = PAM_PROMPT_ECHO_OFF;
  std::string text = "Password: ";
  if (what.rfind("many=", 0) == 0) {
    count = std::atoi(what.c_str() + 5);
  } else if (what.rfind("error=", 0) == 0) {
    style = PAM_ERROR_MSG;
    text = what.substr(6);
  } else if (what.rfind("info=", 0) == 0) {
    style = PAM_TEXT_INFO;
    text = what.substr(5);
  } else if (what.rfind("style=", 0) == 0) {
    style = std::atoi(what.c_str() + 6);
  }
  std::vector<pam_message> messages(count > 0 ? count : 1);
  std::vector<const pam_message*> pointers;
  for (pam_message& m : messages) {
    m.msg_style = style;
    m.msg = text.c_str();
    pointers.push_back(&m);
  }
  pam_response* replies = nullptr;
  int rc = conv->conv(count, pointers.data(), &replies, conv->appdata_ptr);
  std::string out = " conv:" + std::to_string(rc) + ":";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += "/";
    const char* reply = replies != nullptr ? replies[i].resp : nullptr;
    out += reply != nullptr ? reply : "-";
    if (replies != nullptr) free(replies[i].resp);
  }
  free(replies);
  return out;
}

int answer(pam_handle_t* pamh, const char* phase, int argc, const char** argv) {
  Args args = parseArgs(argc, argv);
  std::vector<std::string> line = scriptLine(args.script, phase, callsSoFar(args.trace, phase));
  if (line.empty()) return PAM_SYSTEM_ERR;
  int result = std::atoi(line[1].c_str());
  std::string traced = std::string(phase) + " " + std::to_string(result);
  for (size_t i = 2; i < line.size(); ++i) traced += talk(pamh, line[i]);
  std::ofstream(args.trace, std::ios::app) << traced << "\n";
  return result;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
  return answer(pamh, "auth", argc, argv);
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int argc, const char** argv) {
  return answer(pamh, "account", argc, argv);
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  if (flags & PAM_PRELIM_CHECK) return PAM_SUCCESS;
  return answer(pamh, "password", argc, argv);
}

}  // extern "C"
