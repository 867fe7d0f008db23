// Operations relative to an open directory (POSIX behaviour): links are
// never followed below the directory first opened, names are plain.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "TestDirs.h"
#include "runtime/DirectoryHandle.h"
#include "runtime/OsFiles.h"

using namespace rtl;
using testsupport::Bytes;
using testsupport::ReadFileText;
using testsupport::TTempDir;
using testsupport::WriteFileText;
namespace fs = std::filesystem;

namespace {

// Open with create set has to make a, a/b and a/b/c in one call, since the temporary directory
// starts without them. Without create, a missing directory gives an invalid handle rather than a
// new directory.
TEST(DirectoryHandleTest, OpenCreatesEveryMissingLevel) {
  const TTempDir dir;
  const TDirectoryHandle top = TDirectoryHandle::Open(dir / "a/b/c", true);
  ASSERT_TRUE(top.Valid());
  EXPECT_TRUE(fs::is_directory(dir.Path() / "a/b/c"));
  // The handle reports the path as it was passed in, so both sides are compared as strings.
  EXPECT_EQ(top.Path(), dir / "a/b/c");
  EXPECT_FALSE(TDirectoryHandle::Open(dir / "missing", false).Valid());
}

// Each row a layout under the handle and what OpenSub(name, create) must do.
TEST(DirectoryHandleTest, OpenSubNeverFollowsALink) {
  // One row: fault says what has gone wrong when the row fails and becomes the trace text, and
  // opens is the validity the handle must have. linkRefused asks for the particular error too; the
  // row for a plain file also fails to open, but its error is left unchecked.
  struct Case {
    const char* fault;
    const char* name;
    bool create;
    bool opens;
    bool linkRefused;
  };
  // The rows share one tree, and those that create leave their directories behind. Each row
  // therefore uses a name of its own, so none depends on an earlier one.
  const Case cases[] = {
      {"a link to a directory is entered", "linkdir", true, false, true},
      {"a dangling link gets its target made", "dangling", true, false, true},
      {"a real directory is refused", "real", false, true, false},
      {"a missing directory is not made", "fresh", true, true, false},
      {"a star is taken as a pattern", "a*", true, true, false},
      {"a question mark is taken as a pattern", "b?", true, true, false},
      {"a name beginning with two dots steps up", "..foo", true, true, false},
      {"a file is opened as a directory", "file", false, false, false},
  };
  const TTempDir dir;
  fs::create_directory(dir.Path() / "outside");
  // The handle is opened on top, with outside as its sibling, so anything that escapes through a
  // link or a step up lands where the checks after the loop can see it.
  fs::create_directory(dir.Path() / "top");
  fs::create_directory(dir.Path() / "top/real");
  // This name matches the pattern a*. Were the star expanded, OpenSub would find this directory
  // instead of making one literally called "a*".
  fs::create_directory(dir.Path() / "top/a!");
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "top/linkdir");
  // The target does not exist yet: creating through the link would make outside/made, and outside
  // would no longer be empty at the end.
  fs::create_directory_symlink(dir.Path() / "outside/made", dir.Path() / "top/dangling");
  WriteFileText(dir.Path() / "top/file", "x");
  const TDirectoryHandle top = TDirectoryHandle::Open(dir / "top", false);
  ASSERT_TRUE(top.Valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const TDirectoryHandle sub = top.OpenSub(c.name, c.create);
    EXPECT_EQ(sub.Valid(), c.opens);
    if (c.linkRefused) {
      EXPECT_EQ(LastError(), LinkRefusedError());
    }
    if (sub.Valid()) {
      // symlink_status looks at the entry itself, so a link to a directory would not pass for a
      // directory here.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.Path() / "top" / c.name)));
      EXPECT_EQ(sub.Path(), dir / (std::string("top/") + c.name));
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.Path() / "outside"));
  // Splitting "..foo" into ".." and "foo" would have made this directory, one level above top.
  EXPECT_FALSE(fs::exists(dir.Path() / "foo"));
}

TEST(DirectoryHandleTest, NamesOfMoreThanOneLevelAreRefused) {
  const TTempDir dir;
  // sub exists, so the refusal of "sub/x" cannot come from a missing parent.
  fs::create_directory(dir.Path() / "sub");
  const TDirectoryHandle top = TDirectoryHandle::Open(dir.Path().string(), false);
  // An absolute name matters because the POSIX *at calls ignore the directory handle for it:
  // "/etc" would leave the tree altogether.
  for (const char* name : {"", ".", "..", "sub/x", "/etc"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(top.OpenSub(name, true).Valid());
    EXPECT_FALSE(top.CreateFile(name).Valid());
    EXPECT_FALSE(top.DeleteFile(name));
    // A refused name looks the same as a missing one, even "." and "..", which do exist.
    EXPECT_EQ(top.Status(name).Kind, TEntryKind::None);
  }
  EXPECT_FALSE(fs::exists(dir.Path() / "sub/x"));
}

TEST(DirectoryHandleTest, StatusTellsALinkFromWhatItNames) {
  const TTempDir dir;
  fs::create_directory(dir.Path() / "d");
  WriteFileText(dir.Path() / "f", "12345");
  // Set explicitly because the mode of a new file depends on the umask; the 0600 expected below is
  // owner read and write.
  fs::permissions(dir.Path() / "f", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory_symlink(dir.Path() / "d", dir.Path() / "ld");
  fs::create_symlink(dir.Path() / "f", dir.Path() / "lf");
  const TDirectoryHandle top = TDirectoryHandle::Open(dir.Path().string(), false);
  EXPECT_EQ(top.Status("d").Kind, TEntryKind::Directory);
  EXPECT_EQ(top.Status("f").Kind, TEntryKind::File);
  EXPECT_EQ(top.Status("f").Mode, 0600u);
  EXPECT_EQ(top.Status("f").Size, 5);
  // Both links have existing targets, so a status that followed them would report Directory here
  // and File on the next line.
  EXPECT_EQ(top.Status("ld").Kind, TEntryKind::Link);
  EXPECT_EQ(top.Status("lf").Kind, TEntryKind::Link);
  EXPECT_EQ(top.Status("none").Kind, TEntryKind::None);
}

TEST(DirectoryHandleTest, CreateFileIsExclusiveAndWritesNoLinkTarget) {
  const TTempDir dir;
  fs::create_directory(dir.Path() / "outside");
  WriteFileText(dir.Path() / "old", "old");
  // Nothing stands at the target, so an ordinary creating open would follow the link and make the
  // file in outside.
  fs::create_symlink(dir.Path() / "outside/target", dir.Path() / "dangling");
  const TDirectoryHandle top = TDirectoryHandle::Open(dir.Path().string(), false);
  EXPECT_FALSE(top.CreateFile("old").Valid());
  EXPECT_FALSE(top.CreateFile("dangling").Valid());
  EXPECT_FALSE(fs::exists(dir.Path() / "outside/target"));
  EXPECT_EQ(ReadFileText(dir.Path() / "old"), "old");

  TFileHandle file = top.CreateFile("new");
  ASSERT_TRUE(file.Valid());
  EXPECT_EQ(file.Write(Bytes("abc")), 3);
  // Changing the mode through the open file makes the result independent of the umask: 0640 is
  // read and write for the owner, read for the group.
  EXPECT_TRUE(TDirectoryHandle::SetFileMode(file, 0640));
  file.Close();
  EXPECT_EQ(ReadFileText(dir.Path() / "new"), "abc");
  EXPECT_EQ(top.Status("new").Mode, 0640u);
}

TEST(DirectoryHandleTest, OpenFileRefusesLinksAndDirectories) {
  const TTempDir dir;
  WriteFileText(dir.Path() / "f", "data");
  fs::create_symlink(dir.Path() / "f", dir.Path() / "lf");
  fs::create_directory(dir.Path() / "d");
  const TDirectoryHandle top = TDirectoryHandle::Open(dir.Path().string(), false);
  EXPECT_TRUE(top.OpenFile("f").Valid());
  // The target f was opened just above, so only the link can be the reason for this refusal.
  EXPECT_FALSE(top.OpenFile("lf").Valid());
  EXPECT_FALSE(top.OpenFile("d").Valid());
}

TEST(DirectoryHandleTest, RenameReplacesALinkItselfNotItsTarget) {
  const TTempDir dir;
  fs::create_directory(dir.Path() / "sub");
  WriteFileText(dir.Path() / "victim", "keep");
  fs::create_symlink(dir.Path() / "victim", dir.Path() / "sub/name");
  WriteFileText(dir.Path() / "new", "new");
  const TDirectoryHandle top = TDirectoryHandle::Open(dir.Path().string(), false);
  const TDirectoryHandle sub = top.OpenSub("sub", false);
  // The destination already exists as a link. Rename replaces that entry, so victim keeps its text
  // and sub/name becomes a plain file.
  ASSERT_TRUE(top.Rename("new", sub, "name"));
  EXPECT_EQ(ReadFileText(dir.Path() / "victim"), "keep");
  EXPECT_EQ(ReadFileText(dir.Path() / "sub/name"), "new");
  EXPECT_FALSE(fs::is_symlink(dir.Path() / "sub/name"));
  EXPECT_FALSE(top.Rename("missing", sub, "x"));
}

// MoveNew places a file only where nothing stands: a file, a link (to a
// file or to nothing) or a directory there stays as it was, and so does the
// source; where the name is free the file arrives and the source goes.
TEST(DirectoryHandleTest, MoveNewNeverReplacesAnything) {
  const TTempDir dir;
  const fs::path from = dir.Path() / "from", to = dir.Path() / "to";
  fs::create_directories(from);
  fs::create_directories(to / "sub");
  WriteFileText(to / "file", "old");
  WriteFileText(dir.Path() / "victim", "victim");
  fs::create_symlink(dir.Path() / "victim", to / "link");
  fs::create_symlink(dir.Path() / "nothing", to / "dangling");
  const TDirectoryHandle source = TDirectoryHandle::Open(from.string(), false);
  const TDirectoryHandle target = TDirectoryHandle::Open(to.string(), false);
  for (const char* taken : {"file", "link", "dangling", "sub"}) {
    SCOPED_TRACE(taken);
    // Written anew in each round, so a move that wrongly succeeds for one name does not also break
    // the rounds after it.
    WriteFileText(from / "w", "new");
    EXPECT_FALSE(source.MoveNew("w", target, taken));
    EXPECT_EQ(LastError(), ExistsError());
    EXPECT_EQ(ReadFileText(from / "w"), "new");
  }
  EXPECT_EQ(ReadFileText(to / "file"), "old");
  EXPECT_EQ(ReadFileText(dir.Path() / "victim"), "victim");
  // A move that wrote through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir.Path() / "nothing"));
  // The source is the "w" left by the last refused round.
  EXPECT_TRUE(source.MoveNew("w", target, "free"));
  EXPECT_EQ(ReadFileText(to / "free"), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(from / "w")));
}

TEST(DirectoryHandleTest, AHeldLevelStaysTheDirectoryItWas) {
  const TTempDir dir;
  fs::create_directory(dir.Path() / "top");
  fs::create_directory(dir.Path() / "top/level");
  fs::create_directory(dir.Path() / "outside");
  const TDirectoryHandle top = TDirectoryHandle::Open(dir / "top", false);
  const TDirectoryHandle level = top.OpenSub("level", false);
  ASSERT_TRUE(level.Valid());
  // Swapped for a link after the open: the handle still writes where it was.
  fs::rename(dir.Path() / "top/level", dir.Path() / "top/moved");
  // The old name now leads to outside. A handle that only remembered its path would create the
  // file there; one that holds the directory itself creates it in top/moved.
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "top/level");
  TFileHandle file = level.CreateFile("f");
  ASSERT_TRUE(file.Valid());
  file.Close();
  EXPECT_TRUE(fs::exists(dir.Path() / "top/moved/f"));
  EXPECT_TRUE(fs::is_empty(dir.Path() / "outside"));
}

TEST(DirectoryHandleTest, DeleteAndRemoveTakeTheLinkItself) {
  const TTempDir dir;
  fs::create_directory(dir.Path() / "d");
  WriteFileText(dir.Path() / "d/f", "x");
  fs::create_directory_symlink(dir.Path() / "d", dir.Path() / "ld");
  fs::create_directory(dir.Path() / "empty");
  const TDirectoryHandle top = TDirectoryHandle::Open(dir.Path().string(), false);
  // Removing a directory does not work on a link, even one that names a directory; DeleteFile on
  // the next line is what takes the link away.
  EXPECT_FALSE(top.RemoveDirectory("ld"));
  EXPECT_TRUE(top.DeleteFile("ld"));
  EXPECT_TRUE(fs::exists(dir.Path() / "d/f"));
  EXPECT_TRUE(top.RemoveDirectory("empty"));
  // Refused because d still holds f, which also shows that removal is not recursive.
  EXPECT_FALSE(top.RemoveDirectory("d"));
  EXPECT_TRUE(top.Sync());
}

}  // namespace
