/*
 * Exercises FileHandle, a thin wrapper around a POSIX descriptor whose public fd and mode fields
 * the tests read and sometimes set directly. The open mode and the truncate flag decide whether a
 * file is emptied, appended to, created or required to exist. A refused open leaves fd at -1 but
 * keeps the requested mode, and every call on a closed handle returns 0 or false without touching
 * the caller's buffer. Each test works in its own temporary directory, and umask is narrowed
 * around opens so the permission bits of created files can be checked.
 */
#include "globals/FileHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class FileHandleTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }
  // Reads in binary so embedded NUL bytes and the exact tail compare byte for byte.
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  velktest::TempDir dir_;
};

TEST_F(FileHandleTest, TruncateCreatesAndEmptiesAppendAppends) {
  std::string p = path("log");
  // A umask of 022 clears no bit of 0640, so the 0640 checked below must be the mode that open
  // itself requests.
  mode_t old = umask(022);
  FileHandle f;
  EXPECT_EQ(f.mode, (CUINT4)FileHandle::MODE_NONE);
  ASSERT_TRUE(f.open(p.c_str(), FileHandle::MODE_WRITE, true));
  umask(old);
  // The descriptor must be close-on-exec, so processes started later do not inherit it.
  EXPECT_NE(fcntl(f.fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(f.write("abc", 3), 3);
  EXPECT_EQ(f.size(), 3u);
  // syncClose succeeds and leaves the handle closed, so the same object is reopened below without
  // a new FileHandle.
  EXPECT_TRUE(f.syncClose());
  EXPECT_FALSE(f.isOpen());
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // With truncate false, a write-mode open keeps the three bytes and appends after them.
  ASSERT_TRUE(f.open(p.c_str(), FileHandle::MODE_WRITE, false));
  EXPECT_TRUE(f.seekStart());  // appending writes at the end wherever the offset stands
  EXPECT_EQ(f.write("de", 2), 2);
  f.close();
  EXPECT_EQ(contents(p), "abcde");

  // Reopening with truncate true empties the existing file again.
  ASSERT_TRUE(f.open(p.c_str(), FileHandle::MODE_WRITE, true));
  EXPECT_EQ(f.size(), 0u);
  f.close();
}

TEST_F(FileHandleTest, CreateAppendsToAnExistingFileOrMakesANewOne) {
  std::string p = path("log");
  mode_t old = umask(022);
  FileHandle f;
  // MODE_CREATE added to MODE_WRITE appends to an existing file like a plain write open, but it
  // also creates a missing one with the same 0640 bits.
  ASSERT_TRUE(f.open(p.c_str(), FileHandle::MODE_WRITE | FileHandle::MODE_CREATE, false));
  umask(old);
  EXPECT_EQ(f.write("abc", 3), 3);
  f.close();
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(f.open(p.c_str(), FileHandle::MODE_WRITE | FileHandle::MODE_CREATE, false));
  EXPECT_EQ(f.write("de", 2), 2);
  f.close();
  EXPECT_EQ(contents(p), "abcde");
}

TEST_F(FileHandleTest, RefusedOpensLeaveTheHandleClosed) {
  std::string target = path("target");
  put(target, "keep");
  // The link points at a file with known content, so any truncation or write through the link
  // shows up in the check at the end.
  ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
  struct Case {
    std::string path;
    CUINT4 mode;
    bool truncate;
  } cases[] = {
      {path("new2"), 2, true},  // no such mode: nothing is created
      {path("new3"), 3, true},
      {path("missing"), FileHandle::MODE_WRITE, false},  // appending needs an existing file
      {path("missing"), FileHandle::MODE_READ, false},
      {path("missing"), FileHandle::MODE_READ, true},  // reading never creates
      {path("link"), FileHandle::MODE_WRITE, true},    // never truncate through a symbolic link
      {path("link"), FileHandle::MODE_WRITE | FileHandle::MODE_CREATE, false},  // nor create or append
  };
  // Each refused open must leave fd at -1 while mode still holds the requested value.
  for (const auto& c : cases) {
    FileHandle f;
    EXPECT_FALSE(f.open(c.path.c_str(), c.mode, c.truncate)) << c.path << " mode " << c.mode;
    EXPECT_EQ(f.fd, -1);
    EXPECT_EQ(f.mode, c.mode);
  }
  // No refused case may have created its file, and the link target must still read "keep".
  for (const char* n : {"new2", "new3", "missing"}) EXPECT_FALSE(fs::exists(path(n))) << n;
  EXPECT_EQ(contents(target), "keep");
}

TEST_F(FileHandleTest, ReadingWithTruncateKeepsTheFile) {
  std::string p = path("data");
  put(p, "hello");
  FileHandle f;
  // For a read open the truncate flag has no effect, as the unchanged content checked at the end
  // shows.
  ASSERT_TRUE(f.open(p.c_str(), FileHandle::MODE_READ, true));
  char buf[16] = {};
  EXPECT_EQ(f.read(buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  // At end of file read returns 0 rather than an error.
  EXPECT_EQ(f.read(buf, sizeof buf), 0);
  EXPECT_TRUE(f.seekStart());
  EXPECT_EQ(f.read(buf, 2), 2);
  EXPECT_EQ(contents(p), "hello");
}

TEST_F(FileHandleTest, ClosedHandleFailsEveryCallQuietly) {
  FileHandle f;
  // buf starts as "abcdefg", so the final comparison shows that read and readLine on a closed
  // handle left it untouched.
  char buf[8] = "abcdefg";
  EXPECT_EQ(f.write(buf, 3), 0);
  EXPECT_EQ(f.read(buf, 3), 0);
  EXPECT_FALSE(f.seekEnd());
  EXPECT_FALSE(f.seekStart());
  EXPECT_EQ(f.size(), 0u);
  // syncClose on a handle that was never opened reports success.
  EXPECT_TRUE(f.syncClose());
  EXPECT_EQ(f.readLine(buf, 8), 0);
  EXPECT_FALSE(f.transferBlock(buf, 8));
  f.close();
  EXPECT_STREQ(buf, "abcdefg");
}

TEST_F(FileHandleTest, ReadLineEndsAtCarriageReturnAndStaysInBounds) {
  struct Case {
    const char* content;
    int max;
    // Each entry is what one readLine call stores. A carriage return is stored as a NUL and
    // counted, and the line feed after it is consumed; for example, "\r\nx" gives a single NUL and
    // then "x".
    std::vector<std::string> reads;  // each call's bytes, as stored
  } cases[] = {
      {"abc\r\ndef", 16, {std::string("abc\0", 4), "def", ""}},
      {"ab\ncd", 16, {"ab\ncd", ""}},  // a line feed alone does not end a line
      {"abcdef", 4, {"abcd", "ef"}},   // a full buffer ends the call without a terminator
      {"\r\nx", 16, {std::string("\0", 1), "x"}},
      {"abc", 0, {"", ""}},
      {"abc", -3, {""}},
  };
  for (const auto& c : cases) {
    std::string p = path("lines");
    put(p, c.content);
    FileHandle f;
    ASSERT_TRUE(f.open(p.c_str(), FileHandle::MODE_READ, false));
    for (const auto& want : c.reads) {
      char buf[32];
      memset(buf, '#', sizeof buf);
      // n counts the stored bytes, including the NUL that takes the carriage return's place; a
      // zero or negative n counts as nothing stored.
      int n = f.readLine(buf, c.max);
      EXPECT_EQ(std::string(buf, n > 0 ? n : 0), want) << c.content;
      // Every byte from index max onwards must still be '#'; for a max of zero or less, the whole
      // buffer must stay untouched.
      for (size_t i = c.max > 0 ? c.max : 0; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << c.content;
    }
  }
}

TEST_F(FileHandleTest, TransferBlockMovesTheBytesAfterTheFirstFour) {
  std::string p = path("blocks");
  FileHandle w;
  ASSERT_TRUE(w.open(p.c_str(), FileHandle::MODE_WRITE, true));
  char block[] = "HEADpayload";
  // On a write handle transferBlock writes the block without its first four bytes: 11 bytes minus
  // 4 header bytes leaves the 7 bytes of "payload".
  EXPECT_TRUE(w.transferBlock(block, 11));
  EXPECT_FALSE(w.transferBlock(block, 4));  // nothing to move
  EXPECT_FALSE(w.transferBlock(block, 2));  // shorter than its own header
  w.close();
  EXPECT_EQ(contents(p), "payload");

  FileHandle r;
  ASSERT_TRUE(r.open(p.c_str(), FileHandle::MODE_READ, false));
  // Twelve bytes hold the 11-byte block and a terminator; reading fills positions 4 to 10 and
  // keeps the "xxxx" header.
  char in[12] = "xxxx.......";
  EXPECT_TRUE(r.transferBlock(in, 11));
  EXPECT_STREQ(in, "xxxxpayload");
  EXPECT_FALSE(r.transferBlock(in, 11));  // end of file
}

// A blocking write to a pipe that a signal interrupts returns what it has moved so far; write()
// must go on with the rest.
void onSignal(int) {}

TEST_F(FileHandleTest, WriteContinuesAfterShortWrites) {
  struct sigaction sa = {}, old;
  sa.sa_handler = onSignal;  // no SA_RESTART: the interrupted write returns short
  sigaction(SIGUSR1, &sa, &old);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  // A 1 MiB block with a position-dependent pattern makes lost, repeated or reordered bytes change
  // the received content.
  const std::string data = [] {
    std::string s(1 << 20, 0);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (char)(i * 7 + i / 251);
    return s;
  }();
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, n);
      // The reader sleeps between reads so the pipe fills and the writer blocks, giving the
      // signals blocked writes to interrupt.
      usleep(20);
    }
  });
  std::atomic<bool> done{false};
  // The test thread itself does the write, so the interrupter signals this thread every 200
  // microseconds until write returns.
  pthread_t writer = pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(writer, SIGUSR1);
      usleep(200);
    }
  });

  FileHandle f;
  // The handle wraps the pipe's write end directly; no open is involved.
  f.fd = fds[1];
  f.mode = FileHandle::MODE_WRITE;
  int n = f.write(data.data(), (CUINT4)data.size());
  done = true;
  interrupter.join();
  // Closing the write end gives the reader end of file, so this must happen before reader.join or
  // the join never returns.
  f.close();
  reader.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(n, (int)data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
