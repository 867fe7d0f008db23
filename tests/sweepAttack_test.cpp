// What the programs' sweeps of work directories leave alone (POSIX). A
// sweep used to remove any unlocked directory of this user named like a
// work directory: somebody who may write a shared directory renamed root's
// conf/ to .ovlunpack-AAAAAA, and root's next ovlunpack there deleted it
// all; the same with .ovlpack-* beside a carrier and .ovlreader-* in a
// shared TMPDIR. And a host that closes the descriptors it inherited (as
// daemons do) closed its reader's lock, so that the next reader swept the
// live tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"
#include "cfgArray.h"
#include "runtime/WorkDirectory.h"

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::TTempDir;
using testsupport::WriteFileText;

namespace {

// A carrier holding a.txt and sub/b.txt, packed by the built ovlpack.
std::string PackedCarrier(const TTempDir& work, const TTempDir& scratch) {
  const fs::path src = work.Path() / "src";
  fs::create_directories(src / "sub");
  WriteFileText(src / "a.txt", "alpha");
  WriteFileText(src / "sub" / "b.txt", "beta");
  const std::string carrier = (work.Path() / "bin" / "app.exe").string();
  fs::create_directories(work.Path() / "bin");
  testsupport::WriteFileBytes(carrier, testsupport::BuildPe(testsupport::SampleConsoleProgram()));
  const testsupport::TRun run = testsupport::RunProgram(testsupport::PackerProgram(), {carrier, (src / "*").string()},
                                                        work.Path(), work.Path(), scratch.Path());
  EXPECT_EQ(run.Code, 0) << run.Err;
  return carrier;
}

// Root's directory with a file it must keep, mode 0700 (as a work
// directory's), holding names its kind makes: renamed to a work
// directory's name, it looks like one in every way but the marker.
fs::path Renamed(const fs::path& to, const std::string& level, bool levelIsDirectory) {
  fs::create_directories(to);
  fs::permissions(to, fs::perms::owner_all);
  const fs::path keep = levelIsDirectory ? to / level / "keep.txt" : to / level;
  fs::create_directories(keep.parent_path());
  WriteFileText(keep, "root's own");
  return keep;
}

TEST(SweepAttack, ADirectoryRenamedToAWorkDirectorysNameIsLeftAlone) {
  struct Case {
    const char* Kind;
    const char* Where;  // "target", "carrier" (beside it) or "tmp"
    const char* Level;
    bool LevelIsDirectory;
    const char* Program;  // the run that sweeps
  };
  const Case cases[] = {
      {"ovlunpack", "target", "0", true, "unpack"},
      {"ovlpack", "carrier", "carrier", false, "pack"},
      {"ovlreader", "tmp", "files", true, "unpack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    TTempDir work, scratch;
    const std::string carrier = PackedCarrier(work, scratch);
    const fs::path tmp = work.Path() / "tmp";
    const fs::path target = work.Path() / "target";
    fs::create_directories(tmp);
    fs::create_directories(target);
    const std::string where = c.Where;
    const fs::path parent = where == "target" ? target : where == "carrier" ? fs::path(carrier).parent_path() : tmp;
    const fs::path keep = Renamed(parent / ("." + std::string(c.Kind) + "-AAAAAA"), c.Level, c.LevelIsDirectory);

    const bool pack = std::string(c.Program) == "pack";
    const std::vector<std::string> args = pack ? std::vector<std::string>{carrier, (work.Path() / "src" / "*").string()}
                                               : std::vector<std::string>{carrier, target.string()};
    const testsupport::TRun run = testsupport::RunProgram(
        pack ? testsupport::PackerProgram() : testsupport::UnpackerProgram(), args, work.Path(), tmp, scratch.Path());
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(ReadFileText(keep), "root's own");
  }
}

// A reader's host closes every descriptor it inherited after the reader was
// made (closing the reader's lock with them), and then opens a directory of
// its own, which may get the lock's number. Other readers leave its tree
// alone while it lives, and its own removal never empties the directory
// that now has that number.
TEST(SweepAttack, AReaderWhoseHostClosedItsLockKeepsItsTree) {
  TTempDir work, scratch;
  const std::string carrier = PackedCarrier(work, scratch);
  const fs::path tmp = work.Path() / "tmp";
  const fs::path victim = work.Path() / "victim";
  fs::create_directories(tmp);
  fs::create_directories(victim);
  WriteFileText(victim / "kept.txt", "kept");
  ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);

  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(go[1]);
    int status = 0;
    {
      ovl::TReaderOptions options;
      options.CleanUpOnInterrupt = false;
      TExeCfgArrayReader reader(carrier, options);
      const std::string root = reader.GetRoot() + "\n";
      if (write(ready[1], root.data(), root.size()) != static_cast<ssize_t>(root.size())) _exit(3);
      // What a daemon does: every descriptor from 3 on goes, but the two
      // pipes this test talks through.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready[1] && fd != go[0]) close(fd);
      }
      const int other = open(victim.c_str(), O_RDONLY | O_DIRECTORY);
      if (other == -1) _exit(4);
      char c = 0;
      if (read(go[0], &c, 1) != 1) _exit(5);
      if (!fs::exists(reader.GetFileName("sub\\b.txt"))) status = 6;
    }
    _exit(status);
  }
  close(ready[1]);
  close(go[0]);
  std::string root;
  for (char c = 0; read(ready[0], &c, 1) == 1 && c != '\n';) root += c;
  close(ready[0]);
  ASSERT_FALSE(root.empty());

  // Readers and ovlunpack sweep the temporary-files directory each time.
  int found = 0;
  for (int i = 0; i < 30; ++i) {
    { TExeCfgArrayReader other(carrier); }
    const testsupport::TRun run = testsupport::RunProgram(testsupport::UnpackerProgram(), {carrier, "out"}, work.Path(),
                                                          tmp, scratch.Path());
    EXPECT_EQ(run.Code, 0) << run.Err;
    found += fs::exists(fs::path(root) / "a.txt") ? 1 : 0;
    found += fs::exists(fs::path(root) / "sub" / "b.txt") ? 1 : 0;
  }
  EXPECT_EQ(found, 60) << "lookups in the live reader's tree that found their file";

  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFileText(victim / "kept.txt"), "kept") << "the reader emptied a directory that was not its own";
  EXPECT_FALSE(fs::exists(fs::path(root).parent_path().parent_path())) << "the reader's own tree stayed";
  unsetenv("TMPDIR");
}

// The same host, killed: its tree is swept by the next reader, as any tree
// a dead reader left.
TEST(SweepAttack, ATreeWhoseReaderIsGoneIsSwept) {
  TTempDir work, scratch;
  const std::string carrier = PackedCarrier(work, scratch);
  const fs::path tmp = work.Path() / "tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    ovl::TReaderOptions options;
    options.CleanUpOnInterrupt = false;
    static TExeCfgArrayReader reader(carrier, options);
    const std::string root = reader.GetRoot() + "\n";
    if (write(ready[1], root.data(), root.size()) != static_cast<ssize_t>(root.size())) _exit(3);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (;;) pause();
  }
  close(ready[1]);
  std::string root;
  for (char c = 0; read(ready[0], &c, 1) == 1 && c != '\n';) root += c;
  close(ready[0]);
  ASSERT_FALSE(root.empty());
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(fs::exists(root));
  EXPECT_EQ(ovl::SweepReaderTrees(), 1u);
  EXPECT_FALSE(fs::exists(root));
  unsetenv("TMPDIR");
}

}  // namespace
