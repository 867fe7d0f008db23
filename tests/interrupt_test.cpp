// Paths registered for clean-up go away when a signal ends the process, and
// the process still ends with that signal's status.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "TestDirs.h"
#include "runtime/Interrupt.h"
#include "runtime/WorkDirectory.h"

namespace fs = std::filesystem;
using testsupport::TTempDir;

namespace {

// Exit codes of the host programs below.
constexpr int ContinuedAfterSignal = 5;  // the signal did not end the host
constexpr int HostHandlerRan = 7;        // the host's own handler ended it
constexpr int CheckFailed = 9;           // the host found something amiss

// Runs body in a child process (the host program), which then tells the
// parent it is ready and waits for a byte on a pipe; the parent sends
// signal, then that byte. The host ends with ContinuedAfterSignal unless
// the signal ended it. Returns its wait status.
int RunAndSignal(int signal, const std::function<void()>& body) {
  int ready[2], proceed[2];
  EXPECT_EQ(pipe(ready), 0);
  EXPECT_EQ(pipe(proceed), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(proceed[1]);
    body();
    const char go = 1;
    if (write(ready[1], &go, 1) != 1) _exit(3);
    char next = 0;
    while (read(proceed[0], &next, 1) < 0) {
    }
    _exit(ContinuedAfterSignal);
  }
  close(ready[1]);
  close(proceed[0]);
  char go = 0;
  EXPECT_EQ(read(ready[0], &go, 1), 1);
  close(ready[0]);
  kill(child, signal);
  // The host may be gone already (the signal ended it): no SIGPIPE here.
  const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  const char next = 1;
  [[maybe_unused]] const auto sent = write(proceed[1], &next, 1);
  std::signal(SIGPIPE, oldPipe);
  close(proceed[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Runs body in a child process and returns its exit code (-1: it did not
// exit normally).
int RunHost(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

extern "C" void HostExit(int) { _exit(HostHandlerRan); }
extern "C" void HostInfo(int, siginfo_t*, void*) {}
extern "C" void HostOther(int) {}

constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};

bool SameAction(const struct sigaction& a, const struct sigaction& b) {
  if (a.sa_flags != b.sa_flags) return false;
  if ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction != b.sa_sigaction : a.sa_handler != b.sa_handler) return false;
  for (int s = 1; s < 32; ++s) {
    if (sigismember(&a.sa_mask, s) != sigismember(&b.sa_mask, s)) return false;
  }
  return true;
}

struct sigaction CurrentAction(int signal) {
  struct sigaction current = {};
  sigaction(signal, nullptr, &current);
  return current;
}

// A tree with a file in it, for a guard to register.
fs::path MakeTree(const fs::path& at) {
  fs::create_directories(at / "sub");
  std::ofstream(at / "sub" / "f.txt") << "f";
  return at;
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

const rtl::TWorkKind PackKind{"ovlpack", [](std::string_view name) { return name == "carrier"; }};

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

  EXPECT_EQ(rtl::SweepWorkDirectories(dir.Path().string(), PackKind), 0u);
  EXPECT_TRUE(fs::exists(fs::path(path) / "carrier")) << "a live work directory was swept";

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(path)) << "nothing should have removed it";
  EXPECT_EQ(rtl::SweepWorkDirectories(dir.Path().string(), PackKind), 1u);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace

namespace {

TEST(InterruptCleanup, AHostsOwnHandlerIsCalledAndTheTreeLeftToItsOwner) {
  for (const int signal : Signals) {
    SCOPED_TRACE(signal);
    TTempDir dir;
    const fs::path tree = MakeTree(dir.Path() / "tree");
    const int status = RunAndSignal(signal, [&] {
      std::signal(signal, HostExit);
      static rtl::TInterruptCleanup guard(tree.string(), rtl::TCleanupKind::Tree);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), HostHandlerRan);
    EXPECT_TRUE(fs::exists(tree / "sub" / "f.txt"));
  }
}

TEST(InterruptCleanup, AnIgnoredSignalStaysIgnored) {
  for (const int signal : Signals) {
    SCOPED_TRACE(signal);
    TTempDir dir;
    const fs::path tree = MakeTree(dir.Path() / "tree");
    const int status = RunAndSignal(signal, [&] {
      std::signal(signal, SIG_IGN);
      static rtl::TInterruptCleanup guard(tree.string(), rtl::TCleanupKind::Tree);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ContinuedAfterSignal);
    EXPECT_TRUE(fs::exists(tree / "sub" / "f.txt"));
  }
}

TEST(InterruptCleanup, TheHostsActionsAreBackExactlyWhenTheLastGuardGoes) {
  struct Case {
    const char* Fault;
    std::function<void(int)> SetUp;  // the host's action before any guard
  };
  const Case cases[] = {
      {"default action", [](int s) { std::signal(s, SIG_DFL); }},
      {"ignored", [](int s) { std::signal(s, SIG_IGN); }},
      {"a handler with siginfo, flags and a mask",
       [](int s) {
         struct sigaction a = {};
         a.sa_sigaction = HostInfo;
         a.sa_flags = SA_SIGINFO | SA_RESTART;
         sigemptyset(&a.sa_mask);
         sigaddset(&a.sa_mask, SIGUSR1);
         sigaction(s, &a, nullptr);
       }},
  };
  TTempDir dir;
  const std::string a = MakeTree(dir.Path() / "a").string(), b = MakeTree(dir.Path() / "b").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    EXPECT_EQ(RunHost([&] {
                struct sigaction before[3];
                for (int i = 0; i < 3; ++i) {
                  c.SetUp(Signals[i]);
                  before[i] = CurrentAction(Signals[i]);
                }
                for (int round = 0; round < 2; ++round) {
                  auto first = std::make_unique<rtl::TInterruptCleanup>(a, rtl::TCleanupKind::Tree);
                  { const rtl::TInterruptCleanup second(b, rtl::TCleanupKind::Tree); }
                  // One guard still lives: the default actions are still ours.
                  for (int i = 0; i < 3; ++i) {
                    const bool wasDefault = (before[i].sa_flags & SA_SIGINFO) == 0 && before[i].sa_handler == SIG_DFL;
                    if (wasDefault == SameAction(CurrentAction(Signals[i]), before[i])) return CheckFailed;
                  }
                  first.reset();
                  for (int i = 0; i < 3; ++i) {
                    if (!SameAction(CurrentAction(Signals[i]), before[i])) return CheckFailed + 1;
                  }
                }
                return 0;
              }),
              0);
  }
}

TEST(InterruptCleanup, AHandlerTheHostSetsMeanwhileStays) {
  TTempDir dir;
  const std::string tree = MakeTree(dir.Path() / "tree").string();
  EXPECT_EQ(RunHost([&] {
              {
                const rtl::TInterruptCleanup guard(tree, rtl::TCleanupKind::Tree);
                std::signal(SIGTERM, HostOther);
              }
              return CurrentAction(SIGTERM).sa_handler == HostOther ? 0 : CheckFailed;
            }),
            0);
}

TEST(InterruptCleanup, AnyNumberOfGuardsAreCleanedUp) {
  TTempDir dir;
  constexpr int count = 100;  // the registry had 16 fixed slots
  std::vector<fs::path> trees;
  for (int i = 0; i < count; ++i) trees.push_back(MakeTree(dir.Path() / ("t" + std::to_string(i))));
  const int status = RunAndSignal(SIGTERM, [&] {
    static std::vector<std::unique_ptr<rtl::TInterruptCleanup>> guards;
    for (const auto& t : trees) {
      guards.push_back(std::make_unique<rtl::TInterruptCleanup>(t.string(), rtl::TCleanupKind::Tree));
      if (!guards.back()->Registered()) _exit(CheckFailed);
    }
    // A free place is taken again.
    guards[3].reset();
    guards[3] = std::make_unique<rtl::TInterruptCleanup>(trees[3].string(), rtl::TCleanupKind::Tree);
    if (rtl::TInterruptCleanup::LiveCount() != count) _exit(CheckFailed + 1);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  for (const auto& t : trees) EXPECT_FALSE(fs::exists(t)) << t;
}

}  // namespace
