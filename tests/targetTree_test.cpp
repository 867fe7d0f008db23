// TTargetTree (POSIX): files written and placed level by level from a held
// directory, never through a link, each refusal named in its own words.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "runtime/DosDate.h"
#include "targetTree.h"

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::TTempDir;
using testsupport::WriteFileText;

namespace {

constexpr std::int32_t Date1 = 0x5A2B6C3D;  // 2025-01-11 13:33:58 local

std::vector<std::string> Levels(const char* name) { return ovl::SplitLevels(name); }

void WriteText(rtl::TStream& stream, const std::string& text) {
  stream.WriteBuffer({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A finished work file holding text, in work.
ovl::TWorkFile MakeWorkFile(const rtl::TDirectoryHandle& work, const std::string& name, const std::string& text) {
  rtl::TFileHandle file = work.CreateFile(name);
  EXPECT_TRUE(file.Valid());
  EXPECT_EQ(file.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
            static_cast<std::int64_t>(text.size()));
  ovl::TWorkFile made;
  made.Dir = &work;
  made.Name = name;
  return made;
}

}  // namespace

TEST(TargetTree, SplitLevelsTakesBothSeparators) {
  EXPECT_EQ(Levels("a\\b/c.txt"), (std::vector<std::string>{"a", "b", "c.txt"}));
  EXPECT_EQ(Levels("f"), (std::vector<std::string>{"f"}));
  EXPECT_EQ(ovl::JoinLevels("/t/", Levels("a\\b")), "/t/a/b");
  EXPECT_EQ(ovl::JoinLevels("/t", Levels("a\\b"), 1), "/t/a");
}

// Each row a layout of the target that placing must refuse, with the
// message it gives; nothing outside changes and the work file stays.
TEST(TargetTree, PlaceRefusesWhatIsNoFileOfTheTargetNamingIt) {
  struct Case {
    const char* Layout;
    const char* Entry;
    const char* Expected;  // %T: the target's path
  };
  const Case cases[] = {
      {"link d -> outside", "d\\f", "%T/d/f: passed over: %T/d is a link, which is never followed"},
      {"link d/e -> outside", "d\\e\\f", "%T/d/e/f: passed over: %T/d/e is a link, which is never followed"},
      {"link f -> outside/victim", "f", "%T/f: passed over: it is a link, which is never written through"},
      {"dir f", "f", "%T/f: passed over: a directory stands there"},
      {"fifo f", "f", "%T/f: passed over: something other than a file stands there"},
      {"file d", "d\\f", "%T/d/f: cannot make or open the directory %T/d: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Layout);
    const TTempDir dir;
    const fs::path target = dir.Path() / "target", outside = dir.Path() / "outside";
    fs::create_directories(target / "d");
    fs::create_directories(outside / "e");
    WriteFileText(outside / "victim", "kept");
    const std::string layout = c.Layout;
    if (layout == "link d -> outside") {
      fs::remove(target / "d");
      fs::create_directory_symlink(outside, target / "d");
    } else if (layout == "link d/e -> outside") {
      fs::create_directory_symlink(outside / "e", target / "d" / "e");
    } else if (layout == "link f -> outside/victim") {
      fs::create_symlink(outside / "victim", target / "f");
    } else if (layout == "dir f") {
      fs::create_directory(target / "f");
    } else if (layout == "fifo f") {
      ASSERT_EQ(::mkfifo((target / "f").c_str(), 0600), 0);
    } else {
      fs::remove(target / "d");
      WriteFileText(target / "d", "a file");
    }
    const rtl::TDirectoryHandle top = rtl::TDirectoryHandle::Open(target.string(), false);
    const rtl::TDirectoryHandle work = rtl::TDirectoryHandle::Open(dir.Path().string(), false);
    ovl::TTargetTree tree(top);
    ovl::TWorkFile file = MakeWorkFile(work, "work", "new");
    std::string message;
    EXPECT_FALSE(tree.Place(file, Levels(c.Entry), ovl::JoinLevels(target.string(), Levels(c.Entry)), message));
    std::string expected = c.Expected;
    for (std::size_t at; (at = expected.find("%T")) != std::string::npos;) expected.replace(at, 2, target.string());
    EXPECT_EQ(message, expected);
    EXPECT_EQ(file.Name, "work") << "the work file stays the caller's";
    EXPECT_EQ(ReadFileText(outside / "victim"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "e"), fs::directory_iterator()), 0);
    // What a look-up sees there: nothing to keep.
    EXPECT_NE(tree.Existing(Levels(c.Entry)).Kind, rtl::TEntryKind::File);
  }
}

TEST(TargetTree, PlaceReplacesAFileWholeWithItsBitsAndMakesMissingLevels) {
  const TTempDir dir;
  const fs::path target = dir.Path() / "target";
  fs::create_directories(target / "a");
  WriteFileText(target / "a" / "old", "old");
  ASSERT_EQ(::chmod((target / "a" / "old").c_str(), 0640), 0);
  const rtl::TDirectoryHandle top = rtl::TDirectoryHandle::Open(target.string(), false);
  const rtl::TDirectoryHandle work = rtl::TDirectoryHandle::Open(dir.Path().string(), false);
  ovl::TTargetTree tree(top);

  const rtl::TEntryStatus old = tree.Existing(Levels("a\\old"));
  EXPECT_EQ(old.Kind, rtl::TEntryKind::File);
  EXPECT_EQ(old.Mode, 0640u);
  struct stat info {};
  ASSERT_EQ(::stat((target / "a" / "old").c_str(), &info), 0);
  EXPECT_EQ(old.Date, rtl::UnixToDosDateTime(info.st_mtime));

  ovl::TWorkFile replacing = MakeWorkFile(work, "w1", "new");
  {
    rtl::TFileHandle handle = work.OpenFile("w1");
    tree.Prepare(handle, replacing, Levels("a\\old"));
  }
  EXPECT_EQ(replacing.ModeGiven, 0640u);
  EXPECT_FALSE(replacing.Flushed);
  std::string message;
  EXPECT_TRUE(ovl::TTargetTree::Finish(replacing, "a/old", message)) << message;
  EXPECT_TRUE(replacing.Flushed);
  ovl::TWorkFile fresh = MakeWorkFile(work, "w2", "fresh");
  {
    rtl::TFileHandle handle = work.OpenFile("w2");
    tree.Prepare(handle, fresh, Levels("b\\c\\fresh"));
  }
  EXPECT_FALSE(fresh.ModeGiven);
  EXPECT_TRUE(ovl::TTargetTree::Finish(fresh, "b/c/fresh", message)) << message;
  EXPECT_FALSE(fresh.Flushed) << "a new file needs no flush";
  EXPECT_TRUE(tree.Place(replacing, Levels("a\\old"), "a/old", message)) << message;
  EXPECT_TRUE(tree.Place(fresh, Levels("b\\c\\fresh"), "b/c/fresh", message)) << message;
  EXPECT_TRUE(replacing.Name.empty());
  EXPECT_TRUE(fresh.Name.empty());
  EXPECT_EQ(ReadFileText(target / "a" / "old"), "new");
  ASSERT_EQ(::stat((target / "a" / "old").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFileText(target / "b" / "c" / "fresh"), "fresh");
  EXPECT_FALSE(fs::exists(dir.Path() / "w1"));
}

TEST(TargetTree, WriteMakesLevelsReplacesDatesAndRefusesALinkNamingTheFile) {
  const TTempDir dir;
  const fs::path target = dir.Path() / "target", outside = dir.Path() / "outside";
  fs::create_directories(target);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, target / "l");
  const rtl::TDirectoryHandle top = rtl::TDirectoryHandle::Open(target.string(), false);
  ovl::TTargetTree tree(top, target.string() + "/");
  tree.Write(Levels("a\\b\\f"), Date1, [](rtl::TStream& s) { WriteText(s, "first"); });
  tree.Write(Levels("a\\b\\f"), Date1, [](rtl::TStream& s) { WriteText(s, "2nd"); });
  EXPECT_EQ(ReadFileText(target / "a" / "b" / "f"), "2nd");
  struct stat info {};
  ASSERT_EQ(::stat((target / "a" / "b" / "f").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, *rtl::DosDateTimeToUnix(Date1));
  try {
    tree.Write(Levels("l\\f"), Date1, [](rtl::TStream& s) { WriteText(s, "x"); });
    ADD_FAILURE() << "written through a link";
  } catch (const rtl::EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + (target / "l" / "f").string() + "\". " + std::strerror(ELOOP));
  }
  EXPECT_TRUE(fs::is_empty(outside));
}
