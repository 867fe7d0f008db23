// The index compares names in the host's form: a double-byte code page's
// trail bytes, which can be ASCII letters, never fold into another name,
// and "?" in a pattern takes one character however many bytes it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"
#include "cfgArrayIndex.h"
#include "runtime/Classes.h"
#include "runtime/OsFiles.h"

using namespace testsupport;
using Blob = std::vector<std::uint8_t>;
using ovl::TCfgArrayIndex;

namespace {

constexpr std::int32_t Date = 0x5ACF6BCA;

bool OnWindows() { return rtl::NativePathStyle().Delimiter == '\\'; }

std::unique_ptr<rtl::TStream> MemoryStreamOf(const Blob& bytes) {
  auto s = std::make_unique<rtl::TMemoryStream>();
  s->WriteBuffer(bytes);
  s->SetPosition(0);
  return s;
}

Blob Text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(IndexNames, DoubleByteNamesDoNotFoldIntoEachOther) {
  if (OnWindows()) GTEST_SKIP() << "the host's names are UTF-8 on POSIX only";
  // ア is 83 41 in 932, ヂ 83 61: folding the trail byte "A" made them one
  // name, and the later entry answered for both.
  const Blob archive = ArchiveBytes({StoredEntry("\x83\x41.txt", "a", Date), StoredEntry("\x83\x61.txt", "di", Date)});
  ovl::TIndexOptions options;
  options.CodePage = 932;
  ovl::TCfgArrayIndex index(MemoryStreamOf(archive), options);
  EXPECT_EQ(index.ReadBytes("\xE3\x82\xA2.txt"), Text("a"));   // ア
  EXPECT_EQ(index.ReadBytes("\xE3\x83\x82.txt"), Text("di"));  // ヂ
  TTempDir dir;
  EXPECT_EQ(index.Extract("*", (dir.Path() / "out").string()), 2u);
  EXPECT_EQ(ReadFileText(dir / "out/\xE3\x82\xA2.txt"), "a");
  EXPECT_EQ(ReadFileText(dir / "out/\xE3\x83\x82.txt"), "di");
}

TEST(IndexNames, AQuestionMarkIsOneCharacter) {
  if (OnWindows()) GTEST_SKIP() << "the host's names are UTF-8 on POSIX only";
  const Blob archive = ArchiveBytes({StoredEntry("\xE8"
                                                 "e\x9Atina\\p\xF8\xEDli\x9A.ini",
                                                 "cz", Date),  // 1250
                                     StoredEntry("plain.ini", "p", Date)});
  ovl::TIndexOptions options;
  options.CodePage = 1250;
  ovl::TCfgArrayIndex index(MemoryStreamOf(archive), options);
  struct Case {
    const char* Pattern;
    std::size_t Extracted;
  };
  const Case cases[] = {
      {"?e?tina/p??li?.ini", 1},     // č, š, ř, í, š: one "?" each
      {"?e?tina/p????li??.ini", 0},  // as many "?" as bytes: no match
      {"\xC4\x8D"
       "E*",
       1},  // ASCII letters fold: E is e
      {"\xC4\x8C"
       "e*",
       0},  // others do not: Č is not č
      {"*.INI", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pattern);
    TTempDir dir;
    EXPECT_EQ(index.Extract(c.Pattern, (dir.Path() / "out").string()), c.Extracted);
  }
}

// ovlunpack -i and -x match the host's names the same way.
TEST(IndexNames, OvlunpackPatternsMatchTheHostsNames) {
  if (OnWindows()) GTEST_SKIP() << "the host's names are UTF-8 on POSIX only";
  TTempDir dir;
  const Blob archive = ArchiveBytes({StoredEntry("\x83\x41.txt", "a", Date), StoredEntry("\x83\x61.txt", "di", Date)});
  WriteFileBytes(dir / "c.exe", BuildPe(ProgramWithOverlay(archive)));
  std::filesystem::create_directories(dir.Path() / "scratch");
  const TRun run = RunShell(Quote(UnpackerProgram()) + " --codepage 932 -i '\xE3\x82\xA2*' " + Quote(dir / "c.exe") +
                                " " + Quote(dir / "out"),
                            dir.Path() / "scratch");
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(TreeFiles(dir.Path() / "out"), (std::map<std::string, Blob>{{"\xE3\x82\xA2.txt", Text("a")}}));
  EXPECT_TRUE(TCfgArrayIndex::NameMatches("?.TXT", "\xE3\x82\xA2.txt"));
}

}  // namespace
