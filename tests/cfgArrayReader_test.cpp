// The archive reader: what it extracts and with which dates, the names it
// passes over (nothing may appear outside its directory), its failures, and
// that its temporary directory never outlives it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "ExpectRaises.h"
#include "LZRW1.h"
#include "PeBuilder.h"
#include "TestDirs.h"
#include "cfgArray.h"
#include "runtime/Classes.h"
#include "runtime/DosDate.h"
#include "runtime/OsFiles.h"

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::TreeFiles;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;
using Blob = std::vector<std::uint8_t>;

namespace {

// Copies the characters by iterator, with no terminating zero added, so the result compares equal
// to what was stored in an entry.
Blob Text(const std::string& s) { return {s.begin(), s.end()}; }

// A count of zero or less gives an empty string. Repeat("a\\", 126) + "end" is 252 + 3 = 255
// bytes, the longest name tried below.
std::string Repeat(const std::string& s, int times) {
  std::string r;
  for (int i = 0; i < times; ++i) r += s;
  return r;
}

// Packs a DOS date: year since 1980, month and day in the high 16 bits, hour, minute and half
// seconds in the low 16. The shift into the high half is done unsigned, because years from 2044 on
// reach the sign bit. Nothing is range-checked, which lets a test build month 13. Odd seconds
// would lose their last unit.
constexpr std::int32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>((year - 1980) << 9 | month << 5 | day) << 16 |
                                   static_cast<std::uint32_t>(hour << 11 | minute << 5 | second / 2));
}
// Date part 21 << 9 | 2 << 5 | 3 = 0x2A43, time part 4 << 11 | 5 << 5 | 3 = 0x20A3, together
// 0x2A4320A3. The seconds are even, so the date reads back exactly.
constexpr std::int32_t Date1 = Dos(2001, 2, 3, 4, 5, 6);
// Unlike Date1 in every field, so a file that was given the date of another entry is noticed.
constexpr std::int32_t Date2 = Dos(2019, 12, 31, 23, 59, 58);

// ---- Archive fixtures --------------------------------------------------------

using TEntry = testsupport::TArchiveEntry;

TEntry Raw(const std::string& name, const std::string& text, std::int32_t date = Date1) {
  return testsupport::StoredEntry(name, text, date);
}

TEntry Packed(const std::string& name, const Blob& data, std::int32_t date = Date1) {
  return testsupport::PackedEntry(name, data, date);
}

// Without the end mark the result can be continued with further entries, as the failure tests do,
// or end simply where the stream ends.
Blob Archive(const std::vector<TEntry>& entries, bool endMark = true) {
  return testsupport::ArchiveBytes(entries, endMark);
}

// The position goes back to the start after writing, so that a reader meets the first entry and
// not the end. The reader takes over the returned stream.
std::unique_ptr<rtl::TStream> Stream(const Blob& bytes) {
  auto s = std::make_unique<rtl::TMemoryStream>();
  s->WriteBuffer(bytes);
  s->SetPosition(0);
  return s;
}

// ---- A private temporary-files directory --------------------------------------

// Points TMPDIR at a fresh directory for the test, so that whatever a reader
// leaves there can be seen; restores it afterwards.
class ReaderTest : public ::testing::Test {
protected:
  // The directory must exist before TMPDIR names it, and both must be done before a test makes its
  // first reader. The environment belongs to the whole process, hence the restoring in TearDown.
  void SetUp() override {
    // The value is copied into a string, since the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TMPDIR")) OldTmp = old;
    Tmp = Base.Path() / "tmp";
    fs::create_directory(Tmp);
    setenv("TMPDIR", Tmp.c_str(), 1);
  }
  void TearDown() override {
    // An empty OldTmp stands for a variable that was not set and for one set to nothing; both end
    // up unset.
    if (OldTmp.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", OldTmp.c_str(), 1);
    }
  }
  // The names come in no defined order, so tests compare the whole list only where at most one
  // entry is expected. Names that begin with a dot, such as the reader's own directory, are listed
  // too.
  std::vector<std::string> TmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Tmp)) names.push_back(e.path().filename().string());
    return names;
  }

  // Carriers and other helper files go directly into Base, beside Tmp and not in it, so that
  // TmpEntries shows only what was made in the temporary-files directory.
  TTempDir Base;
  fs::path Tmp;
  std::string OldTmp;
};

// ---- Extraction ---------------------------------------------------------------

TEST_F(ReaderTest, ExtractsEveryEntryWithItsDateAndRemovesTheTree) {
  Blob big(70000);
  // The remainder repeats every 251 bytes, and the quotient changes the pattern every 997, so
  // distant parts of the data differ: at i = 1000 it is 247 ^ 1 = 246. The result stays below 256,
  // so the cast loses nothing.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251 ^ i / 997);
  struct TFile {
    std::string Path;  // below Root, "/"
    Blob Bytes;
    std::int32_t Date;  // NoDosDate: the time of extraction
  };
  // Expected is the complete tree: a file too many fails the case just as a missing one does.
  struct Case {
    const char* Fault;
    Blob Archive;
    std::vector<TFile> Expected;
  };
  const Case cases[] = {
      {"nested directories are made level by level",
       Archive({Raw("top.txt", "top"), Raw("a\\b\\c.txt", "deep", Date2), Raw("a\\side.ini", "s")}),
       {{"top.txt", Text("top"), Date1}, {"a/b/c.txt", Text("deep"), Date2}, {"a/side.ini", Text("s"), Date1}}},
      {"zero-length entries, raw and flagged, are empty files with their dates",
       Archive({{"empty.raw", 0, Date2, {}}, {"empty.flag", ovl::CompressedFlag, Date1, {}}, Raw("next", "n")}),
       {{"empty.raw", {}, Date2}, {"empty.flag", {}, Date1}, {"next", Text("n"), Date1}}},
      {"a later entry of the same name replaces the earlier, date included",
       Archive({Raw("d\\same.txt", "first, longer", Date1), Raw("d/same.txt", "second", Date2)}),
       {{"d/same.txt", Text("second"), Date2}}},
      {"an invalid date leaves the time of extraction and goes on",
       Archive({Raw("nodate", "x", rtl::NoDosDate), Raw("month13", "y", Dos(2000, 13, 1, 0, 0, 0)), Raw("ok", "z")}),
       {{"nodate", Text("x"), rtl::NoDosDate}, {"month13", Text("y"), rtl::NoDosDate}, {"ok", Text("z"), Date1}}},
      {"no end mark: the end of the stream ends the archive",
       Archive({Raw("a", "1"), Raw("b", "22")}, false),
       {{"a", Text("1"), Date1}, {"b", Text("22"), Date1}}},
      {"reading stops at the end mark, whatever follows",
       [] {
         Blob b = Archive({Raw("a", "1")});
         // The bytes after the mark look like the start of another entry, a length of 5 and five
         // characters, so a reader that went on would not simply find the end of the stream.
         b.insert(b.end(), {5, 'j', 'u', 'n', 'k', '!', 0xFF});
         return b;
       }(),
       {{"a", Text("1"), Date1}}},
      {"compressed payloads are expanded",
       Archive({Packed("big.bin", big, Date2), Packed("small.txt", Text("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"))}),
       {{"big.bin", big, Date2}, {"small.txt", Text("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), Date1}}},
      {"a name of 255 bytes, 126 directories deep",
       Archive({Raw(Repeat("a\\", 126) + "end", "deep")}),
       {{Repeat("a/", 126) + "end", Text("deep"), Date1}}},
      {"an entry named like the work directory's own lock file (Windows)",
       Archive({Raw("lock", "mine")}),
       {{"lock", Text("mine"), Date1}}},
      {"dot-named files are kept at every level",
       Archive({Raw(".hidden", "h"), Raw("d\\.rc", "r"), Raw("...", "dots")}),
       {{".hidden", Text("h"), Date1}, {"d/.rc", Text("r"), Date1}, {"...", Text("dots"), Date1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    {
      // Two seconds of slack on each side allow for file times that are coarser than the clock, or
      // lag slightly behind it.
      const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(2);
      // Extraction is finished when the constructor returns, so the clock can be read for the
      // upper bound right afterwards.
      const TCfgArrayReader reader(Stream(c.Archive));
      const auto after = fs::file_time_type::clock::now() + std::chrono::seconds(2);
      const std::string root = reader.GetRoot();
      ASSERT_FALSE(root.empty());
      EXPECT_EQ(root.back(), '/');
      EXPECT_EQ(reader.GetFileName(""), root);
      // root = Tmp/.ovlreader-<unique>/files/
      EXPECT_EQ(fs::path(root).parent_path().parent_path().parent_path(), Tmp);

      // Built as a map so that it compares with the result of TreeFiles in one step, whatever the
      // order of the entries in the archive.
      std::map<std::string, Blob> expected;
      for (const TFile& f : c.Expected) expected[f.Path] = f.Bytes;
      EXPECT_EQ(TreeFiles(root), expected);
      for (const TFile& f : c.Expected) {
        SCOPED_TRACE(f.Path);
        const std::string path = root + f.Path;
        // These files got no date from the archive, so only the time span around the extraction
        // can be checked.
        if (f.Date == rtl::NoDosDate) {
          const auto written = fs::last_write_time(path);
          EXPECT_TRUE(written >= before && written <= after);
        } else {
          EXPECT_EQ(rtl::GetFileDate(path), f.Date);
        }
      }
    }
    // The reader went out of scope with the block above; its destructor must have removed the
    // files and the directory around them.
    EXPECT_TRUE(TmpEntries().empty());
  }
}

// Extraction runs on worker threads: whatever their number, the tree is the
// one a single thread writes, the later entry of a name winning (also of
// names that differ only in letter case, written in turn) and every file
// dated; and the first failing entry in archive order is the one raised.
TEST_F(ReaderTest, ExtractsTheSameTreeOnAnyNumberOfThreads) {
  std::vector<TEntry> entries;
  // The number in the last level makes all 300 paths distinct, while the two levels above it are
  // shared by many entries: 7 * 3 = 21 directories that several threads may need at once. Raw and
  // packed entries alternate, so the work per entry varies.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "\\s" + std::to_string(i % 3) + "\\f" + std::to_string(i);
    const std::string text = Repeat("entry " + std::to_string(i) + " ", 40 + i % 50);
    entries.push_back(i % 2 == 0 ? Raw(name, text, Date1) : Packed(name, Text(text), Date2));
    // True for 0, 50, 100, 150, 200 and 250, so each of these three names is stored six times and
    // the texts with 250 must win.
    if (i % 50 == 0) {
      entries.push_back(Raw("same.txt", "version " + std::to_string(i)));
      entries.push_back(Raw("Case.TXT", "upper " + std::to_string(i)));
      entries.push_back(Raw("case.txt", "lower " + std::to_string(i)));
    }
  }
  const Blob archive = Archive(entries);
  std::map<std::string, Blob> expected;
  std::map<std::string, fs::file_time_type> dates;
  {
    // The tree written by a single thread is the reference for the runs below. Its contents and
    // file times are collected inside this block, because the tree is gone once the reader is.
    ovl::TReaderOptions one;
    one.Threads = 1;
    const TCfgArrayReader reader(Stream(archive), one);
    expected = TreeFiles(reader.GetRoot());
    for (const auto& [name, bytes] : expected) dates[name] = fs::last_write_time(fs::path(reader.GetRoot()) / name);
  }
  EXPECT_EQ(expected.at("same.txt"), Text("version 250"));
  // 300 numbered files, same.txt, and the two spellings of case.txt, which are one file or two
  // depending on the file system: 302 or 303.
  EXPECT_GT(expected.size(), 300u);
  for (const unsigned threads : {0u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    ovl::TReaderOptions options;
    options.Threads = threads;
    const TCfgArrayReader reader(Stream(archive), options);
    EXPECT_EQ(TreeFiles(reader.GetRoot()), expected);
    // File times can be compared exactly between runs because every entry here carries a valid
    // date, so none keeps its time of extraction.
    for (const auto& [name, date] : dates)
      EXPECT_EQ(fs::last_write_time(fs::path(reader.GetRoot()) / name), date) << name;
  }

  // Two faults: the one earlier in the archive is raised, on any count.
  std::vector<TEntry> faulty(entries.begin(), entries.begin() + 100);
  // The file f must come before the entry that needs f as a directory. The pair stands after the
  // first 100 entries, with the larger part of the archive still to follow.
  faulty.push_back(Raw("f", "a file"));
  faulty.push_back(Raw("f\\inside", "where a directory must be"));
  faulty.insert(faulty.end(), entries.begin() + 100, entries.end());
  const Blob garbage = Text("this is no container at all");
  // The size is the true length of the payload, so reading it succeeds and only the expansion
  // fails. Standing last, this entry would raise ELzrw1Exception; the EFCreateError expected below
  // shows that the earlier fault was chosen.
  faulty.push_back({"bad.bin", static_cast<std::uint32_t>(garbage.size()) | ovl::CompressedFlag, Date1, garbage});
  for (const unsigned threads : {1u, 8u}) {
    ovl::TReaderOptions options;
    options.Threads = threads;
    testsupport::ExpectRaises([&] { TCfgArrayReader reader(Stream(Archive(faulty)), options); }, "", "EFCreateError");
    EXPECT_TRUE(TmpEntries().empty());
  }
}

// The code page is the reader's own when it is given one.
TEST_F(ReaderTest, ReadsNamesInItsOwnCodePage) {
  if (rtl::NativePathStyle().DriveParts) GTEST_SKIP() << "host names are UTF-8 on POSIX only";
  // The bytes F8 and 9A mean different things by code page: F8 is ř in 1250 and ø in 1252, while
  // ED (í) and 9A (š) are the same in both. One archive therefore gives two file names.
  const Blob archive = Archive({Raw("p\xF8\xEDli\x9A.txt", "czech")});
  ovl::TReaderOptions czech;
  czech.CodePage = 1250;
  const TCfgArrayReader reader(Stream(archive), czech);
  EXPECT_EQ(ReadFileBytes(reader.GetFileName("příliš.txt")), Text("czech"));
  // With no code page given, the same bytes are read as Western. Both readers are alive here, each
  // with its own directory in the same TMPDIR.
  const TCfgArrayReader western(Stream(archive));
  EXPECT_EQ(ReadFileBytes(western.GetFileName("pøíliš.txt")), Text("czech"));
  // A code page that is not supported must raise an error and not fall back to another one.
  czech.CodePage = 4242;
  testsupport::ExpectRaises([&] { TCfgArrayReader none(Stream(archive), czech); }, "", "ECfgArrayError");
}

TEST_F(ReaderTest, GetFileNameGivesTheStoredFileWhileTheReaderLives) {
  // Declared outside the block so that the path can still be tested after the reader has gone.
  std::string path;
  {
    const TCfgArrayReader reader(Stream(Archive({Raw("sub\\file.ini", "[s]\nk=v\n"), Raw("x", "")})));
    path = reader.GetFileName("sub\\file.ini");
    // The stored name has a backslash; the path handed out has the host's separator.
    EXPECT_EQ(path, reader.GetRoot() + "sub/file.ini");
    EXPECT_EQ(ReadFileBytes(path), Text("[s]\nk=v\n"));
    EXPECT_EQ(reader.GetFileName("no\\such"), reader.GetRoot() + "no/such");  // no existence test
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(TmpEntries().empty());
}

// A null source is allowed and differs from an empty archive: the root is an empty string, and
// nothing is made in TMPDIR.
TEST_F(ReaderTest, WithoutASourceThereIsNoDirectory) {
  const TCfgArrayReader reader(nullptr);
  EXPECT_EQ(reader.GetRoot(), "");
  EXPECT_EQ(reader.GetFileName(""), "");
  EXPECT_TRUE(TmpEntries().empty());
}

// ---- Names that would leave the directory or be lost ------------------------------

TEST_F(ReaderTest, PassesOverNamesThatWouldLandOutsideOrBeLost) {
  // The canary lies next to the reader's directory, where "..", absolute and
  // shortened names would put their files.
  const fs::path canary = Tmp / "canary";
  fs::create_directory(canary);
  const std::string abs = canary.string();
  // The same absolute path with backslashes: a leading separator of either kind must be
  // recognised, though only the slash is one to the POSIX file system.
  std::string backslashed = abs;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  struct Case {
    // A std::string, as one name holds a NUL byte. That name is built with its explicit length, 2
    // + 17 = 19, since the constructor without a length would stop at the NUL.
    std::string Name;
    std::string Reason;
  };
  const std::string parent = "its name has a \"..\" level";
  const std::string dotDir = "it lies in a directory whose name begins with \".\", which is never copied";
  const Case cases[] = {
      {"..\\canary\\up", parent},
      {"a\\..\\..\\canary\\up", parent},
      {"../canary/up", parent},
      {"..", parent},
      {"c:\\canary", "its name has a colon"},
      {"a:b", "its name has a colon"},
      {abs + "/abs", "its name begins with a separator"},
      {backslashed + "\\abs", "its name begins with a separator"},
      {std::string("x\0/../../canary/nul", 19), "its name holds a NUL byte"},
      {"a\\\\b", "its name has an empty level"},
      {"a//b", "its name has an empty level"},
      {"trailing\\", "its name has an empty level"},
      {".", "its name has a \".\" level"},
      {".\\here", "its name has a \".\" level"},
      {"a\\.\\b", "its name has a \".\" level"},
      {".git\\config", dotDir},
      {"a\\.svn\\entries", dotDir},
      {"...\\climbs", dotDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The message shows a NUL byte as the four characters \x00, so the expected text is built the
    // same way.
    std::string printable;
    for (const char ch : c.Name) printable += ch == '\0' ? std::string("\\x00") : std::string(1, ch);
    {
      // Collects the messages of all calls, so a second report, for instance one about ok.txt,
      // would make the comparison fail. It is declared before the reader because the callback
      // holds a reference to it.
      std::string told;
      ovl::TReaderOptions options;
      options.OnPassedOver = [&](std::string_view name, const char* reason) {
        told += ovl::PassedOverMessage(name, reason);
      };
      // Capturing must begin before the reader is made, as names are passed over during
      // construction.
      testing::internal::CaptureStderr();
      // The harmless entry comes second: it is extracted only if the reader also steps over the
      // payload of the refused one and finds the next header.
      const TCfgArrayReader reader(Stream(Archive({Raw(c.Name, "escaped"), Raw("ok.txt", "ok")})), options);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the library prints nothing
      EXPECT_EQ(told, "cfgArray : entry \"" + printable + "\" passed over: " + c.Reason + "\n");
      EXPECT_EQ(TreeFiles(reader.GetRoot()), (std::map<std::string, Blob>{{"ok.txt", Text("ok")}}));
      EXPECT_EQ(TmpEntries().size(), 2u);  // the canary and the reader's directory
    }
    EXPECT_TRUE(fs::is_empty(canary));
    EXPECT_EQ(TmpEntries(), std::vector<std::string>{"canary"});
  }
}

// ---- Failures -----------------------------------------------------------------------

TEST_F(ReaderTest, AFailedExtractionRaisesAndLeavesNoDirectory) {
  // Has no end mark, so the entries that cut appends are still read. Its one file precedes the
  // fault in each case.
  const Blob good = Archive({Raw("first.txt", "already extracted")}, false);
  // Appends the entries to good and then leaves off the last drop bytes; drop must not exceed
  // their length. An entry ends with its size, date and payload, so for raw a drop of 5000 + 2
  // leaves half of the 4-byte date, and 5000 + 8 + 3 leaves 6 of the 9 characters of the name.
  auto cut = [&](std::vector<TEntry> entries, std::size_t drop) {
    Blob b = good;
    const Blob rest = Archive(entries, false);
    b.insert(b.end(), rest.begin(), rest.end() - static_cast<std::ptrdiff_t>(drop));
    return b;
  };
  const TEntry raw = Raw("d\\raw.bin", std::string(5000, 'r'));
  const TEntry packed = Packed("d\\packed.bin", Blob(5000, 'p'));
  Blob garbage = Text("this is no container at all");
  struct Case {
    const char* Fault;
    Blob Archive;
    std::string Class, Message;
  };
  const Case cases[] = {
      {"cut inside a raw payload", cut({raw}, 1000), "EReadError", "Stream read error"},
      {"cut inside a compressed payload", cut({packed}, 10), "EReadError", "Stream read error"},
      {"cut inside the date", cut({raw}, 5000 + 2), "EReadError", "Stream read error"},
      {"cut inside the name", cut({raw}, 5000 + 8 + 3), "EReadError", "Stream read error"},
      {"cut inside the payload of an entry passed over", cut({Raw("..\\x", std::string(100, 'x'))}, 1), "EReadError",
       "Stream read error"},
      {"a compressed payload that is no container",
       cut({{"bad.bin", static_cast<std::uint32_t>(garbage.size()) | ovl::CompressedFlag, Date1, garbage}}, 0),
       "ELzrw1Exception", ""},
      {"a file where a directory must be", cut({Raw("f", "file"), Raw("f\\inside", "x")}, 0), "EFCreateError", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    // The constructor itself raises, so no destructor of the reader runs; the check below shows
    // that the directory is removed on this path as well.
    testsupport::ExpectRaises([&] { TCfgArrayReader reader(Stream(c.Archive)); }, c.Message, c.Class);
    EXPECT_TRUE(TmpEntries().empty());
  }
}

TEST_F(ReaderTest, AnUnusableTemporaryFilesDirectoryIsNamedAndTheCarrierClosed) {
  const std::string carrier = Base / "c.exe";
  WriteFileBytes(carrier, testsupport::BuildPe(testsupport::ProgramWithOverlay(Archive({Raw("a", "1")}))));
  const fs::path file = Base.Path() / "a-file";
  WriteFileBytes(file, Text("not a directory"));
  struct Case {
    const char* Fault;
    std::string TmpDir;
    std::string Named;  // the directory the message names
  };
  const Case cases[] = {
      {"missing", (Base.Path() / "missing").string(), (Base.Path() / "missing").string()},
      {"a file", file.string(), file.string()},
      {"a trailing separator is not part of the name", (Base.Path() / "missing").string() + "/",
       (Base.Path() / "missing").string()},
      {"nothing can be made there", "/proc", "/proc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    setenv("TMPDIR", c.TmpDir.c_str(), 1);
    // Caught by hand and not with ExpectRaises, because the message ends with the system's reason,
    // whose wording is not fixed. Only the part before it is compared.
    try {
      TExeCfgArrayReader reader(carrier);
      ADD_FAILURE() << "no error";
    } catch (const ovl::ECfgArrayError& e) {
      const std::string prefix = "cfgArray : the temporary-files directory " + c.Named + " cannot be used: ";
      EXPECT_EQ(e.Message().substr(0, prefix.size()), prefix);
      EXPECT_GT(e.Message().size(), prefix.size());  // and the system's reason
    }
    // Opens the carrier for writing with exclusive sharing, which is to fail if the reader's
    // constructor left its own handle open when it raised.
    EXPECT_NO_THROW(rtl::TFileStream(carrier, rtl::fmOpenReadWrite | rtl::fmShareExclusive));
  }
}

// The reader hands out paths that its host opens by name. In a TMPDIR that
// others may write and that is not sticky, another user renamed the
// reader's directory and put a link in its place, and the host read that
// user's file. Such a TMPDIR is refused, naming it and why; a sticky one
// (as /tmp), and one only its owner (or the owner's private group) may
// write, are used.
TEST_F(ReaderTest, ATemporaryFilesDirectoryOthersMayWriteAndNotStickyIsRefused) {
  const std::string carrier = Base / "c.exe";
  WriteFileBytes(carrier, testsupport::BuildPe(testsupport::ProgramWithOverlay(Archive({Raw("a", "1")}))));
  struct Case {
    const char* Fault;
    const char* Name;
    fs::perms Mode;
    bool SharedGroup;  // the directory's group is nogroup (root only)
    bool Refused;
  };
  using fs::perms;
  // Read and search rights only for group and others; each case adds the write bits and the sticky
  // bit it is about.
  const perms owner = perms::owner_all, group = perms::group_read | perms::group_exec,
              others = perms::others_read | perms::others_exec;
  const Case cases[] = {
      {"everybody may write, not sticky", "open", owner | group | others | perms::others_write, false, true},
      {"a shared group may write, not sticky", "group", owner | group | perms::group_write, true, true},
      {"everybody may write, sticky (as /tmp)", "sticky",
       owner | group | others | perms::group_write | perms::others_write | perms::sticky_bit, false, false},
      {"only its owner may write", "own", owner | group | others, false, false},
      {"its owner's private group may write", "private", owner | group | perms::group_write, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const fs::path dir = Base.Path() / c.Name;
    fs::create_directory(dir);
    if (c.SharedGroup) {
      if (geteuid() != 0) {
        // Prints and goes on with the next case, since GTEST_SKIP would leave the whole test and
        // lose the cases that need no root.
        std::printf("skipped: %s needs root to give the directory another group\n", c.Fault);
        continue;
      }
      ASSERT_EQ(chown(dir.c_str(), 0, 65534), 0);
    }
    // Set explicitly after the directory is made, because the umask would otherwise take away the
    // write bits that these cases depend on.
    fs::permissions(dir, c.Mode);
    setenv("TMPDIR", dir.c_str(), 1);
    if (c.Refused) {
      testsupport::ExpectRaises(
          [&] { TExeCfgArrayReader reader(carrier); },
          "cfgArray : the temporary-files directory " + dir.string() +
              " cannot be used: others may write it and it is not sticky, so they could put files of their own in "
              "place of the extracted ones (make it sticky with chmod +t, or set TMPDIR to a directory of your own)",
          "ECfgArrayError");
      // The refusal must come before anything is created, not after a directory was made and
      // removed again by chance of order.
      EXPECT_TRUE(fs::is_empty(dir)) << "something was made there";
    } else {
      TExeCfgArrayReader reader(carrier);
      EXPECT_EQ(testsupport::ReadFileText(reader.GetFileName("a")), "1");
    }
  }
}

// ---- Carriers ------------------------------------------------------------------------

TEST_F(ReaderTest, CarrierReaderClosesTheCarrierBeforeItReturns) {
  struct Case {
    const char* Fault;
    Blob Carrier;
    // Kept apart from Files, because a carrier without an archive still gets a directory, an empty
    // one, while an image without raw data gets none.
    bool HasRoot;
    std::map<std::string, Blob> Files;
  };
  using testsupport::BuildPe;
  const Case cases[] = {
      {"an archive in the overlay",
       BuildPe(testsupport::ProgramWithOverlay(Archive({Raw("sub\\file.ini", "ini")}))),
       true,
       {{"sub/file.ini", Text("ini")}}},
      {"no overlay: an empty directory", BuildPe(testsupport::SampleConsoleProgram()), true, {}},
      {"a trailing section without raw data is passed over",
       [] {
         Blob b = BuildPe(testsupport::TrailingBssProgram());
         // Brings the image to exactly 0x600 bytes, cut or filled with zeros, so that the appended
         // archive starts at that offset.
         b.resize(0x600);
         const Blob a = Archive({Raw("bss", "b")});
         b.insert(b.end(), a.begin(), a.end());
         return b;
       }(),
       true,
       {{"bss", Text("b")}}},
      {"no section with raw data: no directory at all", BuildPe(testsupport::NoRawDataImage()), false, {}},
  };
  // The same path is written anew for each case, which also relies on the previous reader having
  // let go of the file.
  const std::string carrier = Base / "c.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    WriteFileBytes(carrier, c.Carrier);
    {
      const TExeCfgArrayReader reader(carrier);
      // Done while the reader is still alive: the extracted files must not depend on an open
      // carrier.
      EXPECT_NO_THROW(rtl::TFileStream(carrier, rtl::fmOpenReadWrite | rtl::fmShareExclusive));
      EXPECT_EQ(reader.GetRoot().empty(), !c.HasRoot);
      // Without a root there is no path to list, so the tree is compared only when a directory was
      // made.
      if (c.HasRoot) {
        EXPECT_EQ(TreeFiles(reader.GetRoot()), c.Files);
      }
    }
    EXPECT_TRUE(TmpEntries().empty());
  }
  // A carrier that cannot be opened raises the error of the file stream, and nothing may be left
  // in TMPDIR.
  testsupport::ExpectRaises([&] { TExeCfgArrayReader reader(Base / "missing.exe"); }, "", "EFOpenError");
  EXPECT_TRUE(TmpEntries().empty());
}

}  // namespace
