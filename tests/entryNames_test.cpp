// Entry names between the archive and the host: the names Windows cannot
// hold (refused there, ordinary on POSIX), the separators a path argument
// may use, and the code page conversion of names on POSIX.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "ExpectRaises.h"
#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"
#include "carrierTool.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"
#include "runtime/CodePages.h"
#include "runtime/FileNames.h"
#include "runtime/OsFiles.h"

namespace fs = std::filesystem;
using testsupport::TTempDir;
using Blob = std::vector<std::uint8_t>;

namespace {

// These three texts are compared letter by letter with what WindowsRefusedName returns and are
// also pasted into the expected passed-over messages, so a change of wording in the library has to
// be made here too.
const char* const Device = "its name is a device name on Windows";
const char* const Forbidden = "its name holds a character Windows forbids";
const char* const Trailing = "its name ends in a dot or a space, which Windows drops";

// Asked at run time through the native delimiter, so both platforms compile both expectations and
// one table serves them.
bool OnWindows() { return rtl::NativePathStyle().Delimiter == '\\'; }

struct TNameCase {
  const char* name;
  const char* windowsReason;  // nullptr: Windows holds it
};

// The device rows turn on the part before the first dot, in either case and without trailing
// spaces: "Nul.tar.gz" and "NUL .txt" are refused as NUL. The whole part must match, so "CONSOLE"
// and "xcon" are held, and a port takes one digit from 1 up: "COM1" is refused, "COM0" and "COM10"
// are not.
const TNameCase NameCases[] = {
    {"CON", Device},
    {"con", Device},
    {"aux.txt", Device},
    {"Nul.tar.gz", Device},
    {"PRN", Device},
    {"COM1", Device},
    {"lpt9.log", Device},
    {"NUL .txt", Device},
    {"COM0", nullptr},
    {"COM10", nullptr},
    {"LPT", nullptr},
    {"CONSOLE", nullptr},
    {"auxiliary.txt", nullptr},
    {"xcon", nullptr},
    {"a<b", Forbidden},
    {"a>b", Forbidden},
    {"a\"b", Forbidden},
    {"a|b", Forbidden},
    {"a?b", Forbidden},
    {"a*b", Forbidden},
    {"tab\there", Forbidden},
    {"\x1F", Forbidden},
    {"name.", Trailing},
    {"name ", Trailing},
    {"name. ", Trailing},
    {".hidden", nullptr},
    {"a b.txt", nullptr},
    {"caf\xC3\xA9", nullptr},
};

TEST(WindowsNames, TheRuleAndThePlatformsAnswer) {
  for (const TNameCase& c : NameCases) {
    SCOPED_TRACE(c.name);
    const char* rule = rtl::WindowsRefusedName(c.name);
    EXPECT_STREQ(rule == nullptr ? "(held)" : rule, c.windowsReason == nullptr ? "(held)" : c.windowsReason);
    const char* native = rtl::RefusedNativeName(c.name);
    // This compares pointers, not text: on Windows RefusedNativeName has to hand back the very
    // reason WindowsRefusedName gave, and on POSIX null for each name in the table.
    EXPECT_EQ(native, OnWindows() ? rule : nullptr);
  }
}

// Windows names in an archive: passed over there with the reason, and the
// rest extracted; on POSIX ordinary files. Directory levels count too.
TEST(WindowsNames, EntriesWindowsCannotHoldArePassedOverThereOnly) {
  // "name." stands next to "name" because Windows drops the final dot, so both would land in one
  // file there. Stored names separate levels with a backslash, and "lpt1\inner.txt" is refused for
  // its directory although its last part is harmless.
  const std::vector<std::pair<std::string, const char*>> entries = {
      {"CON", Device},       {"sub\\aux.txt", Device},    {"name.", Trailing}, {"name", nullptr},
      {"q?.txt", Forbidden}, {"lpt1\\inner.txt", Device}, {"ok.txt", nullptr},
  };
  std::vector<testsupport::TArchiveEntry> archive;
  for (const auto& e : entries) archive.push_back(testsupport::StoredEntry(e.first, "text of " + e.first, 0x5ACF6BCA));
  TTempDir dir;
  testsupport::WriteFileBytes(
      dir / "c.exe", testsupport::BuildPe(testsupport::ProgramWithOverlay(testsupport::ArchiveBytes(archive))));

  std::string messages;
  ovl::TReaderOptions options;
  // The lambda appends to messages by reference, so messages must outlive the reader. The order of
  // the calls counts as well, since the whole text is compared below.
  options.OnPassedOver = [&](std::string_view name, const char* reason) {
    messages += ovl::PassedOverMessage(name, reason);
  };
  const TExeCfgArrayReader reader(dir / "c.exe", options);
  std::string expected;
  std::vector<std::string> files;  // as TreeFiles names them
  for (const auto& e : entries) {
    const bool refused = OnWindows() && e.second != nullptr;
    std::string file = e.first;
    // The stored form keeps its backslash in the message, while TreeFiles reports "/" between
    // levels; that is why file is a changed copy and the message is built from e.first.
    std::replace(file.begin(), file.end(), '\\', '/');
    if (!refused) files.push_back(file);
    if (refused) expected += "cfgArray : entry \"" + e.first + "\" passed over: " + e.second + "\n";
  }
  std::vector<std::string> extracted;
  for (const auto& [name, bytes] : testsupport::TreeFiles(reader.GetRoot())) extracted.push_back(name);
  // Only the expected list is sorted here, so the comparison relies on TreeFiles delivering its
  // names in ascending order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(extracted, files);
  EXPECT_EQ(messages, expected);
  // Each entry's text contains its own name, so this fails if "name." was written over "name".
  EXPECT_EQ(testsupport::ReadFileText(reader.GetFileName("name")), "text of name");
}

// "dir/*.txt" names the directory's files on every platform.
TEST(PathArguments, EitherSeparatorEndsTheDirectoryPartWhereTheSystemTakesBoth) {
  TTempDir dir;
  fs::create_directories(dir.Path() / "conf" / "sub");
  testsupport::WriteFileText(dir / "conf/app.ini", "[app]\n");
  testsupport::WriteFileText(dir / "conf/sub/more.ini", "[more]\n");
  testsupport::WriteSampleCarrier(dir / "c.exe");
  const std::string root = dir.Path().string();
  // The "/" is written out on purpose of the test: on Windows the root comes with backslashes and
  // the pattern then mixes both separators in one argument.
  const std::vector<std::string> paths = {root + "/conf/*.ini"};
  ovl::PackCarrier(root + "/c.exe", paths);
  auto stream = TExeCfgArrayReader::OpenOverlay(dir / "c.exe", rtl::fmOpenRead);
  const auto names = testsupport::ParseArchive(*stream).Names();
  // The pattern reaches into subdirectories, and the stored names start below "conf" with a
  // backslash between levels, whatever separator the argument used.
  EXPECT_EQ(names, (std::vector<std::string>{"app.ini", "sub\\more.ini"}));
  EXPECT_EQ(rtl::NativePathName("a/b\\c"), OnWindows() ? "a\\b\\c" : "a/b\\c");
}

// ---- Code pages ----------------------------------------------------------------------

class CodePages : public ::testing::Test {
protected:
  void SetUp() override {
    if (OnWindows()) GTEST_SKIP() << "the host's names are in the ANSI code page there: tests/wine/codepage-test.sh";
    fs::create_directories(dir.Path() / "in");
    testsupport::WriteSampleCarrier(dir / "c.exe");
  }
  void TearDown() override { ovl::SetEntryCodePage(ovl::DefaultCodePage); }
  std::vector<std::string> StoredNames() {
    auto stream = TExeCfgArrayReader::OpenOverlay(dir / "c.exe", rtl::fmOpenRead);
    return testsupport::ParseArchive(*stream).Names();
  }
  TTempDir dir;
};

TEST_F(CodePages, NamesAreStoredInTheCodePageAndComeBackAsTheHostWroteThem) {
  struct Case {
    unsigned codePage;
    const char* hostName;  // UTF-8
    const char* stored;
  };
  // The literals are split where a hex escape is followed by a letter from a to f: "\x8D" directly
  // before "e" would be read as the single escape 8DE, which does not fit a char.
  const Case cases[] = {
      {1250,
       "\xC4\x8D"
       "e\xC5\xA1tina.txt",
       "\xE8"
       "e\x9Atina.txt"},  // čeština
      {1250, "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88",
       "\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2"},  // žluťoučký kůň
      {1252,
       "Gr\xC3\xB6\xC3\x9F"
       "e.txt",
       "Gr\xF6\xDF"
       "e.txt"},                                                               // Größe
      {1252, "\xC3\xA9l\xC3\xA8ve \xE2\x82\xAC.txt", "\xE9l\xE8ve \x80.txt"},  // élève €
      {1252, "plain.txt", "plain.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostName);
    fs::remove_all(dir.Path() / "in");
    fs::create_directories(dir.Path() / "in");
    testsupport::WriteFileText(dir / (std::string("in/") + c.hostName), c.hostName);
    ovl::TPackOptions pack;
    pack.CodePage = c.codePage;
    const std::vector<std::string> paths = {dir / "in/*"};
    ovl::PackCarrier(dir / "c.exe", paths, pack);
    EXPECT_EQ(StoredNames(), std::vector<std::string>{c.stored});
    ovl::TUnpackOptions unpack;
    unpack.CodePage = c.codePage;
    // Without this, a file extracted in an earlier round could satisfy the check on the host name.
    fs::remove_all(dir.Path() / "out");
    EXPECT_TRUE(ovl::UnpackCarrier(dir / "c.exe", dir / "out", unpack));
    EXPECT_EQ(testsupport::ReadFileText(dir / (std::string("out/") + c.hostName)), c.hostName);
  }
}

TEST_F(CodePages, ANameTheCodePageCannotHoldIsRefusedNamingTheFile) {
  const std::string file = dir /
                           "in/\xC4\x8D"
                           "e\xC5\xA1tina.txt";  // č is not in 1252
  testsupport::WriteFileText(file, "x");
  const Blob before = testsupport::ReadFileBytes(dir / "c.exe");
  const std::vector<std::string> paths = {dir / "in/*"};
  testsupport::ExpectRaises<ovl::ECfgArrayError>(
      [&] { ovl::PackCarrier(dir / "c.exe", paths); },
      "cfgArray : the name of " + file + " cannot be written in code page 1252 (try another with --codepage)");
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "c.exe"), before);
}

// The bytes the published 1252 mapping leaves out are names as on Windows
// (U+0081 ...), extracted by the reader and the unpacker and stored back
// as they were.
TEST_F(CodePages, EveryByteOfASingleBytePageIsAName) {
  const std::string stored = "c1\x81\x8D\x8F\x90\x9D.txt";
  const std::string host = "c1\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D.txt";
  const std::vector<testsupport::TArchiveEntry> archive = {testsupport::StoredEntry(stored, "x", 0x5ACF6BCA)};
  testsupport::WriteFileBytes(
      dir / "c.exe", testsupport::BuildPe(testsupport::ProgramWithOverlay(testsupport::ArchiveBytes(archive))));
  std::string told;
  ovl::TReaderOptions options;
  options.OnPassedOver = [&](std::string_view name, const char* reason) {
    told += ovl::PassedOverMessage(name, reason);
  };
  {
    const TExeCfgArrayReader reader(dir / "c.exe", options);
    EXPECT_EQ(told, "");
    EXPECT_TRUE(fs::exists(reader.GetFileName(host)));
  }
  EXPECT_TRUE(ovl::UnpackCarrier(dir / "c.exe", dir / "out"));
  EXPECT_EQ(testsupport::ReadFileText(dir / ("out/" + host)), "x");
  fs::rename(dir.Path() / "out" / host, dir.Path() / "in" / host);
  const std::vector<std::string> paths = {dir / "in/*"};
  ovl::PackCarrier(dir / "c.exe", paths);
  EXPECT_EQ(StoredNames(), std::vector<std::string>{stored});
}

// Only a double-byte page has byte strings that are no text: such an entry
// is passed over with a hint, and the unpack run fails as for a file that
// did not arrive; the reader passes it over too.
TEST_F(CodePages, AStoredNameThatIsNoTextOfTheCodePageIsPassedOverAndFailsTheRun) {
  const std::vector<testsupport::TArchiveEntry> archive = {
      testsupport::StoredEntry("bad\x85\x40.txt", "x", 0x5ACF6BCA),  // undefined in 932
      testsupport::StoredEntry("good.txt", "y", 0x5ACF6BCA),
  };
  testsupport::WriteFileBytes(
      dir / "c.exe", testsupport::BuildPe(testsupport::ProgramWithOverlay(testsupport::ArchiveBytes(archive))));
  const std::string message =
      "cfgArray : entry \"bad\x85@.txt\" passed over: its name cannot be converted from the archive's code page "
      "(try the one it was written in with --codepage)";
  ovl::TUnpackOptions unpack;
  unpack.CodePage = 932;
  std::string failed, warned;
  unpack.Events.Failure = [&](const std::string& text) { failed += text + "\n"; };
  unpack.Events.Warning = [&](const std::string& text) { warned += text + "\n"; };
  EXPECT_FALSE(ovl::UnpackCarrier(dir / "c.exe", dir / "out", unpack));
  EXPECT_EQ(failed, message + "\n");
  EXPECT_EQ(warned, "");
  EXPECT_EQ(testsupport::ReadFileText(dir / "out/good.txt"), "y");

  std::string told;
  ovl::TReaderOptions options;
  options.OnPassedOver = [&](std::string_view name, const char* reason) {
    told += ovl::PassedOverMessage(name, reason);
  };
  const TExeCfgArrayReader reader(dir / "c.exe", options);
  EXPECT_EQ(told, message + "\n");
  EXPECT_EQ(testsupport::TreeFiles(reader.GetRoot()).size(), 1u);
  EXPECT_TRUE(fs::exists(reader.GetFileName("good.txt")));
}

// 65001: the names are UTF-8, stored and read as their bytes.
TEST_F(CodePages, Utf8NamesAreStoredAsTheyAre) {
  const std::string names[] = {
      "\xC3\x8D"
      "dolo.txt",
      "\xC4\x8D"
      "e\xC5\xA1tina.txt",
      "caf\xC3\xA9.txt"};
  for (const std::string& name : names) testsupport::WriteFileText(dir / ("in/" + name), name);
  ovl::TPackOptions pack;
  pack.CodePage = rtl::Utf8CodePage;
  const std::vector<std::string> paths = {dir / "in/*"};
  ovl::PackCarrier(dir / "c.exe", paths, pack);
  std::vector<std::string> sorted(std::begin(names), std::end(names));
  std::vector<std::string> stored = StoredNames();
  std::sort(sorted.begin(), sorted.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, sorted);
  ovl::TUnpackOptions unpack;
  unpack.CodePage = rtl::Utf8CodePage;
  EXPECT_TRUE(ovl::UnpackCarrier(dir / "c.exe", dir / "out", unpack));
  for (const std::string& name : names) EXPECT_EQ(testsupport::ReadFileText(dir / ("out/" + name)), name);
}

TEST_F(CodePages, TheListingShowsTheNamesAsTheHostWritesThem) {
  const std::string czech =
      "\xC4\x8D"
      "e\xC5\xA1tina.txt";  // čeština.txt
  testsupport::WriteFileText(dir / ("in/" + czech), "x");
  ovl::TPackOptions pack;
  pack.CodePage = 1250;
  const std::vector<std::string> paths = {dir / "in/*"};
  ovl::PackCarrier(dir / "c.exe", paths, pack);
  fs::create_directories(dir.Path() / "scratch");
  const std::string program = std::string(OVL_BIN_DIR) + "/ovlunpack/ovlunpack";
  // The tool runs as a process of its own, so the page must reach it through --codepage; nothing
  // set in this process carries over.
  const auto run = testsupport::RunShell(
      testsupport::Quote(program) + " --codepage 1250 -l " + testsupport::Quote(dir / "c.exe"), dir.Path() / "scratch");
  EXPECT_EQ(run.Code, 0) << run.Err;
  // The two spaces before and the line break after pin the name down as the end of a listing line,
  // so a longer name containing it would not pass.
  EXPECT_NE(run.Out.find("  " + czech + "\n"), std::string::npos) << run.Out;
}

TEST_F(CodePages, TheIndexFindsAndExtractsByTheHostsNames) {
  const std::string czech =
      "\xC4\x8D"
      "e\xC5\xA1tina.txt";  // čeština.txt
  testsupport::WriteFileText(dir / ("in/" + czech), "obsah");
  ovl::TPackOptions pack;
  pack.CodePage = 1250;
  const std::vector<std::string> paths = {dir / "in/*"};
  ovl::PackCarrier(dir / "c.exe", paths, pack);
  // The index is given no code page here, so the lookups below work only if 1250 is known to it
  // from the packing before.
  ovl::TExeCfgArrayIndex index(dir / "c.exe");
  ASSERT_NE(index.Find(czech), nullptr);
  // Find takes the host's UTF-8 name, yet the entry it returns still holds the stored bytes of
  // 1250. A caller that prints Name directly would show the wrong characters.
  EXPECT_EQ(index.Find(czech)->Name,
            "\xE8"
            "e\x9Atina.txt");
  // The pattern is UTF-8 too and is matched against converted names; the result is the number of
  // entries extracted.
  EXPECT_EQ(index.Extract("\xC4\x8D"
                          "e*",
                          dir / "out"),
            1u);
  EXPECT_EQ(testsupport::ReadFileText(dir / ("out/" + czech)), "obsah");
}

TEST_F(CodePages, ACodePageWithoutTableIsRefusedAndTheOneBeforeKept) {
  ovl::SetEntryCodePage(1250);
  testsupport::ExpectRaises<ovl::ECfgArrayError>(
      [] { ovl::SetEntryCodePage(4242); },
      "cfgArray : code page 4242 is none of the known ones: " + rtl::KnownCodePagesText());
  EXPECT_EQ(ovl::EntryCodePage(), 1250u);
}

}  // namespace
