/*
 * Checks the file-system classes on two levels. The rules of the TFileSystem base run over an
 * in-memory table, so Windows and POSIX names can both be tried on one host; the operating-system
 * implementation runs over real files in a temporary directory. The table records the patterns and
 * primitive calls it receives, which lets a test prove that a guard stopped before the primitive
 * and not just that the answer was false. In between come reference counting and the globals
 * OSFileSystem and CurrentFileSystem. These are shared by the whole process, so a test that
 * changes them must put them back, or run in a child process as the shutdown test does.
 */
#include "fileSys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <vector>

#include "TestDirs.h"

namespace fs = std::filesystem;
using testsupport::TTempDir;

namespace {

constexpr rtl::TPathStyle WindowsForm{'\\', true};
constexpr rtl::TPathStyle PosixForm{'/', false};

// A file system of the base class's own behaviour, with a current
// directory to answer and a few entries (full name -> attributes) that its
// search knows: a name finds itself, "dir\*.*" lists dir's entries.
class TTableFS : public TFileSystem {
public:
  // The flag is borrowed and is written by the destructor, so it must outlive the object; null
  // means that nobody wants the report.
  explicit TTableFS(rtl::TPathStyle style = WindowsForm, bool* destroyed = nullptr)
      : Style(style), Destroyed(destroyed) {}
  ~TTableFS() override {
    if (Destroyed != nullptr) *Destroyed = true;
  }

  // Handed out by GetCurDir as it stands. Tests set it before the first relative name is expanded.
  std::string CurDir;
  // Keys carry no closing delimiter, except for a root such as "C:\", because an exact lookup
  // compares the whole pattern with the key. Being a map, it lists a directory in name order and
  // not in order of insertion.
  std::map<std::string, std::int32_t> Entries;
  std::vector<std::string> Searched;  // every pattern SearchFirst was given
  std::vector<std::string> Calls;     // DoChangeDir / DoDeleteDir with their argument

  std::unique_ptr<rtl::TStream> OpenStream(const std::string&, std::uint16_t) override { return nullptr; }
  bool Rename(const std::string&, const std::string&) override { return false; }
  std::string GetTempName(const std::string&) override { return {}; }
  std::string GetCurDir() override { return CurDir; }
  rtl::TPathStyle PathStyle() const override { return Style; }
  // Succeeds for any argument, so when ChangeDir answers false the refusal must have come from a
  // check made before this call. DoDeleteDir works the same way for DeleteDir.
  bool DoChangeDir(const std::string& dir) override {
    Calls.push_back("DoChangeDir " + dir);
    return true;
  }
  bool DoDeleteDir(const std::string& dir) override {
    Calls.push_back("DoDeleteDir " + dir);
    return true;
  }

  // Fills Pending with all matches at once and lets SearchNext hand out the first, so both share
  // one way of reporting the end. The attribute mask is ignored: an entry is found whatever its
  // attributes.
  std::int32_t SearchFirst(const std::string& pattern, std::int32_t, rtl::TSearchRec& rec) override {
    Searched.push_back(pattern);
    Pending.clear();
    const std::string all = std::string(1, Style.Delimiter) + "*.*";
    // The size test is strict, so a bare "\*.*" with no directory before it goes to the exact
    // lookup instead.
    if (pattern.size() > all.size() && pattern.ends_with(all)) {
      // The +1 keeps the delimiter on the directory. "C:\d\*.*" has 8 characters and the tail 4,
      // so the first 5 remain: "C:\d\". Without it, "C:\dx" would also pass as an entry of "C:\d".
      const std::string dir = pattern.substr(0, pattern.size() - all.size() + 1);
      for (const auto& [name, attr] : Entries) {
        // A further delimiter after the prefix means a deeper level: for "C:\d\" the key "C:\d\f"
        // is listed as "f", while "C:\d\sub\f" is left out.
        if (name.starts_with(dir) && name.find(Style.Delimiter, dir.size()) == std::string::npos) {
          Pending.emplace_back(name.substr(dir.size()), attr);
        }
      }
    } else if (const auto it = Entries.find(pattern); it != Entries.end()) {
      // A record holds only the last part of the name, so "C:\f" is reported as "f". For the root
      // "C:\" the directory part is the whole name, and the entry is found with an empty name.
      Pending.emplace_back(pattern.substr(ovl::DirectoryPart(pattern, Style).size()), it->second);
    }
    return SearchNext(rec);
  }
  // Takes entries from the front of Pending until none is left, then answers -1 and leaves the
  // record untouched. The time is one fixed value, so that a date query has a known answer.
  std::int32_t SearchNext(rtl::TSearchRec& rec) override {
    if (Pending.empty()) return -1;
    rec.Name = Pending.front().first;
    rec.Attr = Pending.front().second;
    rec.Time = 0x12345678;
    Pending.erase(Pending.begin());
    return 0;
  }

private:
  rtl::TPathStyle Style;
  bool* Destroyed;
  // Matches not yet handed out. They live in the object and not in the search record, so one table
  // can run only one search at a time: a new SearchFirst drops the rest of the previous one.
  std::vector<std::pair<std::string, std::int32_t>> Pending;
};

// ---- names ---------------------------------------------------------------------

struct ExpandCase {
  // Shown through SCOPED_TRACE when an expectation fails, since the loop has the same source line
  // for every row.
  const char* Row;
  rtl::TPathStyle Style;
  std::string Name;
  std::string CurDir;
  std::string Expected;
};

TEST(ExpandName, ResolvesJoinsAndParentSteps) {
  // A current directory that must not show up in any result: the rows using it have names with a
  // drive or a server, which are not joined to it.
  const std::string unrelated = "D:\\other";
  // A segment of n dots takes away n-1 levels: in "C:\a\b\c\...\d" the three dots remove c and b,
  // leaving "C:\a\d". Only the leading dots of "..foo" count, so it climbs one level and leaves
  // "foo". A step upwards removes whatever segment stands before it, even a single dot, which is
  // why "C:\a\.\..\b" keeps its "a". Climbing past the root yields NothingLeftName in the Windows
  // form, whereas an absolute POSIX name stays at "/".
  const ExpandCase cases[] = {
      {"parent step", WindowsForm, "C:\\a\\b\\..\\c", unrelated, "C:\\a\\c"},
      {"to the root", WindowsForm, "C:\\a\\..", unrelated, "C:\\"},
      {"two steps to the root", WindowsForm, "C:\\a\\b\\..\\..", unrelated, "C:\\"},
      {"above the root", WindowsForm, "C:\\..", unrelated, ovl::NothingLeftName},
      {"above the current root", WindowsForm, "..", "C:\\", ovl::NothingLeftName},
      {"past the drive", WindowsForm, "C:\\a\\..\\..\\b", unrelated, "b"},
      {"three dots climb two", WindowsForm, "C:\\a\\b\\c\\...\\d", unrelated, "C:\\a\\d"},
      {"four dots climb three", WindowsForm, "C:\\a\\b\\c\\d\\....\\x", unrelated, "C:\\a\\x"},
      {"two-dot prefix is a step", WindowsForm, "C:\\x\\..foo", unrelated, "C:\\foo"},
      {"dot then parent", WindowsForm, "C:\\a\\.\\..\\b", unrelated, "C:\\a\\b"},
      {"dot segment", WindowsForm, "C:\\a\\.\\b", unrelated, "C:\\a\\b"},
      {"trailing dot", WindowsForm, "C:\\a\\.", unrelated, "C:\\a"},
      {"root dot", WindowsForm, "C:\\.", unrelated, "C:"},
      {"dot-name stops the dot steps", WindowsForm, "C:\\a\\.x\\.\\b", unrelated, "C:\\a\\.x\\.\\b"},
      {"trailing backslash kept", WindowsForm, "C:\\a\\b\\", unrelated, "C:\\a\\b\\"},
      {"relative joined", WindowsForm, "x\\y", "C:\\w", "C:\\w\\x\\y"},
      {"joined to a root", WindowsForm, "x", "C:\\", "C:\\x"},
      {"backslash name doubled", WindowsForm, "\\x", "C:\\w", "C:\\w\\\\x"},
      {"empty name", WindowsForm, "", "C:\\w", "C:\\w\\"},
      {"current directory", WindowsForm, ".", "C:\\w", "C:\\w"},
      {"drive-relative not joined", WindowsForm, "C:x", unrelated, "C:x"},
      {"server and share", WindowsForm, "\\\\srv\\share\\a\\..\\b", unrelated, "\\\\srv\\share\\b"},
      {"no current directory", WindowsForm, "x", "", "x"},
      // The POSIX form: "/" separates, an absolute name is not joined, the
      // root stays the root, ':' is an ordinary character.
      {"posix parent step", PosixForm, "/a/b/../c", "/w", "/a/c"},
      {"posix absolute not joined", PosixForm, "/x", "/w", "/x"},
      {"posix relative joined", PosixForm, "x/y", "/w", "/w/x/y"},
      {"posix joined to the root", PosixForm, "x", "/", "/x"},
      {"posix above the root", PosixForm, "/a/../..", "/w", "/"},
      {"posix above the current root", PosixForm, "..", "/", "/"},
      {"posix relative without a current directory", PosixForm, "a/..", "", ovl::NothingLeftName},
      {"posix root dot", PosixForm, "/.", "/w", "/"},
      {"posix colon is no drive", PosixForm, "C:x", "/w", "/w/C:x"},
      {"posix backslash is a character", PosixForm, "a\\..", "/w", "/w/a\\.."},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.Row);
    // Entries stays empty, so the result can come only from the name, the style and the current
    // directory, not from a listing.
    TTableFS table(c.Style);
    table.CurDir = c.CurDir;
    EXPECT_EQ(table.ExpandName(c.Name), c.Expected);
  }
}

TEST(ExpandName, AsksForTheCurrentDirectoryOnlyToJoin) {
  // Replaces the table's answer with a counting one. "C:\a" is complete and must leave the counter
  // at 0; "a" has to be joined and may ask just once.
  struct TCountingFS : TTableFS {
    int Asked = 0;
    std::string GetCurDir() override {
      ++Asked;
      return "C:\\w";
    }
  } counting;
  counting.ExpandName("C:\\a");
  EXPECT_EQ(counting.Asked, 0);
  counting.ExpandName("a");
  EXPECT_EQ(counting.Asked, 1);
}

TEST(GetBackupName, ReplacesTheExtension) {
  struct Case {
    rtl::TPathStyle Style;
    std::string Name, Expected;
  };
  // The "~" takes the place of the first character of the extension: ".ini" becomes ".~ni" and the
  // one-letter ".c" becomes ".~". Where there is no extension, or only its dot, the result ends in
  // ".~". Only a dot after the directory part counts, so the style decides whether "a.b:c" has an
  // extension at all.
  const Case cases[] = {
      {WindowsForm, "config.ini", "config.~ni"},
      {WindowsForm, "readme", "readme.~"},
      {WindowsForm, "a.b.c", "a.b.~"},
      {WindowsForm, "name.", "name.~"},
      {WindowsForm, "C:\\dir.x\\file", "C:\\dir.x\\file.~"},  // a dot in the directory is no extension
      {WindowsForm, "C:.x", "C:.~"},
      {WindowsForm, "a.b:c", "a.b:c.~"},  // ':' ends the directory part
      {PosixForm, "/dir.x/file", "/dir.x/file.~"},
      {PosixForm, "a.b:c", "a.~:c"},  // ':' is an ordinary character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTableFS table(c.Style);
    EXPECT_EQ(table.GetBackupName(c.Name), c.Expected);
  }
}

TEST(Names, DriveAndDirectoryParts) {
  struct Case {
    rtl::TPathStyle Style;
    std::string Name, Drive, Directory;
  };
  // The directory part keeps its closing separator, so whatever follows it is the bare name. The
  // two parts are found independently: for "\\srv\share" the drive is the whole name, while the
  // directory ends after "\\srv\" and is the shorter of the two. Without drive parts, the drive is
  // empty even for "C:/a".
  const Case cases[] = {
      {WindowsForm, "C:\\a\\b", "C:", "C:\\a\\"},
      {WindowsForm, "C:x", "C:", "C:"},
      {WindowsForm, "\\\\srv\\share\\a", "\\\\srv\\share", "\\\\srv\\share\\"},
      {WindowsForm, "\\\\srv\\share", "\\\\srv\\share", "\\\\srv\\"},
      {WindowsForm, "\\\\srv", "\\\\srv", "\\\\"},
      {WindowsForm, "\\x", "", "\\"},
      {WindowsForm, "x", "", ""},
      {PosixForm, "C:/a", "", "C:/"},
      {PosixForm, "//srv/share", "", "//srv/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ovl::DrivePart(c.Name, c.Style), c.Drive);
    EXPECT_EQ(ovl::DirectoryPart(c.Name, c.Style), c.Directory);
  }
}

// ---- guarded operations and search-based queries ---------------------------------

TEST(ChangeDir, ChecksBeforeThePrimitive) {
  struct Case {
    const char* Row;
    std::string Dir;
    // Serves as both expectations: the exact primitive calls and, by being non-empty or empty,
    // whether ChangeDir answers true or false.
    std::vector<std::string> Calls;
  };
  const Case cases[] = {
      {"trailing backslash dropped", "C:\\w\\", {"DoChangeDir C:\\w"}},
      {"drive root keeps it", "C:\\", {"DoChangeDir C:\\"}},
      {"relative expanded", "w", {"DoChangeDir C:\\w"}},
      {"missing directory", "C:\\none", {}},
      {"file is no directory", "C:\\f", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Row);
    TTableFS table;
    table.CurDir = "C:\\";
    // The root is stored with its separator because ChangeDir looks it up in that form, whereas
    // "C:\w\" must lose its separator to match "C:\w". "C:\f" has no directory attribute, so it
    // exists and is still refused.
    table.Entries = {{"C:\\", rtl::faDirectory}, {"C:\\w", rtl::faDirectory}, {"C:\\f", 0}};
    EXPECT_EQ(table.ChangeDir(c.Dir), !c.Calls.empty());
    EXPECT_EQ(table.Calls, c.Calls);
  }
}

// From "C:\" the step ".." expands to NothingLeftName. The empty Searched shows that this is
// turned down before any search, not because a search failed to find it.
TEST(ChangeDir, NothingLeftIsRefusedWithoutALookup) {
  TTableFS table;
  table.CurDir = "C:\\";
  EXPECT_FALSE(table.ChangeDir(".."));
  EXPECT_TRUE(table.Searched.empty());
  EXPECT_TRUE(table.Calls.empty());
}

TEST(DeleteDir, CallsThePrimitiveOnlyForAnEmptyDirectory) {
  struct Case {
    const char* Row;
    // Keyed by the bare name; the loop puts "C:\d\" in front.
    std::map<std::string, std::int32_t> Inside;  // entries of C:\d
    bool Deleted;
  };
  // Only directories whose names start with a dot are passed over; any other entry blocks the
  // deletion, a dot-named file included. A listing without a single entry is refused too, since a
  // directory that does not exist looks just the same in this table.
  const Case cases[] = {
      {"self and parent only", {{".", rtl::faDirectory}, {"..", rtl::faDirectory}}, true},
      {"dot-named subdirectory counts as empty", {{".", rtl::faDirectory}, {".cache", rtl::faDirectory}}, true},
      {"a file", {{".", rtl::faDirectory}, {"f", 0}}, false},
      {"a dot-named file", {{".", rtl::faDirectory}, {".f", 0}}, false},
      {"a subdirectory", {{".", rtl::faDirectory}, {"sub", rtl::faDirectory}}, false},
      {"search finds nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Row);
    TTableFS table;
    table.CurDir = "C:\\";
    // "C:\d" itself is not entered, so the decision has to rest on the listing of its contents.
    for (const auto& [name, attr] : c.Inside) table.Entries["C:\\d\\" + name] = attr;
    EXPECT_EQ(table.DeleteDir("d"), c.Deleted);
    // Comparing the whole vector proves that "d" was expanded first and that one listing was
    // enough, with no separate lookup of the directory.
    EXPECT_EQ(table.Searched, std::vector<std::string>{"C:\\d\\*.*"});
    EXPECT_EQ(table.Calls, c.Deleted ? std::vector<std::string>{"DoDeleteDir C:\\d"} : std::vector<std::string>{});
  }
}

TEST(SearchQueries, AnswerFromTheFirstEntryOrNothing) {
  TTableFS table;
  // The attribute of the file is not zero, so a matching answer must have come from the record and
  // not from a default.
  table.Entries = {{"C:\\d", rtl::faDirectory}, {"C:\\f", rtl::faReadOnly}};
  EXPECT_EQ(table.GetAttributes("C:\\f"), rtl::faReadOnly);
  EXPECT_EQ(table.GetAttributes("C:\\none"), ovl::NoAttributes);
  EXPECT_EQ(table.GetFileDate("C:\\f"), 0x12345678);
  EXPECT_EQ(table.GetFileDate("C:\\none"), rtl::NoDosDate);
  EXPECT_TRUE(table.HasFile("C:\\f"));
  EXPECT_TRUE(table.HasFile("C:\\d"));  // the base answers from the record, directory or not
  EXPECT_FALSE(table.HasDir("C:\\f"));
  EXPECT_TRUE(table.HasDir("C:\\d"));
  EXPECT_FALSE(table.HasDir(ovl::NothingLeftName));
  EXPECT_EQ(table.FindName("C:\\f"), "");  // FoundName of the base is empty
}

TEST(BaseDefaults, ReportNothing) {
  TTableFS table;
  rtl::TSearchRec rec;
  // The table overrides this method, so the qualified name is needed to reach the base. The calls
  // below without a qualifier go to methods the table leaves alone.
  EXPECT_EQ(table.TFileSystem::SearchFirst("C:\\*.*", ovl::AnyFileMask, rec), -1);
  EXPECT_FALSE(table.TFileSystem::DoChangeDir("C:\\"));
  EXPECT_FALSE(table.TFileSystem::DoDeleteDir("C:\\"));
  EXPECT_FALSE(table.RemoveFile("C:\\f"));
  EXPECT_FALSE(table.MakeDir("C:\\f"));
  EXPECT_EQ(table.SetAttributes("C:\\f", 0), -1);
  EXPECT_EQ(table.SetFileDate("C:\\f", 0), -1);
  EXPECT_EQ(table.TFileSystem::GetCurDir(), "");
  EXPECT_EQ(table.CurrentDosDateTime(), rtl::NoDosDate);
  EXPECT_EQ(table.Reserved(), 0);
  // The base gives no mapping even when the target is the file system itself.
  EXPECT_EQ(table.MapFile("C:\\f", table), nullptr);
  EXPECT_EQ(table.TFileSystem::PathStyle().Delimiter, '\\');
  EXPECT_TRUE(table.TFileSystem::PathStyle().DriveParts);
}

// ---- reference counting and the globals -------------------------------------------

// Puts the globals back as start-up left them, whatever a test did.
class GlobalsTest : public ::testing::Test {
protected:
  // A fatal failure here makes GoogleTest skip the test body, so each test can rely on starting
  // with OSFileSystem present and current.
  void SetUp() override {
    SavedOS = OSFileSystem;
    ASSERT_NE(SavedOS, nullptr);
    ASSERT_EQ(CurrentFileSystem, SavedOS);
  }
  void TearDown() override {
    // Directly, so that the count start-up gave OSFileSystem stays as it was.
    OSFileSystem = SavedOS;
    if (CurrentFileSystem != SavedOS) {
      // The global is restored before the release. That release may be the last one, and
      // destroying a file system that is still current changes CurrentFileSystem from within its
      // destructor.
      TFileSystem* const left = CurrentFileSystem;
      CurrentFileSystem = SavedOS;
      if (left != nullptr) left->Release();
    }
  }
  // Borrowed from the global: the fixture neither adds a reference nor deletes it.
  TFileSystem* SavedOS = nullptr;
};

TEST_F(GlobalsTest, StartUpMakesTheOSFileSystemCurrent) {
  EXPECT_NE(dynamic_cast<TOSFileSystem*>(OSFileSystem), nullptr);
  EXPECT_EQ(OSFileSystem->RefCount(), 1);
}

TEST_F(GlobalsTest, ReleaseOnTheOSFileSystemDoesNothing) {
  const std::int32_t before = OSFileSystem->RefCount();
  // With a count of 1 from start-up, two counted releases would go past zero. The unchanged count
  // and the PathStyle call afterwards show that the object is still there.
  OSFileSystem->Release();
  OSFileSystem->Release();
  EXPECT_EQ(OSFileSystem->RefCount(), before);
  EXPECT_EQ(CurrentFileSystem, OSFileSystem);
  EXPECT_EQ(OSFileSystem->PathStyle().Delimiter, rtl::NativePathStyle().Delimiter);
}

TEST_F(GlobalsTest, ReleaseDestroysAtZero) {
  bool destroyed = false;
  auto* fs = new TTableFS(WindowsForm, &destroyed);
  // A new file system starts at 0, so creating one does not hold a reference. The first AddRef
  // does, and after the matching last Release the pointer must not be used or deleted.
  EXPECT_EQ(fs->RefCount(), 0);
  fs->AddRef();
  fs->AddRef();
  fs->Release();
  EXPECT_FALSE(destroyed);
  fs->Release();
  EXPECT_TRUE(destroyed);
}

TEST_F(GlobalsTest, SetCurrentFileSystemCountsAndReturnsTheOldOne) {
  bool destroyed = false;
  auto* fs = new TTableFS(WindowsForm, &destroyed);
  // Installing takes a reference, which raises the count from 0 to 1. The previous file system
  // comes back as the result.
  EXPECT_EQ(SetCurrentFileSystem(fs), OSFileSystem);
  EXPECT_EQ(CurrentFileSystem, fs);
  EXPECT_EQ(fs->RefCount(), 1);

  // The current one again: nothing changes.
  EXPECT_EQ(SetCurrentFileSystem(fs), fs);
  // Order matters inside the setter: releasing the old one first would drop this count to 0 and
  // destroy the object about to be installed.
  EXPECT_EQ(fs->RefCount(), 1);

  // None: the old one is released, here its last reference.
  EXPECT_EQ(SetCurrentFileSystem(nullptr), fs);
  EXPECT_EQ(CurrentFileSystem, nullptr);
  // The pointer returned above therefore belonged to an object that was already gone; a caller
  // must not dereference the result unless it holds a reference of its own.
  EXPECT_TRUE(destroyed);
}

TEST_F(GlobalsTest, DestroyingTheCurrentFileSystemHandsOverToOSFileSystem) {
  bool destroyed = false;
  auto* fs = new TTableFS(WindowsForm, &destroyed);
  SetCurrentFileSystem(fs);
  // Deleted directly in spite of its count of 1, so the hand-over has to happen in the destructor
  // and not in Release.
  delete fs;
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(CurrentFileSystem, OSFileSystem);
}

TEST_F(GlobalsTest, DestroyingOSFileSystemEmptiesBoth) {
  struct Case {
    const char* Row;
    bool Current;
  };
  for (const Case c : {Case{"while current", true}, Case{"while another is current", false}}) {
    SCOPED_TRACE(c.Row);
    // Lives on the stack with a count of 0, so it must not be passed to a setter or released:
    // reaching zero would delete an object that was not made with new.
    TTableFS other;
    // Stands in for the real one, which SavedOS keeps. Both globals are assigned directly, so no
    // counts change.
    OSFileSystem = new TTableFS;
    CurrentFileSystem = c.Current ? OSFileSystem : &other;
    delete OSFileSystem;
    EXPECT_EQ(OSFileSystem, nullptr);
    // Only a current file system that was the deleted object is cleared; another one stays in
    // place.
    EXPECT_EQ(CurrentFileSystem, c.Current ? nullptr : &other);
    CurrentFileSystem = SavedOS;  // before `other` goes, so it does not hand over
    OSFileSystem = SavedOS;
  }
}

TEST(ShutDown, DestroysTheCurrentFileSystemWhateverItsCount) {
  // Writes to standard error because that is the stream EXPECT_EXIT compares with its pattern. The
  // text also tells whether OSFileSystem still existed, which fixes the order of destruction.
  struct TLoudFS : TTableFS {
    ~TLoudFS() override { std::cerr << "current destroyed, OS " << (OSFileSystem ? "alive" : "gone") << "\n"; }
  };
  EXPECT_EXIT(
      {
        auto* fs = new TLoudFS;
        SetCurrentFileSystem(fs);
        fs->AddRef();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "current destroyed, OS alive");
}

// ---- the operating-system file system ---------------------------------------------

class OSFileSystemTest : public ::testing::Test {
protected:
  TFileSystem& OS = *OSFileSystem;
  TTempDir Dir;
  // Initialised from Dir, so it has to stay declared after it.
  const std::string Root = Dir.Path().string();

  std::string Make(const std::string& relative, const std::string& text) {
    testsupport::WriteFileText(Dir.Path() / relative, text);
    return Dir / relative;
  }
  // Reads the owner's write permission instead of trying to open the file, since a privileged
  // account may be able to write regardless of it.
  static bool WriteAllowed(const std::string& name) {
    return (fs::status(name).permissions() & fs::perms::owner_write) != fs::perms::none;
  }
};

TEST_F(OSFileSystemTest, ReadingOpensAreMapped) {
  const std::string name = Make("data.bin", "mapped bytes");
  auto stream = OS.OpenStream(name, rtl::fmOpenRead | rtl::fmShareDenyNone);
  auto* mapped = dynamic_cast<TMappedFileMemoryStream*>(stream.get());
  ASSERT_NE(mapped, nullptr);
  // "mapped bytes" has 12 characters; seeking to 7 below skips "mapped " and leaves the 5 of
  // "bytes".
  EXPECT_EQ(mapped->Size(), 12);
  EXPECT_EQ(mapped->Capacity(), 0);
  const auto bytes = mapped->Bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "mapped bytes");
  std::uint8_t part[5] = {};
  mapped->Seek(7, rtl::TSeekOrigin::Beginning);
  mapped->ReadBuffer(part);
  EXPECT_EQ(std::string(part, part + 5), "bytes");
}

TEST_F(OSFileSystemTest, MappedStreamRefusesChanges) {
  const std::string name = Make("data.bin", "keep");
  TMappedFileMemoryStream mapped(name, 0, 0, rtl::fmShareDenyNone);
  // Must be fatal: if the file were not mapped, the refusals below would prove nothing about a
  // map.
  ASSERT_TRUE(mapped.Mapped());
  const std::uint8_t byte[1] = {'x'};
  // EXPECT_THROW checks only the type; the explicit catch lets the message be compared as well.
  try {
    mapped.WriteBuffer(byte);
    FAIL() << "WriteBuffer into a map";
  } catch (const rtl::EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
  EXPECT_THROW(mapped.Write(byte), rtl::EWriteError);
  try {
    mapped.SetSize(1);
    FAIL() << "SetSize of a map";
  } catch (const rtl::EStreamError& e) {
    EXPECT_STREQ(e.what(), "Mapped file stream is read-only");
  }
  EXPECT_EQ(mapped.Size(), 4);
  EXPECT_EQ(testsupport::ReadFileBytes(name), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST_F(OSFileSystemTest, MappedStreamRanges) {
  const std::string name = Make("data.bin", "0123456789");
  struct Case {
    std::uint32_t Offset, Count;
    std::string Expected;
  };
  // A count of 0 means up to the end of the file, and a longer count is cut there: from offset 8
  // of 10 bytes, 100 becomes 2 and gives "89". An offset at the end or beyond it gives an empty
  // stream, not an error.
  const Case cases[] = {{0, 0, "0123456789"}, {2, 3, "234"}, {4, 0, "456789"},
                        {8, 100, "89"},       {10, 0, ""},   {50, 1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Offset);
    TMappedFileMemoryStream mapped(name, c.Offset, c.Count, rtl::fmShareDenyNone);
    const auto bytes = mapped.Bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.Expected);
  }
}

TEST_F(OSFileSystemTest, UnmappableFilesFallBackToFileStreams) {
  const std::string empty = Make("empty", "");
  auto stream = OS.OpenStream(empty, rtl::fmOpenRead | rtl::fmShareDenyNone);
  EXPECT_NE(dynamic_cast<rtl::TFileStream*>(stream.get()), nullptr);
  EXPECT_EQ(stream->Size(), 0);
  // The constructor does not throw when there is nothing to map. Mapped() is the only sign of it,
  // which is what a caller must test before it falls back to a file stream.
  TMappedFileMemoryStream unmapped(empty, 0, 0, rtl::fmShareDenyNone);
  EXPECT_FALSE(unmapped.Mapped());
  EXPECT_EQ(unmapped.Size(), 0);

  // The fallback also decides how a missing file is reported: the open raises EFOpenError, while
  // the bare mapped stream just stays unmapped.
  EXPECT_THROW(OS.OpenStream(Dir / "missing", rtl::fmOpenRead | rtl::fmShareDenyNone), rtl::EFOpenError);
  TMappedFileMemoryStream missing(Dir / "missing", 0, 0, rtl::fmShareDenyNone);
  EXPECT_FALSE(missing.Mapped());
}

TEST_F(OSFileSystemTest, WritingOpensAreFileStreams) {
  const std::string name = Make("rw", "abc");
  // The file is not empty and could be mapped, so it is the write mode that selects the file
  // stream. A size of 3 shows that opening did not truncate it.
  auto stream = OS.OpenStream(name, rtl::fmOpenReadWrite);
  EXPECT_NE(dynamic_cast<rtl::TFileStream*>(stream.get()), nullptr);
  EXPECT_EQ(stream->Size(), 3);
}

TEST_F(OSFileSystemTest, CreateReplacesAReadOnlyFile) {
  const std::string name = Make("locked", "old contents");
  ASSERT_EQ(OS.SetAttributes(name, rtl::faReadOnly), 0);
  ASSERT_FALSE(WriteAllowed(name));
  {
    // The inner scope closes the stream before the contents are read back.
    auto stream = OS.OpenStream(name, rtl::fmCreate);
    EXPECT_EQ(stream->Size(), 0);
    const std::uint8_t byte[1] = {'n'};
    stream->WriteBuffer(byte);
  }
  EXPECT_EQ(testsupport::ReadFileBytes(name), std::vector<std::uint8_t>{'n'});
  EXPECT_TRUE(WriteAllowed(name));
}

TEST_F(OSFileSystemTest, RemoveFile) {
  const std::string name = Make("locked", "x");
  ASSERT_EQ(OS.SetAttributes(name, rtl::faReadOnly), 0);
  // Masked, because other attribute bits may be set too.
  ASSERT_EQ(OS.GetAttributes(name) & rtl::faReadOnly, rtl::faReadOnly);
  EXPECT_TRUE(OS.RemoveFile(name));
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(OS.RemoveFile(name));
}

TEST_F(OSFileSystemTest, RemoveFileTakesALinkNotItsTarget) {
  const std::string target = Make("target", "stays");
  fs::create_symlink(target, Dir.Path() / "link");
  EXPECT_TRUE(OS.RemoveFile(Dir / "link"));
  // Tests the link itself without following it; the next check shows that the target survived.
  EXPECT_FALSE(fs::is_symlink(Dir.Path() / "link"));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(OSFileSystemTest, TempNames) {
  const std::string tempDir = rtl::GetTempPath();
  const char sep = OS.PathStyle().Delimiter;

  // A backslash asks for a directory on every system, as does the native separator. Where the two
  // are the same character, the loop simply runs twice.
  for (const std::string& ext : {std::string("\\"), std::string(1, sep)}) {
    SCOPED_TRACE("directory via " + ext);
    const std::string dir = OS.GetTempName(ext);
    ASSERT_FALSE(dir.empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dir.rfind(tempDir, 0), 0u);
    EXPECT_NE(dir.back(), sep);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    // Only its owner may enter.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string second = OS.GetTempName(ext);
    EXPECT_NE(second, dir) << "a second directory";
    fs::remove(second);
    fs::remove(dir);
  }
  {
    // An empty argument creates an empty file, so the caller owns it and has to remove it.
    const std::string file = OS.GetTempName("");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.rfind(tempDir, 0), 0u);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    fs::remove(file);
  }
  for (const std::string ext : {"tmp", ".tmp", "bak"}) {
    SCOPED_TRACE("extension " + ext);
    const std::string name = OS.GetTempName(ext);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(name.ends_with(ext.front() == '.' ? ext : "." + ext));
    // With an extension only a name is returned and nothing is created. The status is taken
    // without following links, so a dangling link under that name would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
  }
}

TEST_F(OSFileSystemTest, FilesAndDirectories) {
  const std::string file = Make("f.txt", "x");
  EXPECT_TRUE(OS.HasFile(file));
  EXPECT_FALSE(OS.HasDir(file));
  // Unlike the base, this implementation does not count a directory as a file.
  EXPECT_FALSE(OS.HasFile(Root));
  EXPECT_TRUE(OS.HasDir(Root));
  EXPECT_EQ(OS.GetFileDate(Root), rtl::NoDosDate);
  EXPECT_FALSE(OS.HasFile(Dir / "missing"));
  EXPECT_EQ(OS.GetFileDate(Dir / "missing"), rtl::NoDosDate);

  // A DOS date-time survives a round trip (seconds even).
  const std::int32_t date = rtl::UnixToDosDateTime(std::time_t{1000000000});
  EXPECT_EQ(OS.SetFileDate(file, date), 0);
  EXPECT_EQ(OS.GetFileDate(file), date);
  EXPECT_NE(OS.SetFileDate(Dir / "missing", date), 0);

  EXPECT_TRUE(OS.MakeDir(Dir / "sub"));
  EXPECT_FALSE(OS.MakeDir(Dir / "sub"));
  EXPECT_FALSE(OS.MakeDir(Dir / "a/b"));  // one level only
  Make("sub/inner", "x");
  EXPECT_FALSE(OS.DeleteDir(Dir / "sub"));  // not empty
  EXPECT_TRUE(OS.RemoveFile(Dir / "sub/inner"));
  EXPECT_TRUE(OS.DeleteDir(Dir / "sub"));

  const std::string other = Make("g.txt", "y");
  // The refusal has to come from a check of its own, since a plain POSIX rename would replace the
  // existing file.
  EXPECT_FALSE(OS.Rename(file, other));  // the new name exists
  EXPECT_TRUE(OS.Rename(file, Dir / "h.txt"));
  EXPECT_TRUE(fs::exists(Dir / "h.txt"));
}

// A pattern in the last level answers for its first match in every query
// alike: GetAttributes and GetFileDate gave -1 and HasDir false for it
// while HasFile and ExpandName answered. Directory parts stay names,
// never patterns (where a name may hold "?").
TEST_F(OSFileSystemTest, APatternInTheLastLevelAnswersForItsFirstMatch) {
  const char sep = OS.PathStyle().Delimiter;
  const std::string t = Root + sep + "t" + sep;
  fs::create_directories(Dir.Path() / "t" / "sub");
  // Only one entry fits "*.txt" and only one fits "s*", so the first match does not depend on the
  // order in which the system lists the directory.
  const std::string b = Make("t/B.txt", "b");
  Make("t/other.dat", "o");
  const std::int32_t date = rtl::UnixToDosDateTime(std::time_t{1000000000});
  ASSERT_EQ(OS.SetFileDate(b, date), 0);
  // Gives the file an attribute that sets it apart, so the comparison of attributes below means
  // more than two equal defaults.
  ASSERT_EQ(OS.SetAttributes(b, rtl::faReadOnly), 0);

  EXPECT_EQ(OS.GetAttributes(t + "*.txt"), OS.GetAttributes(b));
  EXPECT_NE(OS.GetAttributes(t + "*.txt"), ovl::NoAttributes);
  EXPECT_EQ(OS.GetFileDate(t + "*.txt"), date);
  EXPECT_EQ(OS.GetFileDate(t + "B.tx?"), date);
  EXPECT_TRUE(OS.HasFile(t + "*.txt"));
  EXPECT_TRUE(OS.HasDir(t + "s*"));
  EXPECT_FALSE(OS.HasFile(t + "s*"));
  EXPECT_EQ(OS.ExpandName(t + "*.txt"), t + "B.txt");
  EXPECT_EQ(OS.GetAttributes(t + "*.none"), ovl::NoAttributes);
  EXPECT_EQ(OS.GetFileDate(t + "*.none"), rtl::NoDosDate);
  EXPECT_FALSE(OS.HasDir(t + "x*"));
  // Takes back the attribute set above; Windows does not delete a file while it is read-only.
  OS.SetAttributes(b, 0);
  // Windows does not allow "?" in names, so this part needs the POSIX form. Read as a pattern,
  // "a?" would fit both directories; since y.txt exists only in "ab", finding it under "a?" would
  // betray that reading.
  if (!OS.PathStyle().DriveParts) {
    fs::create_directories(Dir.Path() / "t" / "a?");
    fs::create_directories(Dir.Path() / "t" / "ab");
    Make("t/a?/x.txt", "x");
    Make("t/ab/y.txt", "y");
    EXPECT_TRUE(OS.HasFile(t + "a?" + sep + "x.txt"));
    EXPECT_FALSE(OS.HasFile(t + "a?" + sep + "y.txt")) << "a directory part taken as a pattern";
    EXPECT_EQ(OS.GetAttributes(t + "a?" + sep + "y.txt"), ovl::NoAttributes);
    EXPECT_EQ(OS.ExpandName(t + "a?" + sep + "*.txt"), t + "a?" + sep + "x.txt");
    EXPECT_EQ(OS.ExpandName(t + "a?" + sep + "y.txt"), t + "a?" + sep + "y.txt") << "no match: as given";
  }
}

TEST_F(OSFileSystemTest, ExpandNameTakesTheListedName) {
  Make("report.txt", "x");
  const char sep = OS.PathStyle().Delimiter;
  // There is no directory "sub" here: the step up is resolved in the text of the name, before the
  // disk is asked.
  EXPECT_EQ(OS.ExpandName(Root + sep + "sub" + sep + ".." + sep + "report.txt"), Root + sep + "report.txt");
  EXPECT_EQ(OS.ExpandName(Root + sep + "*.txt"), Root + sep + "report.txt");  // first match of a pattern
  EXPECT_EQ(OS.ExpandName(Root + sep), Root + sep);                           // trailing separator: unchanged
  EXPECT_EQ(OS.ExpandName(std::string(1, sep)), std::string(1, sep));         // the root
  const std::string cwd = OS.GetCurDir();
  ASSERT_FALSE(cwd.empty());
  // A current directory ends in a separator only at a root, where a second one must not be added.
  EXPECT_EQ(OS.ExpandName("x"), cwd + (cwd.back() == sep ? "" : std::string(1, sep)) + "x");
}

TEST_F(OSFileSystemTest, ChangeDirUsesTheNameAsGiven) {
  const std::string before = OS.GetCurDir();
  EXPECT_TRUE(OS.ChangeDir(Root));
  // Compared with the canonical path because the temporary directory may be reached through a
  // link, which the system resolves when it reports the current directory.
  EXPECT_EQ(fs::path(OS.GetCurDir()), fs::canonical(Root));
  EXPECT_FALSE(OS.ChangeDir(Dir / "missing"));
  // The current directory belongs to the whole process, so later tests depend on this. The checks
  // above are non-fatal, so a failed one still lets the test get here.
  EXPECT_TRUE(OS.ChangeDir(before));
}

TEST_F(OSFileSystemTest, MapFileOnlyForItself) {
  const std::string name = Make("m", "x");
  TTableFS other;
  EXPECT_EQ(OS.MapFile(name, other), nullptr);
  // The same file system on both sides gives a mapping of the name to itself, with source and
  // target both in expanded form.
  const auto mapping = OS.MapFile(name, OS);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(mapping->Source.FileSystem, &OS);
  EXPECT_EQ(mapping->Source.Name, OS.ExpandName(name));
  EXPECT_EQ(mapping->Target.FileSystem, &OS);
  EXPECT_EQ(mapping->Target.Name, mapping->Source.Name);
}

TEST_F(OSFileSystemTest, CurrentDosDateTimeIsNow) {
  const std::int32_t now = OS.CurrentDosDateTime();
  ASSERT_TRUE(rtl::IsValidDosDateTime(now));
  const auto decoded = rtl::DosDateTimeToUnix(now);
  ASSERT_TRUE(decoded.has_value());
  // The two minutes leave room for a slow run and for the two-second steps of a DOS time.
  EXPECT_LE(std::abs(static_cast<double>(*decoded - std::time(nullptr))), 120.0);
}

}  // namespace
