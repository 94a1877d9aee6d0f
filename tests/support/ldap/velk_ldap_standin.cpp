// A stand-in for the LDAP helper program "velk_ldap", for tests of the proxy's LDAP verification.
// It is not part of the product and speaks no LDAP: it plays the helper's side of the contract.
//
//   velk_ldap g 80 <key> <level>
//
// It attaches the System V segment of the key, checks its size (1,103,172 bytes) and the request
// marker, records what it read into "./velk_ldap_standin.record" (one "name=value" line each) and
// writes the answer that "./velk_ldap_standin.conf" asks for (lines "name=value", all optional):
//   exit=N          exit status (default 0)         signal=N   end by this signal after answering
//   sleepMs=N       wait before answering            stderr=T   write T to standard error
//   password=P      a request password other than P gets exit status 49 ("Invalid credentials")
//   surname= firstName= profilePath= homeDirPath= homeDirDrive= orgUnit= directoryText=   texts
//   group=G (repeated)  groupCount=N    directory=D (repeated)  directoryCount=N
//   sync=NAME=VALUE (repeated) syncCount=N    attr=NAME=VALUE (repeated) attrCount=N
//   ouResult=K=TEXT  the result part of organisational-unit slot K
//   unterminated=1  texts fill their whole field with no terminator
// The offsets below are written from the helper's side of the contract on purpose, not taken from
// the proxy's header, so that a wrong offset there shows in the tests.
#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Velk/ByteCodec.h"

namespace {

constexpr size_t kSize = 1103172;
constexpr uint32_t kMarker = 0x564B4C44;

std::multimap<std::string, std::string> scenario;

std::string setting(const std::string& name, const std::string& fallback = "") {
  auto it = scenario.find(name);
  return it == scenario.end() ? fallback : it->second;
}
std::vector<std::string> settings(const std::string& name) {
  std::vector<std::string> out;
  auto range = scenario.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}
bool unterminated() { return setting("unterminated") == "1"; }

[[noreturn]] void fail(int status, const char* text) {
  fprintf(stderr, "%s\n", text);
  exit(status);
}

// UTF-16 text of width units at p, as UTF-8.
std::string units(const unsigned char* p, size_t width) {
  std::string out;
  for (size_t i = 0; i < width; ++i) {
    unsigned u = Velk::peekU16LE(p + 2 * i);
    if (u == 0) break;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | u >> 12);
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string bytes(const unsigned char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<uint16_t> decode(const std::string& text) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 || i + 1 >= text.size()) {
      out.push_back(c);
      i += 1;
    } else if (c < 0xE0 || i + 2 >= text.size()) {
      out.push_back(static_cast<uint16_t>((c & 0x1F) << 6 | (text[i + 1] & 0x3F)));
      i += 2;
    } else {
      out.push_back(
          static_cast<uint16_t>((c & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F)));
      i += 3;
    }
  }
  return out;
}

// Writes text into a field of width units: terminated and cut to fit, or, when unterminated,
// repeated to fill the whole field.
void putUnits(unsigned char* p, size_t width, const std::string& text) {
  std::vector<uint16_t> u = decode(text.empty() && unterminated() ? "x" : text);
  memset(p, 0, width * 2);
  for (size_t i = 0; i < width; ++i) {
    if (!unterminated() && (i >= u.size() || i + 1 == width)) break;
    Velk::pokeU16LE(p + 2 * i, u[i % u.size()]);
  }
}
void putBytes(unsigned char* p, size_t width, const std::string& text) {
  std::string t = text.empty() && unterminated() ? "x" : text;
  memset(p, 0, width);
  for (size_t i = 0; i < width; ++i) {
    if (!unterminated() && (i >= t.size() || i + 1 == width)) break;
    p[i] = static_cast<unsigned char>(t[i % t.size()]);
  }
}

std::pair<std::string, std::string> split(const std::string& pair) {
  size_t eq = pair.find('=');
  if (eq == std::string::npos) return {pair, ""};
  return {pair.substr(0, eq), pair.substr(eq + 1)};
}

uint32_t number(const std::string& name, uint32_t fallback) {
  std::string v = setting(name);
  return v.empty() ? fallback : static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || strcmp(argv[1], "g") != 0 || strcmp(argv[2], "80") != 0)
    fail(2, "usage: velk_ldap g 80 <key> <level>");
  {
    std::ifstream conf("velk_ldap_standin.conf");
    std::string line;
    while (std::getline(conf, line)) {
      auto [name, value] = split(line);
      if (!name.empty()) scenario.emplace(name, value);
    }
  }
  const key_t key = static_cast<key_t>(strtoul(argv[3], nullptr, 10));
  int id = shmget(key, 0, 0);
  if (id < 0) fail(3, "no segment for the key");
  struct shmid_ds info;
  if (shmctl(id, IPC_STAT, &info) != 0) fail(3, "cannot read the segment");
  if (info.shm_segsz != kSize) fail(3, "segment of the wrong size");
  auto* shm = static_cast<unsigned char*>(shmat(id, nullptr, 0));
  if (shm == reinterpret_cast<unsigned char*>(-1)) fail(3, "cannot attach the segment");
  if (Velk::peekU32LE(shm + 453560) != kMarker) fail(4, "no request marker");

  {
    std::ofstream rec("velk_ldap_standin.record");
    char mode[16];
    snprintf(mode, sizeof mode, "%o", info.shm_perm.mode & 0777);
    rec << "key=" << argv[3] << "\nlevel=" << argv[4] << "\nmode=" << mode << "\nowner=" << info.shm_perm.uid
        << "\nuserName=" << bytes(shm + 453048, 64) << "\npassword=" << bytes(shm + 453176, 64)
        << "\nwebNewPassword=" << bytes(shm + 453240, 320) << "\nflags=" << Velk::peekU32LE(shm + 1103168)
        << "\norgUnit=" << units(shm + 204728, 258)
        << "\nsyncAttributeCount=" << Velk::peekU32LE(shm + 409872)
        << "\nrequestedCount=" << Velk::peekU32LE(shm + 430676) << "\n";
    for (uint32_t i = 0; i < 20; ++i) {
      std::string name = units(shm + 430680 + 520 * i, 260);
      if (!name.empty()) rec << "requested=" << name << "\n";
      if (Velk::peekU16LE(shm + 441080 + 520 * i) != 0) rec << "valueNotCleared=" << i << "\n";
    }
    for (uint32_t k = 0; k < 10; ++k) {
      const unsigned char* slot = shm + 363984 + 1536 * k;
      if (Velk::peekU16LE(slot) == 0 && Velk::peekU16LE(slot + 1024) == 0) continue;
      rec << "ou" << k << "=" << units(slot, 256) << "|" << units(slot + 512, 256) << "|"
          << units(slot + 1024, 256) << "\n";
    }
    if (!rec) fail(5, "cannot write the record");
  }

  if (scenario.count("password") != 0 && setting("password") != bytes(shm + 453176, 64)) {
    shmdt(shm);
    fail(49, "Invalid credentials");
  }
  if (uint32_t ms = number("sleepMs", 0)) usleep(static_cast<useconds_t>(ms) * 1000);

  putUnits(shm + 1095640, 256, setting("surname"));
  putUnits(shm + 1096152, 256, setting("firstName"));
  putUnits(shm + 1093568, 260, setting("profilePath"));
  putUnits(shm + 1094088, 260, setting("homeDirPath"));
  putUnits(shm + 1094608, 516, setting("homeDirDrive"));
  if (scenario.count("orgUnit")) putUnits(shm + 204728, 258, setting("orgUnit"));
  putBytes(shm + 453112, 64, setting("directoryText"));

  std::vector<std::string> groups = settings("group");
  for (size_t g = 0; g < groups.size() && g < 5000; ++g) putUnits(shm + 453564 + 128 * g, 64, groups[g]);
  Velk::pokeU32LE(shm + 1093564, number("groupCount", static_cast<uint32_t>(groups.size())));
  std::vector<std::string> entries = settings("directory");
  for (size_t j = 0; j < entries.size() && j < 260; ++j) putBytes(shm + 1096668 + 25 * j, 25, entries[j]);
  Velk::pokeU32LE(shm + 1096664, number("directoryCount", static_cast<uint32_t>(entries.size())));

  std::vector<std::string> sync = settings("sync");
  for (size_t i = 0; i < sync.size() && i < 20; ++i) {
    putUnits(shm + 409876 + 520 * i, 260, split(sync[i]).first);
    putUnits(shm + 420276 + 520 * i, 260, split(sync[i]).second);
  }
  Velk::pokeU32LE(shm + 409872, number("syncCount", static_cast<uint32_t>(sync.size())));
  std::vector<std::string> attrs = settings("attr");
  for (size_t i = 0; i < attrs.size() && i < 20; ++i) {
    putUnits(shm + 430680 + 520 * i, 260, split(attrs[i]).first);
    putUnits(shm + 441080 + 520 * i, 260, split(attrs[i]).second);
  }
  Velk::pokeU32LE(shm + 430676, number("attrCount", static_cast<uint32_t>(attrs.size())));
  for (const std::string& r : settings("ouResult")) {
    auto [slot, text] = split(r);
    putUnits(shm + 363984 + 1536 * (strtoul(slot.c_str(), nullptr, 10) % 10) + 1024, 256, text);
  }
  shmdt(shm);

  std::string text = setting("stderr");
  if (!text.empty()) fprintf(stderr, "%s\n", text.c_str());
  if (uint32_t sig = number("signal", 0)) {
    fflush(stderr);
    kill(getpid(), static_cast<int>(sig));
    fail(100, "the signal did not end the helper");
  }
  return static_cast<int>(number("exit", 0));
}
