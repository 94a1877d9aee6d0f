// The sandbox that every system test runs in: account changes stay inside, the host stays untouched,
// and the test hosts, loopback, PID 1 and the syslog socket behave as the daemons' tests expect.
#include "tests/support/Sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/SyslogCapture.h"

namespace {

using Velk::Testing::SyslogCapture;
using Velk::Testing::SyslogLine;

// Compared with the f_type that statfs reports, to tell that a directory is a tmpfs mount of its
// own.
const long kTmpfsMagic = 0x01021994;

// A file that cannot be opened yields an empty string, which the checks read as not visible.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The set holds "." and ".." too; a directory that cannot be opened gives an empty set.
std::set<std::string> listDir(const std::string& path) {
  std::set<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

bool hasAccountLine(const std::string& file, const std::string& user) {
  // The leading newline lets the first line match as well as later ones, and the colon keeps
  // "velksbx1" from matching a line for "velksbx10".
  return ("\n" + file).find("\n" + user + ":") != std::string::npos;
}

TEST(Sandbox, UseraddChangesThePrivateAccountFilesOnly) {
  const std::string user = "velksbx1";
  const std::string hostEtc = Velk::Testing::hostEtcDir();
  const std::string hostHome = Velk::Testing::hostHomeDir();
  ASSERT_FALSE(hostEtc.empty());
  ASSERT_FALSE(hostHome.empty());
  const char* files[] = {"passwd", "shadow", "group", "gshadow"};
  // Kept byte for byte so that any change useradd makes to the host's four account files shows
  // after the run.
  std::string before[4];
  for (int i = 0; i < 4; ++i) before[i] = readFile(hostEtc + "/" + files[i]);
  ASSERT_FALSE(before[0].empty()) << "the host's passwd is not visible at " << hostEtc;
  ASSERT_FALSE(hasAccountLine(before[0], user)) << user << " exists on the host; the test needs it absent";
  std::set<std::string> hostHomeBefore = listDir(hostHome);

  // The shadow tools replace /etc/passwd by rename: this fails unless /etc is a directory of its own.
  ASSERT_EQ(0, std::system(("useradd -m -s /bin/sh -c 'sandbox test' " + user).c_str()));

  // getpwnam goes through nsswitch, which the sandbox limits to files, so it finds the entry in
  // the private /etc.
  passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(nullptr, pw);
  EXPECT_STREQ(("/home/" + user).c_str(), pw->pw_dir);
  EXPECT_TRUE(hasAccountLine(readFile("/etc/passwd"), user));
  EXPECT_TRUE(hasAccountLine(readFile("/etc/shadow"), user));
  struct stat st;
  ASSERT_EQ(0, stat(pw->pw_dir, &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A home owned by the new uid shows that useradd -m made it inside the sandbox.
  EXPECT_EQ(pw->pw_uid, st.st_uid);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(before[i], readFile(hostEtc + "/" + files[i])) << files[i];
  EXPECT_EQ(hostHomeBefore, listDir(hostHome));
  EXPECT_EQ(0u, listDir(hostHome).count(user));

  // The host's views cannot be written even by mistake.
  int fd = open((hostEtc + "/passwd").c_str(), O_WRONLY | O_APPEND);
  // The host's etc is mounted read-only, so the open fails with EROFS; the close only runs when
  // that expectation fails.
  EXPECT_LT(fd, 0);
  EXPECT_EQ(EROFS, errno);
  if (fd >= 0) close(fd);
}

TEST(Sandbox, CoversTheDirectoriesTheTestsWriteWithTmpfs) {
  for (const char* dir : {"/home", "/var/mail", "/var/lib/samba", "/var/lib/samba/private", "/run/samba",
                          "/var/log/samba", "/var/cache/samba", "/dev/shm", "/etc"}) {
    SCOPED_TRACE(dir);
    struct statfs fs;
    // Each directory is checked by itself: /var/lib/samba/private must be a tmpfs of its own, not
    // only lie inside /var/lib/samba.
    ASSERT_EQ(0, statfs(dir, &fs));
    EXPECT_EQ(kTmpfsMagic, static_cast<long>(fs.f_type));
    std::string probe = std::string(dir) + "/velk-sandbox-probe";
    // O_EXCL makes a probe left over from an earlier run fail the check; the unlink afterwards
    // leaves none behind.
    int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << "not writable";
    if (fd >= 0) close(fd);
    unlink(probe.c_str());
  }
  // Nothing answers on the syslog socket until a test binds its own.
  struct stat st;
  // lstat also sees a dangling symlink, so /dev/log must not exist in any form.
  EXPECT_NE(0, lstat("/dev/log", &st));
}

TEST(Sandbox, TestHostsResolveAndAnswerOnLoopback) {
  char name[256] = {};
  // One byte is kept free because gethostname need not end a truncated name with a NUL; the buffer
  // is zeroed.
  ASSERT_EQ(0, gethostname(name, sizeof name - 1));
  EXPECT_STREQ(Velk::Testing::kAgent1Name, name);

  for (const auto& host : Velk::Testing::kTestHosts) {
    for (const char* n : {host.name, host.shortName}) {
      SCOPED_TRACE(n);
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      ASSERT_EQ(0, getaddrinfo(n, nullptr, &hints, &res));
      char addr[INET_ADDRSTRLEN];
      // Only the first result is checked; it must be the host's own loopback address, for both its
      // names.
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, addr, sizeof addr);
      EXPECT_STREQ(host.address, addr);
      freeaddrinfo(res);
    }
  }

  // A listener on one test host's address is reached from another's.
  int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0 from a{}, so bind picks a free one and getsockname writes it back into a for
  // the connect.
  inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
  ASSERT_EQ(0, bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(srv, 1));
  socklen_t len = sizeof a;
  getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.5", &from.sin_addr);
  ASSERT_EQ(0, bind(cli, reinterpret_cast<sockaddr*>(&from), sizeof from));
  EXPECT_EQ(0, connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a));
  close(cli);
  close(srv);

  // Only loopback: no test can reach, or be reached from, another machine.
  struct if_nameindex* ifs = if_nameindex();
  ASSERT_NE(nullptr, ifs);
  std::set<std::string> names;
  // The array ends at the entry whose index is 0.
  for (struct if_nameindex* i = ifs; i->if_index != 0; ++i) names.insert(i->if_name);
  if_freenameindex(ifs);
  EXPECT_EQ(std::set<std::string>{"lo"}, names);
}

TEST(Sandbox, InstallsTheProjectsPamServiceAndSmbConf) {
  // VELK_SOURCE_DIR is joined to the path as adjacent string literals, so it must be a string
  // macro.
  EXPECT_EQ(readFile(VELK_SOURCE_DIR "/dist/pam.d/velktva_sys"), readFile("/etc/pam.d/velktva_sys"));
  EXPECT_EQ(readFile(VELK_SOURCE_DIR "/tools/sandbox.d/smb.conf"), readFile("/etc/samba/smb.conf"));
  // Names and accounts come from the private files only.
  std::string nss = readFile("/etc/nsswitch.conf");
  for (const char* db : {"passwd", "group", "shadow", "hosts"}) {
    SCOPED_TRACE(db);
    // The newline found in the prefixed text sits at the same index as the line's start in nss; a
    // first line gives 0.
    size_t at = ("\n" + nss).find("\n" + std::string(db) + ":");
    ASSERT_NE(std::string::npos, at);
    // When the last line has no newline, npos - at is clamped by substr to the rest of the text.
    std::string line = nss.substr(at, nss.find('\n', at) - at);
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string w, all;
    while (words >> w) all += (all.empty() ? "" : " ") + w;
    EXPECT_EQ("files", all);
  }
}

// A daemon forks twice and its first child exits: the daemon is handed to PID 1, which must reap it
// when it stops, or a test that waits for the daemon to end would see a zombie that never goes.
TEST(Sandbox, OrphanedDaemonsAreReaped) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    pid_t daemon = fork();
    if (daemon == 0) {
      // The grandchild outlives the first child by 100 ms, so it is orphaned and handed to PID 1
      // before it ends.
      usleep(100 * 1000);
      _exit(0);
    }
    (void)!write(fds[1], &daemon, sizeof daemon);
    _exit(0);
  }
  close(fds[1]);
  pid_t daemon = 0;
  // The read blocks until the first child wrote the pid, so the pid is known before that child is
  // reaped.
  ASSERT_EQ(static_cast<ssize_t>(sizeof daemon), read(fds[0], &daemon, sizeof daemon));
  close(fds[0]);
  int status;
  ASSERT_EQ(first, waitpid(first, &status, 0));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // kill with signal 0 also succeeds for a zombie, so the loop ends only once PID 1 has reaped the
  // process.
  while (kill(daemon, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(0, kill(daemon, 0)) << "process " << daemon << " is still there (a zombie?)";
}

TEST(SyslogCaptureTest, ReceivesWhatTheCLibrarySends) {
  SyslogCapture capture;
  // LOG_NDELAY connects at once, before the first message, so the capture's socket is reached from
  // the start.
  openlog("velktva_sys", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
  syslog(LOG_INFO, "%s", "first line");
  // More than a default socket queue holds, while nobody waits: senders must not block.
  for (int i = 0; i < 50; ++i) syslog(LOG_ERR, "line %d", i);
  closelog();

  auto first = capture.waitForText("first line", 5000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(LOG_LOCAL1, first->facility);
  EXPECT_EQ(LOG_INFO, first->severity);
  EXPECT_EQ("velktva_sys", first->ident);
  EXPECT_EQ(getpid(), first->pid);
  EXPECT_EQ("first line", first->text);
  EXPECT_FALSE(first->timestamp.empty());
  auto last = capture.waitForText("line 49", 5000);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(LOG_ERR, last->severity);
  auto all = capture.lines();
  // One info line plus the 50 error lines: 51 lines carry this process's pid.
  EXPECT_EQ(51, std::count_if(all.begin(), all.end(), [](const SyslogLine& l) { return l.pid == getpid(); }));
  // A text never sent returns no value once the 50 ms wait ends.
  EXPECT_FALSE(capture.waitForText("never sent", 50).has_value());
}

TEST(SyslogCaptureTest, SplitsRawLines) {
  struct Case {
    const char* raw;
    int facility, severity;
    const char* timestamp;
    const char* ident;
    long pid;
    const char* text;
  };
  // The priority holds facility plus severity: 142 is LOG_LOCAL1 (136) plus LOG_INFO (6), 139 is
  // 136 plus LOG_ERR (3), 13 is LOG_USER (8) plus LOG_NOTICE (5) and 14 is 8 plus LOG_INFO (6).
  const Case cases[] = {
      {"<142>Nov  1 12:03:04 velktva_sys[812]: SIGINT received", LOG_LOCAL1, LOG_INFO, "Nov  1 12:03:04",
       "velktva_sys", 812, "SIGINT received"},
      {"<139>Dec 24 23:59:59 VelkTVP: a: b", LOG_LOCAL1, LOG_ERR, "Dec 24 23:59:59", "VelkTVP", -1, "a: b"},
      {"<13>velkseca_sys[7]: no time stamp\n", LOG_USER, LOG_NOTICE, "", "velkseca_sys", 7, "no time stamp"},
      {"<14>Nov  1 12:03:04 text with no tag", LOG_USER, LOG_INFO, "Nov  1 12:03:04", "", -1,
       "text with no tag"},
      {"no header at all", -1, -1, "", "", -1, "no header at all"},
      {"<14>tag[12a]: pid not a number", LOG_USER, LOG_INFO, "", "tag[12a]", -1, "pid not a number"},
      {"<x>velk: bad priority", -1, -1, "", "<x>velk", -1, "bad priority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    SyslogLine l = SyslogLine::parse(c.raw);
    EXPECT_EQ(c.facility, l.facility);
    EXPECT_EQ(c.severity, l.severity);
    EXPECT_EQ(c.timestamp, l.timestamp);
    EXPECT_EQ(c.ident, l.ident);
    EXPECT_EQ(c.pid, l.pid);
    EXPECT_EQ(c.text, l.text);
    // raw is always the input unchanged, whatever the parser made of it.
    EXPECT_EQ(c.raw, l.raw);
  }
}

}  // namespace
