// ovlpack against what other processes do to its carrier meanwhile: a
// second packer of the same carrier, and a build step that writes or
// replaces the carrier while it is packed. The built program runs in child
// processes that the tests stop and continue at will.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveFixture.h"
#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"
#include "cfgArray.h"
#include "runtime/Classes.h"

extern char** environ;

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::ReadFileText;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;
using Blob = std::vector<std::uint8_t>;

namespace {

// ovlpack started in the background, its output in files of its own.
class TBackgroundPack {
public:
  TBackgroundPack(const std::vector<std::string>& args, const fs::path& scratch, const std::string& tag)
      : Out((scratch / ("out-" + tag)).string()), Err((scratch / ("err-" + tag)).string()) {
    std::vector<std::string> words{testsupport::PackerProgram()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TBackgroundPack() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      Wait();
    }
  }
  TBackgroundPack(const TBackgroundPack&) = delete;
  TBackgroundPack& operator=(const TBackgroundPack&) = delete;

  bool Started() const { return Pid > 0; }
  void Signal(int signal) const { kill(Pid, signal); }
  testsupport::TRun Wait() {
    testsupport::TRun run;
    int status = 0;
    if (Pid > 0 && waitpid(Pid, &status, 0) == Pid) run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    Pid = -1;
    run.Out = ReadFileText(Out);
    run.Err = ReadFileText(Err);
    return run;
  }

private:
  std::string Out, Err;
  pid_t Pid = -1;
};

// Waits until the packer's work directory appears beside the carrier: its
// claim is held from before that until its rename.
bool WaitForWorkDirectory(const fs::path& dir) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".ovlpack-")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<std::string> ArchiveNames(const std::string& carrier) {
  auto stream = TExeCfgArrayReader::OpenOverlay(carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  return testsupport::ParseArchive(*stream).Names();
}

// A carrier and a source large enough that a pack of it at -j 1 takes a
// while (incompressible: the slow codec).
struct TPackScene {
  TTempDir Scratch, Work;
  fs::path Bin = Work.Path() / "bin";
  std::string Carrier = (Bin / "app.exe").string();
  Blob OldCarrier;
  TPackScene() {
    fs::create_directories(Bin);
    fs::create_directories(Work.Path() / "big");
    fs::create_directories(Work.Path() / "small");
    std::mt19937 rng(20270101);
    Blob noise(12u << 20);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    WriteFileBytes(Work.Path() / "big" / "noise.bin", noise);
    testsupport::WriteFileText(Work.Path() / "small" / "a.txt", "small");
    OldCarrier = testsupport::BuildPe(testsupport::SampleConsoleProgram());
    WriteFileBytes(Carrier, OldCarrier);
  }
  std::vector<std::string> BigArgs(const std::string& carrier) const {
    return {"-j", "1", carrier, (Work.Path() / "big" / "*").string()};
  }
};

// Ten packers of one carrier "succeeded" together, the last one's archive
// replacing the nine others in silence. A packer holds its claim from the
// open to the rename: while one is stopped in the middle, every other one,
// by any name of the carrier (a hard link, a symbolic link), fails at once
// saying so and leaves the carrier alone; the first then finishes.
TEST(PackClaim, ASecondPackerIsRefusedWhileTheFirstPacks) {
  TPackScene scene;
  const std::string hardLink = (scene.Work.Path() / "hard.exe").string();
  const std::string symLink = (scene.Work.Path() / "sym.exe").string();
  fs::create_hard_link(scene.Carrier, hardLink);
  fs::create_symlink(scene.Carrier, symLink);

  TBackgroundPack first(scene.BigArgs(scene.Carrier), scene.Scratch.Path(), "first");
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(WaitForWorkDirectory(scene.Bin));
  first.Signal(SIGSTOP);

  const std::string names[] = {scene.Carrier, hardLink, symLink};
  std::vector<std::unique_ptr<TBackgroundPack>> others;
  for (int i = 0; i < 9; ++i) {
    const std::vector<std::string> args{names[i % 3], (scene.Work.Path() / "small" / "*").string()};
    others.push_back(std::make_unique<TBackgroundPack>(args, scene.Scratch.Path(), std::to_string(i)));
  }
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE("second packer " + std::to_string(i) + " through " + names[i % 3]);
    const testsupport::TRun run = others[static_cast<std::size_t>(i)]->Wait();
    EXPECT_EQ(run.Code, 1);
    const std::string shown = fs::path(names[i % 3]).string();
    EXPECT_NE(run.Err.find("carrierTool : another process is packing " + shown + "; try again when it has finished."),
              std::string::npos)
        << run.Err;
  }
  EXPECT_EQ(ReadFileBytes(scene.Carrier), scene.OldCarrier);

  first.Signal(SIGCONT);
  const testsupport::TRun done = first.Wait();
  EXPECT_EQ(done.Code, 0) << done.Err;
  EXPECT_EQ(ArchiveNames(scene.Carrier), std::vector<std::string>{"noise.bin"});
}

// Ten packers started at once (each pack takes about a second, starting
// them some milliseconds): one packs, nine are refused saying so, and the
// carrier holds one whole archive. All ten used to exit 0.
TEST(PackClaim, TenPackersAtOnceOnePacksNineAreRefused) {
  TPackScene scene;
  std::vector<std::unique_ptr<TBackgroundPack>> runs;
  for (int i = 0; i < 10; ++i) {
    runs.push_back(
        std::make_unique<TBackgroundPack>(scene.BigArgs(scene.Carrier), scene.Scratch.Path(), std::to_string(i)));
  }
  int packed = 0, refused = 0;
  for (auto& run : runs) {
    const testsupport::TRun result = run->Wait();
    if (result.Code == 0) {
      ++packed;
    } else {
      EXPECT_EQ(result.Code, 1);
      EXPECT_NE(result.Err.find("another process is packing"), std::string::npos) << result.Err;
      ++refused;
    }
  }
  EXPECT_EQ(packed, 1);
  EXPECT_EQ(refused, 9);
  EXPECT_EQ(ArchiveNames(scene.Carrier), std::vector<std::string>{"noise.bin"});
}

// A build step that puts a new program in place while the carrier is
// packed (mv, or cp writing into it) had it reverted: the pack ended with
// exit code 0, the old image and the new archive. The packer checks before
// its rename that the carrier is still the file it read, and otherwise
// fails and leaves the new program as it is.
TEST(PackClaim, ACarrierChangedWhileItIsPackedIsLeftAsItIsNow) {
  struct Case {
    const char* Fault;
    const char* Change;  // a shell command; {C} the carrier, {N} the new program
  };
  const Case cases[] = {
      {"replaced by a rename (mv)", "mv {N} {C}"},
      {"written in place (cp)", "cp {N} {C}"},
      {"cut short in place", "truncate -s 2000 {C} && cp {N} {C}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    TPackScene scene;
    Blob program = testsupport::BuildPe(testsupport::SampleConsoleProgram());
    program.push_back(0x42);
    const std::string newProgram = (scene.Work.Path() / "new.exe").string();
    WriteFileBytes(newProgram, program);

    TBackgroundPack pack(scene.BigArgs(scene.Carrier), scene.Scratch.Path(), "pack");
    ASSERT_TRUE(pack.Started());
    ASSERT_TRUE(WaitForWorkDirectory(scene.Bin));
    pack.Signal(SIGSTOP);
    std::string change = testsupport::Substitute(c.Change, "{C}", testsupport::Quote(scene.Carrier));
    change = testsupport::Substitute(change, "{N}", testsupport::Quote(newProgram));
    ASSERT_EQ(testsupport::RunShell(change, scene.Scratch.Path()).Code, 0);
    pack.Signal(SIGCONT);
    const testsupport::TRun run = pack.Wait();
    EXPECT_EQ(run.Code, 1);
    EXPECT_NE(run.Err.find("carrierTool : " + scene.Carrier +
                           " changed while it was being packed (another program wrote or replaced it); it is left as "
                           "it is now, without the new archive."),
              std::string::npos)
        << run.Err;
    EXPECT_EQ(ReadFileBytes(scene.Carrier), program);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(scene.Bin)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"app.exe"});
  }
}

// A carrier in a set-group-ID directory, packed by another member of the
// group: the new file is the packer's, and only root may give it back to
// the carrier's owner. It used to change owner with no message; now the
// run says so (exit code 0), keeping the permission bits and the group.
// Root packing another user's carrier gives the new one that user's owner.
TEST(PackOwner, AnOwnerTheSystemDoesNotLetThePackerKeepIsWarnedAbout) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be a second user (nobody) and to own the carrier";
  TPackScene scene;
  constexpr uid_t nobody = 65534;
  constexpr gid_t nogroup = 65534;
  fs::permissions(scene.Work.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  // The group's directory, set-group-ID, and root's carrier the group may write.
  ASSERT_EQ(chown(scene.Bin.c_str(), 0, nogroup), 0);
  ASSERT_EQ(chmod(scene.Bin.c_str(), 02775), 0);
  ASSERT_EQ(chown(scene.Carrier.c_str(), 0, nogroup), 0);
  ASSERT_EQ(chmod(scene.Carrier.c_str(), 0775), 0);
  const std::string small = (scene.Work.Path() / "small" / "*").string();
  // A copy of the packer nobody can reach: the build tree may lie below a
  // directory only root may enter (a checkout in a mktemp -d folder).
  const std::string packer = (scene.Work.Path() / "ovlpack").string();
  fs::copy_file(testsupport::PackerProgram(), packer);
  fs::permissions(packer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

  // nobody, a member of the group, packs root's carrier.
  const std::string err = (scene.Scratch.Path() / "err").string();
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || dup2(fd, 2) == -1) _exit(90);
    if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(91);
    execl(packer.c_str(), "ovlpack", scene.Carrier.c_str(), small.c_str(), static_cast<char*>(nullptr));
    _exit(92);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFileText(err);
  EXPECT_EQ(ReadFileText(err), "ovlpack: " + scene.Carrier +
                                   ": the new carrier could not be given the old one's owner and group (the system "
                                   "lets only root give a file away); it now belongs to this user\n");
  struct stat info {};
  ASSERT_EQ(stat(scene.Carrier.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
  EXPECT_EQ(info.st_gid, nogroup);
  EXPECT_EQ(info.st_mode & 07777, 0775u);
  EXPECT_EQ(ArchiveNames(scene.Carrier), std::vector<std::string>{"a.txt"});

  // root packs nobody's carrier: the owner is kept, nothing said.
  TBackgroundPack root({scene.Carrier, small}, scene.Scratch.Path(), "root");
  const testsupport::TRun run = root.Wait();
  EXPECT_EQ(run.Code, 0);
  EXPECT_EQ(run.Err, "");
  ASSERT_EQ(stat(scene.Carrier.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
  EXPECT_EQ(info.st_gid, nogroup);
  EXPECT_EQ(info.st_mode & 07777, 0775u);
}

// A read error on a worker thread lost its reason: at -j 4 an I/O error
// said only "input stream read error !", where -j 1 added "Input/output
// error"; a source in /proc failed with a bare "Stream read error". Each
// now names the file and the reason, at any thread count.
TEST(PackSources, AFailedReadNamesTheFileAndTheReasonAtAnyThreadCount) {
  TPackScene scene;
  const fs::path src = scene.Work.Path() / "src";
  fs::create_directories(src);
  for (int i = 0; i < 6; ++i) testsupport::WriteFileText(src / ("f" + std::to_string(i) + ".txt"), "some text");
  fs::create_symlink("/proc/self/mem", src / "mem");
  const fs::path proc = scene.Work.Path() / "proc";
  fs::create_directories(proc);
  testsupport::WriteFileText(proc / "a.txt", "a");
  fs::create_symlink("/proc/self/status", proc / "status");
  struct Case {
    const char* Fault;
    fs::path Dir;
    std::string Message;
  };
  const Case cases[] = {
      {"an I/O error", src, "cfgArray : cannot read " + (src / "mem").string() + ": Input/output error."},
      {"a file of /proc", proc,
       "cfgArray : " + (proc / "status").string() +
           " is listed with a length of 0 but holds bytes (a file of /proc or /sys?), so it cannot be packed as it "
           "stands: copy it to a file first."},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.Fault) + " at -j " + threads);
      TBackgroundPack pack({"-j", threads, scene.Carrier, (c.Dir / "*").string()}, scene.Scratch.Path(), threads);
      const testsupport::TRun run = pack.Wait();
      EXPECT_EQ(run.Code, 1);
      EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
      EXPECT_EQ(ReadFileBytes(scene.Carrier), scene.OldCarrier);
    }
  }
}

}  // namespace
