// Paths registered for clean-up go away when a signal ends the process, and
// the process still ends with that signal's status.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "TestDirs.h"
#include "runtime/Interrupt.h"
#include "runtime/WorkDirectory.h"

namespace fs = std::filesystem;
using testsupport::TTempDir;

namespace {

// Runs body in a child process that then waits to be signalled; returns its
// wait status after the parent sent signal.
int RunAndSignal(int signal, const std::function<void()>& body) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    body();
    const char go = 1;
    if (write(ready[1], &go, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char go = 0;
  EXPECT_EQ(read(ready[0], &go, 1), 1);
  close(ready[0]);
  kill(child, signal);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(InterruptCleanup, SignalRemovesRegisteredTreeAndFileAndKeepsTheSignalStatus) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TTempDir dir;
    const fs::path tree = dir.Path() / "tree";
    const fs::path file = dir.Path() / "carrier.tmp";
    const fs::path outside = dir.Path() / "outside";
    fs::create_directories(tree / "a" / "b");
    fs::create_directories(outside);
    std::ofstream(tree / "a" / "b" / "x.txt") << "x";
    std::ofstream(tree / "top.txt") << "y";
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directory_symlink(outside, tree / "link");
    std::ofstream(file) << "partial";

    const int status = RunAndSignal(signal, [&] {
      static rtl::TInterruptCleanup treeGuard(tree.string(), rtl::TCleanupKind::Tree);
      static rtl::TInterruptCleanup fileGuard(file.string(), rtl::TCleanupKind::File);
      if (!treeGuard.Registered() || !fileGuard.Registered()) _exit(4);
    });

    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_FALSE(fs::exists(file));
    // The link inside the tree was removed, not followed.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  }
}

TEST(InterruptCleanup, ForgottenPathStays) {
  TTempDir dir;
  const fs::path file = dir.Path() / "done.tmp";
  std::ofstream(file) << "kept";
  const int status = RunAndSignal(SIGTERM, [&] {
    { rtl::TInterruptCleanup guard(file.string(), rtl::TCleanupKind::File); }
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(file));
}

// A work directory whose owner is killed with SIGKILL (nothing of the
// process runs any more) stays behind; the next sweep removes it, and no
// sweep touches it while its owner lives.
TEST(WorkDirectorySweep, DirectoryOfAHardKilledOwnerIsSweptAndALiveOneIsNot) {
  TTempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    static rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(dir.Path().string(), "ovlpack");
    if (!work.Valid()) _exit(4);
    std::ofstream(fs::path(work.Path()) / "carrier") << "half a carrier";
    const std::string path = work.Path() + "\n";
    if (write(ready[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  std::string path;
  for (char c = 0; read(ready[0], &c, 1) == 1 && c != '\n';) path += c;
  close(ready[0]);
  ASSERT_FALSE(path.empty());

  EXPECT_EQ(rtl::SweepWorkDirectories(dir.Path().string(), "ovlpack"), 0u);
  EXPECT_TRUE(fs::exists(fs::path(path) / "carrier")) << "a live work directory was swept";

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(path)) << "nothing should have removed it";
  EXPECT_EQ(rtl::SweepWorkDirectories(dir.Path().string(), "ovlpack"), 1u);
  EXPECT_FALSE(fs::exists(path));
}

} // namespace
