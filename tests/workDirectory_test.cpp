// Work directories: made dot-named and locked, removed whole without
// following links, and swept only when their lock is free. A real hard kill
// of the owner is in interrupt_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "TestDirs.h"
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

TEST(SweepWorkDirectories, RemovesOnlyUnlockedDirectoriesOfTheStem) {
  const TTempDir temp;
  const fs::path parent = temp.Path();
  // The sweep runs in the same process as this owner, so the lock has to hold even against its own
  // process.
  rtl::TWorkDirectory live = rtl::TWorkDirectory::Create(parent.string(), "tool");
  ASSERT_TRUE(live.Valid());
  WriteFileText(fs::path(live.Path()) / "busy", "b");
  // What a killed owner leaves: the directory with its contents, no lock.
  const fs::path stale = parent / ".tool-stale1";
  fs::create_directories(stale / "sub");
  WriteFileText(stale / "sub" / "carrier", "c");
  // Each of the next three entries misses one condition for being swept: the stem, the leading
  // dot, or being a directory.
  const fs::path otherStem = parent / ".other-stale";
  fs::create_directory(otherStem);
  const fs::path noDot = parent / "tool-stale";
  fs::create_directory(noDot);
  const fs::path aFile = parent / ".tool-file";
  WriteFileText(aFile, "f");

  EXPECT_EQ(rtl::SweepWorkDirectories(parent.string(), "tool"), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(ReadFileText(fs::path(live.Path()) / "busy"), "b") << "a live work directory was touched";
  EXPECT_TRUE(fs::is_directory(otherStem));
  EXPECT_TRUE(fs::is_directory(noDot));
  EXPECT_EQ(ReadFileText(aFile), "f");
  // The count covers removed directories only, so with the stale one gone and the live one still
  // locked it is 0.
  EXPECT_EQ(rtl::SweepWorkDirectories(parent.string(), "tool"), 0u);
}

TEST(SweepWorkDirectories, NeverFollowsALinkOfTheStemsName) {
  const TTempDir temp;
  const fs::path target = temp.Path() / "target";
  fs::create_directory(target);
  WriteFileText(target / "kept", "k");
  if (!LinkDirectory(target, temp.Path() / ".tool-link")) GTEST_SKIP() << "no directory links here";
  // The name fits the stem and nobody holds a lock, so being a link is all that keeps this entry
  // from being swept.
  EXPECT_EQ(rtl::SweepWorkDirectories(temp.Path().string(), "tool"), 0u);
  EXPECT_EQ(ReadFileText(target / "kept"), "k");
  // is_symlink looks at the entry itself, which shows that the link was left alone as well as its
  // target.
  EXPECT_TRUE(fs::is_symlink(temp.Path() / ".tool-link"));
}

TEST(SweepWorkDirectories, AMissingParentSweepsNothing) {
  const TTempDir temp;
  // A parent that does not exist counts as nothing to sweep and raises no exception.
  EXPECT_EQ(rtl::SweepWorkDirectories(temp / "missing", "tool"), 0u);
}

}  // namespace
