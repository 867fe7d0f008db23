/*
 * Exercises the path and tree helpers in two settings: a small in-memory file system that speaks
 * Windows-form names, and real temporary directories reached through the operating-system file
 * system. The in-memory one lets ForcePath be checked down to the exact sequence of directories it
 * tries to make, on whatever host runs the tests. The disk tests build a source or victim tree
 * with the fixture's helpers, call a walk, then inspect the result through std::filesystem, so the
 * code under test does not vouch for itself. Expectations on disk cover both the returned flag and
 * what is left behind, since a walk may fail after doing part of its work.
 */
#include "fileUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

#include "TestDirs.h"

namespace fs = std::filesystem;
using testsupport::TTempDir;

namespace {

// ---- trailing separators ----------------------------------------------------------

TEST(TrailingBackslash, AddsAndRemovesOne) {
  // Both operations start from the same In, on separate copies, so the result of adding never
  // feeds the removal.
  struct Case {
    std::string In, Added, Removed;
  };
  const Case cases[] = {
      {"C:\\tmp", "C:\\tmp\\", "C:\\tmp"},
      {"C:\\tmp\\", "C:\\tmp\\", "C:\\tmp"},
      {"C:\\tmp\\\\", "C:\\tmp\\\\", "C:\\tmp\\"},  // one only
      {"", "", ""},
      {"/tmp", "/tmp\\", "/tmp"},  // the default is the backslash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    std::string added = c.In;
    AddTrailingBackslash(added);
    EXPECT_EQ(added, c.Added);
    std::string removed = c.In;
    RemoveTrailingBackslash(removed);
    EXPECT_EQ(removed, c.Removed);
  }
  // Adding is idempotent for the separator passed in: the second call finds the slash already
  // there and leaves "/tmp/" alone.
  std::string posix = "/tmp";
  AddTrailingBackslash(posix, '/');
  EXPECT_EQ(posix, "/tmp/");
  AddTrailingBackslash(posix, '/');
  EXPECT_EQ(posix, "/tmp/");
  RemoveTrailingBackslash(posix, '/');
  EXPECT_EQ(posix, "/tmp");
}

// ---- ForcePath in the Windows form -------------------------------------------------

// Directories and files of a Windows-form file system, in memory. MakeDir
// records every attempt and makes one level when the parent exists; a
// server name cannot be made.
class TMemFS : public TFileSystem {
public:
  std::string CurDir = "C:\\";
  // Looked up by exact name, so directories are stored without a trailing backslash except for a
  // root such as "C:\". The value holds attribute bits; 0 stands for a plain file.
  std::map<std::string, std::int32_t> Entries;
  // Filled before the outcome is known, so a refused attempt shows up here as well as a successful
  // one.
  std::vector<std::string> MakeDirCalls;

  std::unique_ptr<rtl::TStream> OpenStream(const std::string&, std::uint16_t) override { return nullptr; }
  bool Rename(const std::string&, const std::string&) override { return false; }
  std::string GetTempName(const std::string&) override { return {}; }
  std::string GetCurDir() override { return CurDir; }
  // A plain map lookup: wildcards are not expanded and the attribute argument is ignored. With
  // SearchNext reporting the end at once, a search yields one entry at most.
  std::int32_t SearchFirst(const std::string& pattern, std::int32_t, rtl::TSearchRec& rec) override {
    const auto it = Entries.find(pattern);
    if (it == Entries.end()) return -1;
    rec.Attr = it->second;
    return 0;
  }
  std::int32_t SearchNext(rtl::TSearchRec&) override { return -1; }
  bool MakeDir(const std::string& dir) override {
    MakeDirCalls.push_back(dir);
    // For "C:\a\b" the directory part "C:\a\" loses its backslash to match the key "C:\a". A drive
    // root, three characters long, keeps its own.
    std::string parent = ovl::DirectoryPart(dir, PathStyle());
    if (parent.size() > 3) parent.pop_back();
    // A parent that is nothing but a drive or share part counts as present without an entry, which
    // is how "\\srv\share\new" can be made in an empty map.
    const bool parentExists = HasDir(parent) || ovl::DrivePart(parent, PathStyle()) == parent;
    // An existing entry of either kind is refused, so a caller that retries a present directory
    // gets false, just as it does for a file of that name.
    if (Entries.contains(dir) || ovl::DrivePart(dir, PathStyle()) == dir || !parentExists) return false;
    Entries[dir] = rtl::faDirectory;
    return true;
  }
};

// Comparing the whole list of attempts pins down order and restraint: levels that already exist
// must not be tried, and nothing may be tried after a refusal. In the row with the file in the
// way, "C:\a" is attempted and refused, so "C:\a\b" never appears.
TEST(ForcePath, WindowsFormNames) {
  struct Case {
    const char* Row;
    std::map<std::string, std::int32_t> Entries;
    std::string Dir;
    bool Result;
    std::vector<std::string> Attempts;
  };
  const std::map<std::string, std::int32_t> rootOnly = {{"C:\\", rtl::faDirectory}};
  const Case cases[] = {
      {"every missing level, top down", rootOnly, "C:\\a\\b\\c", true, {"C:\\a", "C:\\a\\b", "C:\\a\\b\\c"}},
      {"existing directory", {{"C:\\a", rtl::faDirectory}}, "C:\\a", true, {}},
      {"drive root", rootOnly, "C:\\", true, {}},
      {"trailing backslash", rootOnly, "C:\\a\\", true, {"C:\\a"}},
      {"relative to the current directory", rootOnly, "x\\y", true, {"C:\\x", "C:\\x\\y"}},
      // Refused, not reported as made: a file stands where a parent must go.
      {"file in the way", {{"C:\\", rtl::faDirectory}, {"C:\\a", 0}}, "C:\\a\\b", false, {"C:\\a"}},
      {"network share", {}, "\\\\srv\\share\\new", true, {"\\\\srv\\share\\new"}},
      {"above the root", rootOnly, "C:\\..", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Row);
    // A fresh file system per row keeps recorded attempts and created directories from leaking
    // into the next one.
    TMemFS mem;
    mem.Entries = c.Entries;
    EXPECT_EQ(ForcePath(mem, c.Dir), c.Result);
    EXPECT_EQ(mem.MakeDirCalls, c.Attempts);
  }
}

// ---- the walks on the operating-system file system ------------------------------------

class TreeTest : public ::testing::Test {
protected:
  TFileSystem& OS = *OSFileSystem;
  TTempDir Dir;
  TTempDir Outside;  // what links point to; must survive every walk

  std::string Make(const std::string& relative, const std::string& text = "x") {
    fs::create_directories((Dir.Path() / relative).parent_path());
    testsupport::WriteFileText(Dir.Path() / relative, text);
    return Dir / relative;
  }
  std::string MakeDir(const std::string& relative) {
    fs::create_directories(Dir.Path() / relative);
    return Dir / relative;
  }
  // The target is stored as given and need not exist, which is how the tests get dangling links.
  void Link(const fs::path& target, const std::string& relative) {
    fs::create_directories((Dir.Path() / relative).parent_path());
    fs::create_symlink(target, Dir.Path() / relative);
  }
  static std::string Text(const std::string& name) {
    const auto bytes = testsupport::ReadFileBytes(name);
    return {bytes.begin(), bytes.end()};
  }
  // Looks at the owner's write bit alone; group and other permissions have no say. The status call
  // follows links.
  static bool ReadOnly(const std::string& name) {
    return (fs::status(name).permissions() & fs::perms::owner_write) == fs::perms::none;
  }
  static void SetModified(const std::string& name, std::time_t t) {
    // The file clock may count from another epoch than the system clock, hence the conversion
    // instead of a plain cast.
    fs::last_write_time(name, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)));
  }
  static std::time_t Modified(const std::string& name) {
    const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(name));
    // File times can be finer than the system clock's own duration, and to_time_t takes only the
    // latter, so the extra digits are cut first.
    return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  }
};

TEST_F(TreeTest, ForcePathOnDisk) {
  const std::string nested = Dir / "a/b/c";
  EXPECT_TRUE(ForcePath(OS, nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(ForcePath(OS, nested));  // existing: nothing to do
  EXPECT_TRUE(ForcePath(OS, nested + "/"));

  Make("f");
  // The file must neither be replaced by a directory nor be mistaken for one.
  EXPECT_FALSE(ForcePath(OS, Dir / "f/b"));
  EXPECT_TRUE(fs::is_regular_file(Dir / "f"));

  // Through a linked directory: the link counts as the directory it names.
  Link(Outside.Path(), "via");
  EXPECT_TRUE(ForcePath(OS, Dir / "via/x/y"));
  EXPECT_TRUE(fs::is_directory(Outside.Path() / "x/y"));
}

TEST_F(TreeTest, DeleteTreeRemovesReadOnlyFiles) {
  const std::string tree = MakeDir("tree");
  for (const char* name : {"tree/a", "tree/sub/b", "tree/sub/deeper/c"}) {
    const std::string file = Make(name);
    ASSERT_EQ(OS.SetAttributes(file, rtl::faReadOnly), 0);
    ASSERT_TRUE(ReadOnly(file));
  }
  EXPECT_TRUE(DeleteTree(OS, tree));
  EXPECT_FALSE(fs::exists(tree));
}

TEST_F(TreeTest, DeleteTreeLeavesDotNamedDirectories) {
  const std::string tree = MakeDir("tree");
  Make("tree/.svn/entries");
  Make("tree/.hidden");
  Make("tree/file");
  MakeDir("tree/sub");
  // The surviving .svn keeps the tree itself from going, hence false, yet its siblings are still
  // removed. The rule is for directories: the file .hidden is deleted like any other.
  EXPECT_FALSE(DeleteTree(OS, tree + "/"));
  EXPECT_TRUE(fs::exists(Dir / "tree/.svn/entries"));
  EXPECT_FALSE(fs::exists(Dir / "tree/.hidden"));
  EXPECT_FALSE(fs::exists(Dir / "tree/file"));
  EXPECT_FALSE(fs::exists(Dir / "tree/sub"));
}

TEST_F(TreeTest, DeleteTreeOfNothing) {
  EXPECT_FALSE(DeleteTree(OS, Dir / "missing"));
  EXPECT_FALSE(DeleteTree(OS, ""));
  EXPECT_FALSE(DeleteContents(OS, ""));
}

TEST_F(TreeTest, DeleteContentsKeepsTheDirectory) {
  const std::string tree = MakeDir("tree");
  Make("tree/a");
  MakeDir("tree/empty");
  EXPECT_TRUE(DeleteContents(OS, tree));
  EXPECT_TRUE(fs::is_directory(tree));
  EXPECT_TRUE(fs::is_empty(tree));
}

TEST_F(TreeTest, DeleteRemovesLinksNotWhatTheyPointTo) {
  testsupport::WriteFileText(Outside.Path() / "keep", "outside");
  const std::string tree = MakeDir("tree");
  Link(Outside.Path(), "tree/dirlink");
  Link(Outside.Path() / "keep", "tree/sub/filelink");
  Link(Outside.Path() / "missing", "tree/dangling");
  // A link back to the tree's own root would make a walk that follows links descend without end.
  Link(Dir.Path() / "tree", "tree/loop");
  EXPECT_TRUE(DeleteTree(OS, tree));
  // Asks about the name itself; a plain exists would follow a link and report a dangling one as
  // absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(Text((Outside.Path() / "keep").string()), "outside");
}

TEST_F(TreeTest, ALinkGivenAsTheTreeIsNotWalked) {
  testsupport::WriteFileText(Outside.Path() / "keep", "outside");
  Link(Outside.Path(), "link");
  EXPECT_FALSE(DeleteContents(OS, Dir / "link"));
  EXPECT_FALSE(DeleteTree(OS, Dir / "link"));
  EXPECT_TRUE(fs::is_symlink(Dir.Path() / "link"));
  EXPECT_TRUE(fs::exists(Outside.Path() / "keep"));

  EXPECT_FALSE(CopyTree(OS, Dir / "link", OS, Dir / "copy"));
  EXPECT_TRUE(fs::is_directory(Dir.Path() / "copy"));  // the target is made first
  EXPECT_TRUE(fs::is_empty(Dir.Path() / "copy"));
}

TEST_F(TreeTest, CopyTreeOfEmptyAndMissingSources) {
  struct Case {
    const char* Row;
    bool SourceExists;
  };
  for (const Case c : {Case{"empty source", true}, Case{"missing source", false}}) {
    SCOPED_TRACE(c.Row);
    const std::string source = Dir / (std::string("src-") + (c.SourceExists ? "empty" : "missing"));
    if (c.SourceExists) fs::create_directory(source);
    // Two levels below a directory that does not exist yet, so the copy has to create the parents
    // too. A missing source still counts as success and leaves an empty target.
    const std::string target = source + "-copy/a/b";
    EXPECT_TRUE(CopyTree(OS, source, OS, target));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
  }
}

TEST_F(TreeTest, CopyTreeCopiesFilesDirectoriesDatesAndAttributes) {
  Make("src/top", "top");
  Make("src/.dotfile", "dot");
  Make("src/sub/inner", "inner");
  MakeDir("src/emptydir");
  Make("src/.svn/entries", "skip");
  const std::string locked = Make("src/locked", "locked");
  ASSERT_EQ(OS.SetAttributes(locked, rtl::faReadOnly), 0);
  // An odd second: a DOS date-time keeps it to 2 seconds.
  const std::time_t when = 1000000001;
  // Set after the file is written, because writing would move the time again.
  SetModified(Dir / "src/sub/inner", when);

  ASSERT_TRUE(CopyTree(OS, Dir / "src", OS, Dir / "dst"));
  EXPECT_EQ(Text(Dir / "dst/top"), "top");
  EXPECT_EQ(Text(Dir / "dst/.dotfile"), "dot");
  EXPECT_EQ(Text(Dir / "dst/sub/inner"), "inner");
  EXPECT_TRUE(fs::is_directory(Dir / "dst/emptydir"));
  EXPECT_FALSE(fs::exists(Dir / "dst/.svn"));
  EXPECT_TRUE(ReadOnly(Dir / "dst/locked"));
  EXPECT_FALSE(ReadOnly(Dir / "dst/top"));

  const std::time_t copied = Modified(Dir / "dst/sub/inner");
  // Rounding down to an even second turns 1000000001 into 1000000000, a difference of 1; a copy
  // that lost the date would be far outside 0 to 1.
  EXPECT_LE(when - copied, 1);
  EXPECT_GE(when - copied, 0);
  // Both dates go through the same call, so they must agree exactly despite the lost second.
  EXPECT_EQ(OS.GetFileDate(Dir / "dst/sub/inner"), OS.GetFileDate(Dir / "src/sub/inner"));
}

TEST_F(TreeTest, CopyTreeReplacesAReadOnlyTarget) {
  struct Case {
    const char* Row;
    bool SourceReadOnly;
  };
  for (const Case c : {Case{"writable source", false}, Case{"read-only source", true}}) {
    SCOPED_TRACE(c.Row);
    const std::string base = c.SourceReadOnly ? "ro" : "rw";
    const std::string source = Make(base + "/src/file", "new");
    if (c.SourceReadOnly) {
      ASSERT_EQ(OS.SetAttributes(source, rtl::faReadOnly), 0);
    }
    // Longer than the new text, so leftover bytes from an overwrite without truncation would show.
    const std::string target = Make(base + "/dst/file", "old contents");
    ASSERT_EQ(OS.SetAttributes(target, rtl::faReadOnly), 0);
    ASSERT_TRUE(ReadOnly(target));

    EXPECT_TRUE(CopyTree(OS, Dir / (base + "/src"), OS, Dir / (base + "/dst")));
    EXPECT_EQ(Text(target), "new");
    // The final attribute follows the source, not the file that was replaced.
    EXPECT_EQ(ReadOnly(target), c.SourceReadOnly);
  }
}

TEST_F(TreeTest, CopyTreeAndLinks) {
  testsupport::WriteFileText(Outside.Path() / "outfile", "linked bytes");
  Link(Outside.Path(), "src/dirlink");               // passed over
  Link(Outside.Path() / "outfile", "src/filelink");  // copied as a file
  Make("src/plain", "plain");
  ASSERT_TRUE(CopyTree(OS, Dir / "src", OS, Dir / "dst"));
  // Passing over the directory link does not make the copy fail, and no link of that name appears
  // in the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dir.Path() / "dst/dirlink")));
  EXPECT_FALSE(fs::is_symlink(Dir.Path() / "dst/filelink"));
  EXPECT_EQ(Text(Dir / "dst/filelink"), "linked bytes");
  EXPECT_EQ(Text(Dir / "dst/plain"), "plain");
}

TEST_F(TreeTest, CopyTreeDoesNotWriteThroughALinkInTheTarget) {
  Make("src/sub/file", "payload");
  Link(Outside.Path(), "dst/sub");
  // ForcePath accepts a link as a directory, but here a linked subdirectory in the target makes
  // the copy fail, and nothing lands outside.
  EXPECT_FALSE(CopyTree(OS, Dir / "src", OS, Dir / "dst"));
  EXPECT_TRUE(fs::is_empty(Outside.Path()));
}

TEST_F(TreeTest, CopyTreeStopsAtTheFirstFailure) {
  Link(Outside.Path() / "missing", "src/a-dangling");
  Make("src/b-later", "later");
  EXPECT_FALSE(CopyTree(OS, Dir / "src", OS, Dir / "dst"));
  // Depends on a-dangling being visited before b-later; in the other order the later file would
  // already have been copied.
  EXPECT_FALSE(fs::exists(Dir / "dst/b-later"));
}

TEST_F(TreeTest, CopySingleFile) {
  const std::string source = Make("s", "bytes");
  EXPECT_FALSE(CopySingleFile(OS, Dir / "missing", OS, Dir / "t"));
  // A failed copy must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(Dir / "t"));
  EXPECT_FALSE(CopySingleFile(OS, source, OS, Dir / "no/such/dir/t"));  // creation raises; absorbed
  EXPECT_TRUE(CopySingleFile(OS, source, OS, Dir / "t"));
  EXPECT_EQ(Text(Dir / "t"), "bytes");
}

}  // namespace
