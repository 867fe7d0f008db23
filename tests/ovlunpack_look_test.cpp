// ovlunpack -l, -1, --json, -t and -p: the listings of an archive, the
// test that finds damaged entries and the files on standard output, on
// archives built byte by byte. None may create, change or leave anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "LZRW1.h"
#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::TArchiveBlob;
using testsupport::TArchiveEntry;
using testsupport::TreeFiles;
using testsupport::TRun;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;

namespace {

// A row in a test table becomes a list of archive entries, which is serialised, put behind a small
// PE program and given to the unpacker binary through the shell. Run does the last steps in a
// freshly made work directory and compares its tree before and after, so each call also checks
// that the program wrote nothing there. The tests then match exit code, stdout and stderr against
// the row: 0 for success, 2 for a wrong command line, 3 for damage found. Rows and patterns rely
// on the order of Entries().
const std::string Unpacker = std::string(OVL_BIN_DIR) + "/ovlunpack/ovlunpack";

// 1999-12-31 23:59:58 as a DOS date-time.
constexpr std::int32_t Date = (19 << 25) | (12 << 21) | (31 << 16) | (23 << 11) | (59 << 5) | 29;

// Repeats unit and cuts it off at n bytes, so the last copy may be partial: 20000 bytes of a
// 23-byte unit end 13 bytes into copy 870. The unit must not be empty, since its size is the
// divisor.
TArchiveBlob Repeated(std::size_t n, const std::string& unit) {
  TArchiveBlob b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(unit[i % unit.size()]);
  return b;
}

// An entry holding the container of the given mode.
TArchiveEntry ContainerEntry(const std::string& name, const TArchiveBlob& bytes, TCompressMode mode) {
  rtl::TMemoryStream in, out;
  in.WriteBuffer(bytes);
  // Rewound after the write, so that Compress starts at the first byte.
  in.SetPosition(0);
  Tlzrw1 container;
  container.SetCompressMode(mode);
  container.SetInputStream(&in);
  container.SetOutputStream(&out);
  container.Compress();
  TArchiveEntry e;
  e.Name = name;
  e.Payload.assign(out.Bytes().begin(), out.Bytes().end());
  // The top bit flags the payload as compressed and the low 31 bits give its stored size. The
  // unpacked size stands only inside the container.
  e.SizeWord = 0x80000000u | static_cast<std::uint32_t>(e.Payload.size());
  e.Date = Date;
  return e;
}

// The three entries of every case: stored, LZH and LZRW1/KH.
std::vector<TArchiveEntry> Entries() {
  // The damage rows address these by index: 0 stored, 1 LZH, 2 LZRW1/KH. The unpacked sizes 11,
  // 20000 and 200000 add up to the 220011 that the listing expects.
  return {testsupport::StoredEntry("readme.txt", "plain text\n", Date),
          ContainerEntry("conf\\app.ini", Repeated(20000, "key = value; other = 1\n"), TCompressMode::Good),
          ContainerEntry("data\\table.bin", Repeated(200000, "0123456789abcdef"), TCompressMode::Fast)};
}

// Overwrites four bytes in place, lowest first: 20001 (0x4E21) becomes 21 4E 00 00. There is no
// bounds check, so at + 4 must not exceed the blob's size.
void SetLe32(TArchiveBlob& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

class OvlunpackLook : public ::testing::Test {
protected:
  // Deletes and rebuilds work on each call, so a test may call it repeatedly without one run
  // seeing another's files. The command changes into work first, which is why the arguments and
  // expected messages can say plain c.exe.
  TRun Run(const std::vector<std::string>& args, const TArchiveBlob& archive) {
    const fs::path work = Base.Path() / "work";
    fs::remove_all(work);
    fs::create_directories(work);
    WriteFileBytes(work / "c.exe", testsupport::BuildPe(testsupport::ProgramWithOverlay(archive)));
    const auto before = TreeFiles(work);
    std::string line = "cd " + Quote(work.string()) + " && " + Quote(Unpacker);
    for (const auto& a : args) line += " " + Quote(a);
    const TRun run = testsupport::RunShell(line, Base.Path());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(TreeFiles(work) == before) << "the run changed or left something";
    return run;
  }
  TTempDir Base;
};

TEST_F(OvlunpackLook, ListsEachEntryWithItsMethodAndTheTotals) {
  const std::string head = " +Size +Stored Method +Date +Name\n";
  const std::string headRatio = " +Size +Stored +Ratio Method +Date +Name\n";
  const std::string date = "1999-12-31 23:59:58";
  const std::string rows = " +11 +11 stored +" + date + "  readme\\.txt\n" + " +20000 +[0-9]+ LZH +" + date +
                           "  conf\\\\app\\.ini\n" + " +200000 +[0-9]+ LZRW1/KH +" + date + "  data\\\\table\\.bin\n" +
                           " +220011 +[0-9]+ +3 entries\n";
  struct Case {
    const char* Fault;
    std::vector<std::string> Args;
    std::vector<TArchiveEntry> Archive;
    int Code;
    std::string Out;  // pattern, whole
    std::string Err;  // pattern, whole
  };
  const Case cases[] = {
      {"each method named, sizes from the container", {"-l", "c.exe"}, Entries(), 0, head + rows, ""},
      {"-v adds the ratio",
       {"-v", "-l", "c.exe"},
       Entries(),
       0,
       headRatio + " +11 +11 +100\\.0% stored [\\s\\S]* +220011 +[0-9]+ +[0-9.]+% +3 entries\n",
       ""},
      {"an empty archive", {"-l", "c.exe"}, {}, 0, head + " +0 +0 +0 entries\n", ""},
      {"names shown printable",
       {"-l", "c.exe"},
       {testsupport::StoredEntry("a\"b\x01", "x", -1)},
       0,
       head + " +1 +1 stored +- +a\\\\x22b\\\\x01\n +1 +1 +1 entry\n",
       ""},
      {"-l with a target is a mistake",
       {"-l", "c.exe", "out"},
       Entries(),
       2,
       "",
       "ovlunpack: -l, -t and -p take the carrier only \\(ovlunpack --help lists the options\\)\n"},
      {"-l1: the names only, clustered, printable",
       {"-l1", "c.exe"},
       {testsupport::StoredEntry("sub\\a\"b\x01", "x", -1), testsupport::StoredEntry("b.txt", "y", -1)},
       0,
       "sub\\\\a\\\\x22b\\\\x01\nb\\.txt\n",
       ""},
      {"-1 alone lists names, -i taken", {"-1", "-i", "*.ini", "c.exe"}, Entries(), 0, "conf\\\\app\\.ini\n", ""},
      {"--json: an object per line; the name in UTF-8, escaped; no date is null",
       {"-l", "--json", "c.exe"},
       {testsupport::StoredEntry("d\\\xE9t\"\x01", "x", -1)},
       0,
       "\\{\"name\":\"d\\\\\\\\\xC3\xA9t\\\\\"\\\\u0001\",\"size\":1,\"stored_size\":1,\"method\":\"stored\",\"date\":"
       "null,"
       "\"whole\":true\\}\n",
       ""},
      {"--json: each method, the date in ISO 8601",
       {"-t", "--json", "c.exe"},
       Entries(),
       0,
       "\\{\"name\":\"readme\\.txt\",\"size\":11,\"stored_size\":11,\"method\":\"stored\",\"date\":\"1999-12-31T23:"
       "59:58\",\"whole\":true\\}\n"
       "\\{\"name\":\"conf\\\\\\\\app\\.ini\",\"size\":20000,\"stored_size\":[0-9]+,\"method\":\"LZH\",[^\n]*\\}\n"
       "\\{\"name\":\"data\\\\\\\\table\\.bin\",\"size\":200000,\"stored_size\":[0-9]+,\"method\":\"LZRW1/"
       "KH\",[^\n]*\\}\n",
       ""},
      {"--json without -l or -t is a mistake",
       {"--json", "c.exe"},
       Entries(),
       2,
       "",
       "ovlunpack: --json goes with -l or -t \\(ovlunpack --help lists the options\\)\n"},
      {"-p: the files' bytes in archive order, -x taken",
       {"-p", "-x", "*.bin", "c.exe"},
       Entries(),
       0,
       "plain text\n(key = value; other = 1\n){869}key = value; ",
       ""},
      {"-p with -v is a mistake",
       {"-pv", "c.exe"},
       Entries(),
       2,
       "",
       "ovlunpack: -p and -v do not go together [^\n]+\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const TRun run = Run(c.Args, testsupport::ArchiveBytes(c.Archive));
    EXPECT_EQ(run.Code, c.Code);
    EXPECT_TRUE(std::regex_match(run.Out, std::regex(c.Out))) << run.Out;
    EXPECT_TRUE(std::regex_match(run.Err, std::regex(c.Err))) << run.Err;
  }
}

// What -t finds: each row damages the archive of Entries() in one way.
TEST_F(OvlunpackLook, TestNamesEachDamagedEntryAndPassesWholeOnes) {
  struct Case {
    const char* Fault;
    void (*Damage)(std::vector<TArchiveEntry>& entries);
    int Code;
    std::string Out;      // pattern, whole
    std::string Err;      // pattern, whole
    std::size_t Cut = 0;  // bytes cut off the archive's end
  };
  const Case cases[] = {
      {"a whole archive passes", [](auto&) {}, 0, "c\\.exe: 3 entries, all whole\n", ""},
      {"an LZH container's size field one too large", [](auto& e) { SetLe32(e[1].Payload, 4, 20001); }, 3,
       "c\\.exe: 3 entries, 1 damaged\n", "ovlunpack: conf\\\\app\\.ini: [^\n]+\n"},
      {"an LZRW1/KH container's size field one too small", [](auto& e) { SetLe32(e[2].Payload, 4, 199999); }, 3,
       "c\\.exe: 3 entries, 1 damaged\n", "ovlunpack: data\\\\table\\.bin: Lzrw1 [^\n]+\n"},
      {"LZH coded data cut short, size word to match",
       [](auto& e) {
         e[1].Payload.resize(e[1].Payload.size() - 3);
         e[1].SizeWord -= 3;
       },
       3, "c\\.exe: 3 entries, 1 damaged\n", "ovlunpack: conf\\\\app\\.ini: [^\n]+\n"},
      {"bytes behind a Fast container's last block",
       [](auto& e) {
         e[2].Payload.push_back(0);
         e[2].SizeWord += 1;
       },
       3, "c\\.exe: 3 entries, 1 damaged\n",
       "ovlunpack: data\\\\table\\.bin: 1 bytes after the container's last block\n"},
      {"flagged compressed without a container", [](auto& e) { e[0].SizeWord |= 0x80000000u; }, 3,
       "c\\.exe: 3 entries, 1 damaged\n",
       "ovlunpack: readme\\.txt: flagged compressed, but its payload holds no container header\n"},
      {"two damaged entries, both named",
       [](auto& e) {
         SetLe32(e[1].Payload, 4, 1);
         SetLe32(e[2].Payload, 0, 0x12345678);
       },
       3, "c\\.exe: 3 entries, 2 damaged\n",
       "ovlunpack: conf\\\\app\\.ini: [^\n]+\novlunpack: data\\\\table\\.bin: [^\n]+\n"},
      {"the archive cut in the last payload", [](auto&) {}, 3, "c\\.exe: 3 entries, 1 damaged\n",
       "ovlunpack: data\\\\table\\.bin: cut short: its size word gives [0-9]+ bytes, the archive holds [0-9]+ more\n",
       100},
      {"a changed byte in a stored entry cannot be found", [](auto& e) { e[0].Payload[3] ^= 0x20; }, 0,
       "c\\.exe: 3 entries, all whole\n", ""},
      {"a compressed-flag entry without payload is an empty file, whole",
       [](auto& e) {
         e.push_back({"empty", 0x80000000u, Date, {}});
       },
       0, "c\\.exe: 4 entries, all whole\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    std::vector<TArchiveEntry> entries = Entries();
    c.Damage(entries);
    TArchiveBlob archive = testsupport::ArchiveBytes(entries);
    archive.resize(archive.size() - c.Cut);
    // -q silences warnings, not what the test found.
    for (const auto& args : {std::vector<std::string>{"-t", "c.exe"}, std::vector<std::string>{"-q", "-t", "c.exe"}}) {
      const TRun run = Run(args, archive);
      EXPECT_EQ(run.Code, c.Code);
      EXPECT_TRUE(std::regex_match(run.Out, std::regex(c.Out))) << run.Out;
      EXPECT_TRUE(std::regex_match(run.Err, std::regex(c.Err))) << run.Err;
    }
    // --json tells the same per entry: "whole":false with the reason that
    // -t names (a name's "\\" is "\\\\" there), the same exit code.
    const TRun json = Run({"-l", "--json", "c.exe"}, archive);
    EXPECT_EQ(json.Code, c.Code);
    std::size_t notWhole = 0;
    for (std::size_t at = 0; (at = json.Out.find("\"whole\":false,\"damage\":\"", at)) != std::string::npos; ++at) {
      ++notWhole;
    }
    std::size_t named = 0;
    for (std::size_t at = 0; (at = c.Err.find("ovlunpack: ", at)) != std::string::npos; ++at) ++named;
    EXPECT_EQ(notWhole, named) << json.Out;
    EXPECT_EQ(json.Err, "") << json.Err;
  }
}

// An archive cut short, and bytes that are no archive: -l lists what is
// whole before the cut and then says where and why it stops, keeping the
// read error's class and text; -t says the bytes are no archive and why.
// Neither shows the bytes of a "name" that is none.
TEST_F(OvlunpackLook, ACutOrForeignOverlayIsReadAsFarAsItIsWhole) {
  const TArchiveBlob whole = testsupport::ArchiveBytes({testsupport::StoredEntry("first.txt", "whole", Date)}, false);
  TArchiveBlob cut = whole;
  const TArchiveBlob second = testsupport::ArchiveBytes({testsupport::StoredEntry("second.txt", "cut short", Date)});
  cut.insert(cut.end(), second.begin(), second.end() - 5);
  // Another tool's payload: a "name" of 46 bytes of control characters and
  // quotes, then a size word far past the end.
  TArchiveBlob foreign{46};
  foreign.insert(foreign.end(), 46, '"');
  foreign.insert(foreign.end(), {0xD8, 0x5C, 0x58, 0x74});  // 1951947992 little-endian
  foreign.insert(foreign.end(), 600, 0x01);
  const std::string head = " +Size +Stored Method +Date +Name\n";
  const std::string report = "Exception EReadError in module ovlunpack at [0-9A-F]+\\.\nStream read error\\.\n";
  const std::string foreignWhy =
      "the bytes behind the image are no archive: entry 1 at offset [0-9]+: a name of 46 "
      "bytes, then a size word of 1,951,947,992 bytes, past the end of the file";
  struct Case {
    const char* Fault;
    const char* Option;
    const TArchiveBlob& Archive;
    int Code;
    std::string Out;  // pattern, whole
    std::string Err;  // pattern, whole
  };
  const Case cases[] = {
      {"cut: the whole entries, then where it stops", "-l", cut, 1,
       head + " +5 +5 stored +1999-12-31 23:59:58  first\\.txt\n",
       "^" + report +
           "the archive stops at entry 2 at offset [0-9]+: a name of 10 bytes, then a size word of 9 bytes, past the "
           "end of the file\nwhile listing the carrier \"c\\.exe\"\n$"},
      {"foreign bytes listed", "-l", foreign, 1, head,
       "^" + report + foreignWhy + "\nwhile listing the carrier [^\n]+\n$"},
      {"foreign bytes tested", "-t", foreign, 3, "c\\.exe: 0 entries, 1 damaged\n",
       "^ovlunpack: " + foreignWhy + "\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const TRun run = Run({c.Option, "c.exe"}, c.Archive);
    EXPECT_EQ(run.Code, c.Code);
    EXPECT_TRUE(std::regex_match(run.Out, std::regex(c.Out))) << run.Out;
    EXPECT_TRUE(std::regex_match(run.Err, std::regex(c.Err))) << run.Err;
  }
}

}  // namespace
