// Work directories: made dot-named, marked and locked, removed whole
// without following links, and swept only when they prove to be a dead
// maker's of the kind. A real hard kill of the owner is in interrupt_test.cpp;
// the attacks on each program's kind in sweepAttack_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "StaleWork.h"
#include "TestDirs.h"
#include "runtime/OsFiles.h"
#include "runtime/WorkDirectory.h"

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::TTempDir;
using testsupport::WriteFileText;

namespace {

// A link to a directory, or false where the system lets this process make none.
bool LinkDirectory(const fs::path& target, const fs::path& link) {
  // The error_code overload keeps a refusal from throwing. Windows may want a privilege for
  // symbolic links, and callers then skip their test.
  std::error_code error;
  fs::create_directory_symlink(target, link, error);
  return !error;
}

TEST(WorkDirectory, IsMadeDotNamedInItsParentAndRemovedWithWhatItHolds) {
  const TTempDir temp;
  rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(temp.Path().string(), "tool");
  ASSERT_TRUE(work.Valid());
  const fs::path dir = work.Path();
  EXPECT_EQ(dir.parent_path(), temp.Path());
  // rfind with start position 0 asks whether the name starts with ".tool-"; what follows must vary
  // from one call to the next.
  EXPECT_EQ(dir.filename().string().rfind(".tool-", 0), 0u) << dir;
  ASSERT_TRUE(fs::is_directory(dir));
  // Nested content makes the removal recursive; deleting only the top level would fail on a
  // directory that is not empty.
  fs::create_directories(dir / "a" / "b");
  WriteFileText(dir / "a" / "b" / "file", "x");
  WriteFileText(dir / "top", "y");

  EXPECT_TRUE(work.Remove());
  EXPECT_FALSE(fs::exists(dir));
  // Removal also ends the ownership, so the second call finds nothing to do and still reports
  // success.
  EXPECT_FALSE(work.Valid());
  EXPECT_TRUE(work.Remove());  // harmless a second time
}

TEST(WorkDirectory, DestructorRemovesAndMoveHandsOwnershipOver) {
  const TTempDir temp;
  fs::path dir;
  {
    rtl::TWorkDirectory outer;
    EXPECT_FALSE(outer.Valid());
    {
      rtl::TWorkDirectory inner = rtl::TWorkDirectory::Create(temp.Path().string(), "tool");
      ASSERT_TRUE(inner.Valid());
      dir = inner.Path();
      // The inner object is destroyed first, at the end of its block. Had the move left it as
      // owner, the directory would be gone before the outer object's turn.
      outer = std::move(inner);
    }
    EXPECT_TRUE(fs::is_directory(dir)) << "the moved-from object removed what it no longer owns";
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST(WorkDirectory, EachCreateMakesANewDirectory) {
  const TTempDir temp;
  // Both objects stay alive with the same parent and stem, so the second name has to avoid one
  // that is still in use.
  rtl::TWorkDirectory first = rtl::TWorkDirectory::Create(temp.Path().string(), "tool");
  rtl::TWorkDirectory second = rtl::TWorkDirectory::Create(temp.Path().string(), "tool");
  ASSERT_TRUE(first.Valid());
  ASSERT_TRUE(second.Valid());
  EXPECT_NE(first.Path(), second.Path());
}

TEST(WorkDirectory, CreateInAMissingParentFails) {
  const TTempDir temp;
  // Failure shows as an invalid object, not an exception, and the missing parent is not created
  // along the way.
  const rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(temp / "missing", "tool");
  EXPECT_FALSE(work.Valid());
  EXPECT_TRUE(fs::is_empty(temp.Path()));
}

TEST(WorkDirectory, RemoveDoesNotFollowALinkOutOfIt) {
  const TTempDir temp;
  const fs::path outside = temp.Path() / "outside";
  fs::create_directory(outside);
  WriteFileText(outside / "kept", "k");
  rtl::TWorkDirectory work = rtl::TWorkDirectory::Create(temp.Path().string(), "tool");
  ASSERT_TRUE(work.Valid());
  // On a skip the work directory is still removed by its destructor.
  if (!LinkDirectory(outside, fs::path(work.Path()) / "link")) GTEST_SKIP() << "no directory links here";
  // Success means the link itself was deleted as an entry; the file behind it must survive.
  EXPECT_TRUE(work.Remove());
  EXPECT_EQ(ReadFileText(outside / "kept"), "k");
}

// The kind the tests sweep: stem "tool", levels "busy" and "sub".
const rtl::TWorkKind ToolKind{"tool", [](std::string_view name) { return name == "busy" || name == "sub"; }};

bool OnWindows() { return rtl::NativePathStyle().DriveParts; }

TEST(SweepWorkDirectories, RemovesOnlyWhatAMakerOfTheKindLeft) {
  const TTempDir temp;
  const fs::path parent = temp.Path() / "parent";
  fs::create_directory(parent);
  rtl::TWorkDirectory live = rtl::TWorkDirectory::Create(parent.string(), "tool");
  ASSERT_TRUE(live.Valid());
  WriteFileText(fs::path(live.Path()) / "busy", "b");
  const fs::path stale = testsupport::MakeStaleWorkDirectory(parent, "tool");
  ASSERT_FALSE(stale.empty()) << "the probe did not run";
  fs::create_directory(stale / "sub");
  WriteFileText(stale / "sub" / "carrier", "c");

  // Names of the stem that no maker of the kind left, each holding a file
  // "keep" that must stay.
  const auto keeping = [](const fs::path& dir) {
    fs::create_directories(dir);
    WriteFileText(dir / "keep", "k");
    return dir;
  };
  std::vector<fs::path> kept;
  // Somebody's directory renamed to a work directory's name (the attack).
  kept.push_back(keeping(parent / ".tool-AAAAAA"));
  // The same, with levels of the kind only and a marker copied from a real
  // work directory (it names that one, not this).
  kept.push_back(keeping(parent / ".tool-BBBBBB" / "sub"));
  const fs::path source = testsupport::MakeStaleWorkDirectory(parent, "tool");
  ASSERT_FALSE(source.empty());
  const std::string marker = OnWindows() ? "owner.win32" : "owner.posix";
  fs::copy_file(source / marker, parent / ".tool-BBBBBB" / marker);
  fs::remove_all(source);
  // A real stale directory holding something its kind never makes.
  const fs::path foreign = testsupport::MakeStaleWorkDirectory(parent, "tool");
  ASSERT_FALSE(foreign.empty());
  WriteFileText(foreign / "keep", "k");
  kept.push_back(foreign);
  // A stale directory of another stem, renamed to this stem.
  const fs::path other = testsupport::MakeStaleWorkDirectory(parent, "other");
  ASSERT_FALSE(other.empty());
  fs::rename(other, parent / ".tool-CCCCCC");
  WriteFileText(parent / ".tool-CCCCCC" / "busy", "k");
  // The other platform's live or stale work directory in a shared folder.
  kept.push_back(keeping(parent / ".tool-DDDDDD"));
  WriteFileText(parent / ".tool-DDDDDD" / (OnWindows() ? "owner.posix" : "owner.win32"),
                OnWindows() ? "ovl-work-directory posix tool 1 2 3 0\n" : "ovl-work-directory win32 tool 1 2 3 0\n");
  if (!OnWindows()) {
    // A stale directory that others may enter: no maker of ours left it so.
    const fs::path open = testsupport::MakeStaleWorkDirectory(parent, "tool");
    ASSERT_FALSE(open.empty());
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    WriteFileText(open / "busy", "k");
    const fs::path moved = parent / ".tool-EEEEEE";
    fs::rename(open, moved);
  }
  const fs::path notAStem = keeping(parent / "tool-stale");
  WriteFileText(parent / ".tool-file", "f");

  EXPECT_EQ(rtl::SweepWorkDirectories(parent.string(), ToolKind), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(ReadFileText(fs::path(live.Path()) / "busy"), "b") << "a live work directory was touched";
  for (const fs::path& dir : kept) EXPECT_EQ(ReadFileText(dir / "keep"), "k") << dir;
  EXPECT_TRUE(fs::exists(parent / ".tool-CCCCCC" / "busy"));
  if (!OnWindows()) {
    EXPECT_TRUE(fs::exists(parent / ".tool-EEEEEE" / "busy"));
  }
  EXPECT_EQ(ReadFileText(notAStem / "keep"), "k");
  EXPECT_EQ(ReadFileText(parent / ".tool-file"), "f");
  EXPECT_EQ(rtl::SweepWorkDirectories(parent.string(), ToolKind), 0u);
}

TEST(SweepWorkDirectories, NeverFollowsALinkOfTheStemsName) {
  const TTempDir temp;
  const fs::path target = temp.Path() / "target";
  fs::create_directory(target);
  WriteFileText(target / "kept", "k");
  if (!LinkDirectory(target, temp.Path() / ".tool-link")) GTEST_SKIP() << "no directory links here";
  EXPECT_EQ(rtl::SweepWorkDirectories(temp.Path().string(), ToolKind), 0u);
  EXPECT_EQ(ReadFileText(target / "kept"), "k");
  EXPECT_TRUE(fs::is_symlink(temp.Path() / ".tool-link"));
}

TEST(SweepWorkDirectories, AMissingParentSweepsNothing) {
  const TTempDir temp;
  EXPECT_EQ(rtl::SweepWorkDirectories(temp / "missing", ToolKind), 0u);
}

}  // namespace
