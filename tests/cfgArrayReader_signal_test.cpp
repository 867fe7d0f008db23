// A reader ended by SIGINT, SIGTERM or SIGHUP, during extraction or while it
// lives, leaves no temporary directory, and the process still ends with the
// signal's status.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "ArchiveFixture.h"
#include "PeBuilder.h"
#include "TestDirs.h"
#include "cfgArray.h"
#include "runtime/Classes.h"

namespace fs = std::filesystem;
using testsupport::TTempDir;

namespace {

// A stored entry with the date field 0.
std::vector<std::uint8_t> Entry(const std::string& name, const std::string& text) {
  return testsupport::ArchiveBytes({testsupport::StoredEntry(name, text, 0)}, false);
}

// A memory stream that, once read up to Stop, tells the parent through the
// pipe and waits there to be signalled: extraction is then under way.
class TStallingStream : public rtl::TMemoryStream {
public:
  TStallingStream(const std::vector<std::uint8_t>& bytes, std::int64_t stop, int readyFd)
      : Stop(stop), ReadyFd(readyFd) {
    WriteBuffer(bytes);
    SetPosition(0);
  }
  std::int64_t Read(std::span<std::uint8_t> buffer) override {
    if (Position() >= Stop) Stall(ReadyFd);
    return TMemoryStream::Read(
        buffer.first(std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(Stop - Position()))));
  }
  [[noreturn]] static void Stall(int readyFd) {
    const char go = 1;
    if (write(readyFd, &go, 1) != 1) _exit(3);
    for (;;) pause();
  }

private:
  std::int64_t Stop;
  int ReadyFd;
};

TEST(ReaderInterrupted, SignalRemovesTheTreeAndKeepsTheSignalsStatus) {
  std::vector<std::uint8_t> archive = Entry("a\\b\\first.txt", "first");
  const auto stop = static_cast<std::int64_t>(archive.size());
  const auto second = Entry("second.txt", std::string(1000, 's'));
  archive.insert(archive.end(), second.begin(), second.end());
  archive.push_back(0);

  for (const bool during : {true, false}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(during ? "during extraction, " : "while the reader lives, ") + strsignal(signal));
      TTempDir base;
      const fs::path tmp = base.Path() / "tmp";
      fs::create_directory(tmp);
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      const pid_t child = fork();
      if (child == 0) {
        close(ready[0]);
        setenv("TMPDIR", tmp.c_str(), 1);
        const auto limit = during ? stop : static_cast<std::int64_t>(archive.size());
        TCfgArrayReader reader(std::make_unique<TStallingStream>(archive, limit, ready[1]));
        TStallingStream::Stall(ready[1]);
      }
      close(ready[1]);
      char go = 0;
      ASSERT_EQ(read(ready[0], &go, 1), 1);
      close(ready[0]);
      // The child stands inside extraction, reading the headers before it
      // writes a file (or holds the reader): its tree is there.
      std::vector<fs::path> trees(fs::directory_iterator(tmp), fs::directory_iterator{});
      ASSERT_EQ(trees.size(), 1u);
      EXPECT_TRUE(fs::is_directory(trees[0] / "files"));
      EXPECT_EQ(fs::exists(trees[0] / "files" / "a" / "b" / "first.txt"), !during);
      EXPECT_EQ(fs::exists(trees[0] / "files" / "second.txt"), !during);

      kill(child, signal);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), signal);
      EXPECT_TRUE(fs::is_empty(tmp));
    }
  }
}

std::unique_ptr<rtl::TStream> MemoryStream(const std::vector<std::uint8_t>& bytes) {
  auto s = std::make_unique<rtl::TMemoryStream>();
  s->WriteBuffer(bytes);
  s->SetPosition(0);
  return s;
}

// A host program with a SIGTERM handler of its own: the handler runs, the
// host goes on and ends in order, and the reader's destructor removes the
// tree (the library removed nothing under the host's feet).
volatile std::sig_atomic_t HostSawSignal = 0;
extern "C" void HostHandler(int) { HostSawSignal = 1; }

TEST(ReaderInterrupted, AHostWithItsOwnHandlerEndsInOrderAndTheDestructorRemovesTheTree) {
  std::vector<std::uint8_t> archive = Entry("a\\b\\first.txt", "first");
  archive.push_back(0);
  TTempDir base;
  const fs::path tmp = base.Path() / "tmp";
  fs::create_directory(tmp);
  int ready[2], proceed[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(proceed), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(proceed[1]);
    setenv("TMPDIR", tmp.c_str(), 1);
    struct sigaction host = {};
    host.sa_handler = HostHandler;
    sigemptyset(&host.sa_mask);
    sigaction(SIGTERM, &host, nullptr);
    int code = 0;
    {
      TCfgArrayReader reader(MemoryStream(archive));
      const char go = 1;
      if (write(ready[1], &go, 1) != 1) _exit(3);
      char next = 0;
      while (read(proceed[0], &next, 1) < 0) {
      }
      // The host's handler ran; the tree is still there for the host to use.
      if (HostSawSignal == 0) code |= 16;
      if (!fs::exists(reader.GetFileName("a\\b\\first.txt"))) code |= 32;
    }
    struct sigaction after = {};
    sigaction(SIGTERM, nullptr, &after);
    if (after.sa_handler != HostHandler) code |= 64;
    _exit(code);
  }
  close(ready[1]);
  close(proceed[0]);
  char go = 0;
  ASSERT_EQ(read(ready[0], &go, 1), 1);
  kill(child, SIGTERM);
  const char next = 1;
  ASSERT_EQ(write(proceed[1], &next, 1), 1);  // the host goes on after its handler
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(ReaderInterrupted, AReaderMadeWithoutHandlersInstallsNone) {
  std::vector<std::uint8_t> archive = Entry("x.txt", "x");
  archive.push_back(0);
  TTempDir base;
  const pid_t child = fork();
  if (child == 0) {
    setenv("TMPDIR", base.Path().c_str(), 1);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
    ovl::TReaderOptions options;
    options.CleanUpOnInterrupt = false;
    int code = 0;
    {
      const TCfgArrayReader reader(MemoryStream(archive), options);
      if (reader.GetRoot().empty()) code |= 1;
      for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now = {};
        sigaction(s, nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) code |= 2;
      }
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Trees of readers ended outright ---------------------------------------------

// A host that makes a reader in TMPDIR=tmp, writes its Root and a line
// break to the pipe and waits to be killed.
pid_t StartReaderHost(const fs::path& tmp, int pipeOut) {
  const pid_t child = fork();
  if (child == 0) {
    setenv("TMPDIR", tmp.c_str(), 1);
    std::vector<std::uint8_t> archive = Entry("d\\kept.txt", std::string(3000, 'k'));
    archive.push_back(0);
    static TCfgArrayReader reader(MemoryStream(archive));
    const std::string line = reader.GetRoot() + "\n";
    if (write(pipeOut, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
    for (;;) pause();
  }
  return child;
}

std::string ReadLine(int fd) {
  std::string line;
  for (char c = 0; read(fd, &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

// Runs body in a child with TMPDIR=tmp; its exit code.
int InTmp(const fs::path& tmp, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    setenv("TMPDIR", tmp.c_str(), 1);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReaderKilled, TheTreeOfAKilledReaderIsSweptByTheNextAndALiveOneIsNot) {
  TTempDir base;
  const fs::path tmp = base.Path() / "tmp";
  fs::create_directory(tmp);
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  const pid_t killed = StartReaderHost(tmp, pipes[1]);
  const fs::path killedRoot = ReadLine(pipes[0]);
  const pid_t alive = StartReaderHost(tmp, pipes[1]);
  const fs::path aliveRoot = ReadLine(pipes[0]);
  ASSERT_TRUE(fs::exists(killedRoot / "d" / "kept.txt"));
  ASSERT_TRUE(fs::exists(aliveRoot / "d" / "kept.txt"));

  kill(killed, SIGKILL);
  int status = 0;
  waitpid(killed, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(killedRoot / "d" / "kept.txt")) << "nothing of a killed process runs";

  // The next reader, in another program, sweeps the dead tree only.
  EXPECT_EQ(InTmp(tmp,
                  [] {
                    std::vector<std::uint8_t> archive = Entry("x", "x");
                    const TCfgArrayReader next(MemoryStream(archive));
                    return next.GetRoot().empty() ? 1 : 0;
                  }),
            0);
  EXPECT_FALSE(fs::exists(killedRoot));
  EXPECT_TRUE(fs::exists(aliveRoot / "d" / "kept.txt")) << "a live reader's tree was swept";

  kill(alive, SIGKILL);
  waitpid(alive, &status, 0);
  EXPECT_TRUE(fs::exists(aliveRoot));
  // ovlunpack sweeps as well.
  const std::string carrier = (base.Path() / "c.exe").string();
  ASSERT_TRUE(testsupport::WriteSampleCarrier(carrier));
  const std::string run = "TMPDIR='" + tmp.string() + "' '" OVL_BIN_DIR "/ovlunpack/ovlunpack' '" + carrier + "' '" +
                          (base.Path() / "out").string() + "'";
  EXPECT_EQ(std::system(run.c_str()), 0);
  EXPECT_FALSE(fs::exists(aliveRoot));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(InTmp(tmp, [] { return static_cast<int>(ovl::SweepReaderTrees()); }), 0);
  close(pipes[0]);
  close(pipes[1]);
}

}  // namespace
