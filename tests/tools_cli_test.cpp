// The command line both programs share: options before the carrier,
// --help and --version, mistakes with exit code 2, -q and -v, and that a
// refused or informational run touches nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"
#include "ovlVersion.h"

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::Substitute;
using testsupport::TreeFiles;
using testsupport::TRun;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;
using testsupport::WriteFileText;
using Blob = std::vector<std::uint8_t>;

namespace {

// References to function-local statics, which are built on first call, so these bindings do not
// depend on the order in which source files set up their globals.
const std::string& Packer = testsupport::PackerProgram();
const std::string& Unpacker = testsupport::UnpackerProgram();

// A work tree with a packed carrier bin/c.exe (a.txt, sub/b.ini), the
// sources src/ and an empty TMPDIR tmp/, and the output kept apart.
class ToolsCli : public ::testing::Test {
protected:
  // Every test starts from its own fresh tree and a carrier already packed with two entries: a.txt
  // with 3000 equal bytes, which compress well, and sub/b.ini with 4. The plain carrier must be
  // written before the packer runs, since that adds its archive to an existing program.
  void SetUp() override {
    Work = Base.Path() / "work";
    Tmp = Base.Path() / "tmp";
    fs::create_directories(Work / "bin");
    fs::create_directories(Work / "src" / "sub");
    fs::create_directory(Tmp);
    WriteFileText(Work / "src" / "a.txt", std::string(3000, 'a'));
    WriteFileText(Work / "src" / "sub" / "b.ini", "[b]\n");
    Carrier = (Work / "bin" / "c.exe").string();
    WriteFileBytes(Carrier, testsupport::BuildPe(testsupport::SampleConsoleProgram()));
    // The mask reaches the packer unexpanded, because RunProgram puts each argument in single
    // quotes; the packer resolves it itself. The assertion ends SetUp on failure, and the test
    // body is then not run.
    const TRun pack = Run(Packer, {Carrier, (Work / "src" / "*").string()});
    ASSERT_EQ(pack.Code, 0) << pack.Err;
  }

  // program with args in Work ({C} the carrier, {W} Work); checks that the
  // run left nothing in its TMPDIR.
  TRun Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (const auto& a : args) words.push_back(Substitute(Substitute(a, "{C}", Carrier), "{W}", Work.string()));
    // The captured output goes to Base.Path(), beside work and tmp, so its files neither show up
    // in TreeFiles(Work) nor make tmp non-empty.
    const TRun run = testsupport::RunProgram(program, words, Work, Tmp, Base.Path());
    // EXPECT, as the fatal ASSERT form needs a function returning void.
    EXPECT_TRUE(fs::is_empty(Tmp)) << "the run left its temporary directory";
    return run;
  }

  TTempDir Base;
  fs::path Work, Tmp;
  std::string Carrier;
};

// Runs that only inform or refuse: the exact output, and the work tree
// (carrier included) byte for byte as before.
TEST_F(ToolsCli, InformationAndMistakesTouchNothing) {
  struct Case {
    const char* Fault;
    bool Pack;  // else ovlunpack
    std::vector<std::string> Args;
    int Code;
    std::string Out;  // pattern, whole
    std::string Err;  // pattern, whole
  };
  const std::string version = std::string(ovl::OvlVersion);
  const std::string packHelp =
      "Pouziti: ovlpack nosic \\[soubor1 \\[soubor2\\]\\.\\.\\]\n  nosic    the carrier[^\n]+\n  soubor   [^\n]+\n\n"
      "[\\s\\S]*Exit codes:\n[\\s\\S]*";
  const std::string unpackHelp =
      "Pouziti: ovlunpack nosic \\[adresar\\]\n  nosic    the carrier[^\n]+\n  adresar  the directory[^\n]+\n\n"
      "[\\s\\S]*Exit codes:\n[\\s\\S]*";
  const std::string pointer = " \\((ovlpack|ovlunpack) --help lists the options\\)\n";
  const Case cases[] = {
      {"--help is no carrier name", true, {"--help"}, 0, packHelp, ""},
      {"--help wins over the carrier", true, {"--help", "{C}", "src/*"}, 0, packHelp, ""},
      {"--help of ovlunpack", false, {"--help"}, 0, unpackHelp, ""},
      {"--version", true, {"--version"}, 0, "ovlpack " + version + "\n", ""},
      {"--version of ovlunpack", false, {"--version", "{C}"}, 0, "ovlunpack " + version + "\n", ""},
      {"an unknown option is named, exit 2",
       true,
       {"-z", "{C}", "src/*"},
       2,
       "",
       "ovlpack: unknown option \"-z\"" + pointer},
      {"an unknown letter in a cluster is named",
       false,
       {"-lz", "{C}"},
       2,
       "",
       "ovlunpack: unknown option \"-z\" in \"-lz\"" + pointer},
      {"a cluster ending in a value-taking letter without its value",
       true,
       {"-qj"},
       2,
       "",
       "ovlpack: -j needs a value \\(N\\)" + pointer},
      {"a cluster's value is checked", false, {"-tj0x", "{C}"}, 2, "", "ovlunpack: -j needs a whole number [^\n]+\n"},
      {"an unknown long option of ovlunpack",
       false,
       {"--nosuch", "{C}"},
       2,
       "",
       "ovlunpack: unknown option \"--nosuch\"" + pointer},
      {"-j without its number", true, {"-j"}, 2, "", "ovlpack: -j needs a value \\(N\\)" + pointer},
      {"-j with a word",
       false,
       {"-j", "many", "{C}"},
       2,
       "",
       "ovlunpack: -j needs a whole number from 0 to 1024, not \"many\"" + pointer},
      {"-j too large",
       true,
       {"-j99999", "{C}"},
       2,
       "",
       "ovlpack: -j needs a whole number from 0 to 1024, not \"99999\"" + pointer},
      {"--codepage 0",
       true,
       {"--codepage=0", "{C}"},
       2,
       "",
       "ovlpack: --codepage needs one of the code pages 437, 850, .*, 1258, 65001 \\(utf-8\\), not \"0\"" + pointer},
      {"--codepage without a table",
       false,
       {"--codepage", "4242", "{C}"},
       2,
       "",
       "ovlunpack: --codepage needs one of the code pages 437, 850, 852, 866, 874, 932, 936, 949, 950, 1250, 1251, "
       "1252, 1253, 1254, 1255, 1256, 1257, 1258, 65001 \\(utf-8\\), not \"4242\"" +
           pointer},
      {"--codepage a word",
       true,
       {"--codepage=latin2", "{C}"},
       2,
       "",
       "ovlpack: --codepage needs one of the code pages .*, not \"latin2\"" + pointer},
      {"-n with no suffix in its value",
       true,
       {"-n", ":;", "{C}"},
       2,
       "",
       "ovlpack: -n needs suffixes such as .gz:.png, not \":;\"" + pointer},
      {"--strip-signature takes no value",
       true,
       {"--strip-signature=yes", "{C}"},
       2,
       "",
       "ovlpack: unknown option \"--strip-signature=yes\"" + pointer},
      {"ovlunpack has no --strip-signature",
       false,
       {"--strip-signature", "{C}"},
       2,
       "",
       "ovlunpack: unknown option \"--strip-signature\"" + pointer},
      {"options only: the usage line",
       true,
       {"-q", "-v"},
       0,
       "Pouziti: ovlpack nosic \\[soubor1 \\[soubor2\\]\\.\\.\\]\n",
       ""},
      {"/? after the options: the usage line", false, {"-q", "/?"}, 0, "Pouziti: ovlunpack nosic \\[adresar\\]\n", ""},
      {"three operands after options: the usage line",
       false,
       {"-j", "2", "{C}", "{W}/out", "x"},
       0,
       "Pouziti: ovlunpack nosic \\[adresar\\]\n",
       ""},
      {"-- ends the options: -x.exe is a carrier",
       true,
       {"--", "-x.exe"},
       1,
       "",
       "^Exception EFOpenError in module ovlpack at [0-9A-F]+\\.\nCannot open file \"-x\\.exe\"[\\s\\S]*"},
  };
  const std::map<std::string, Blob> before = TreeFiles(Work);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const TRun run = Run(c.Pack ? Packer : Unpacker, c.Args);
    EXPECT_EQ(run.Code, c.Code);
    EXPECT_TRUE(std::regex_match(run.Out, std::regex(c.Out))) << run.Out;
    EXPECT_TRUE(std::regex_match(run.Err, std::regex(c.Err))) << run.Err;
    EXPECT_TRUE(TreeFiles(Work) == before) << "the run changed the work tree";
  }
}

// --help names every option each program knows.
TEST_F(ToolsCli, HelpListsEveryOption) {
  struct Case {
    bool Pack;
    std::vector<std::string> Options;
  };
  const Case cases[] = {
      {true,
       {"-j N", "--strip-signature", "--codepage N", "-n SUFFIXES", "--source-date-epoch SECONDS", "-q", "-v", "--help",
        "--version", "--"}},
      {false,
       {"-l", "-1", "--json", "-t", "-p", "-i PATTERN", "-x PATTERN", "-n", "-u", "-j N", "--codepage N", "-q", "-v",
        "--help", "--version", "--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pack ? "ovlpack" : "ovlunpack");
    const TRun run = Run(c.Pack ? Packer : Unpacker, {"--help"});
    for (const std::string& option : c.Options) {
      // A long one has its help on the next line.
      const bool listed = run.Out.find("\n  " + option + " ") != std::string::npos ||
                          run.Out.find("\n  " + option + "\n") != std::string::npos;
      EXPECT_TRUE(listed) << option << " missing in\n" << run.Out;
    }
    // An 80-column terminal shows every line whole.
    std::istringstream lines(run.Out);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 80u) << line;
  }
}

// Options before the carrier change the run; after the carrier every
// argument is a path as it always was.
TEST_F(ToolsCli, OptionsCountOnlyBeforeTheCarrier) {
  struct Case {
    const char* Fault;
    bool Pack;
    std::vector<std::string> Args;
    int Code;
    std::string Out;                   // pattern, whole
    std::string Err;                   // pattern, whole
    std::map<std::string, Blob> Out_;  // files in {W}/out afterwards (ovlunpack)
  };
  const std::map<std::string, Blob> unpacked{{"a.txt", Blob(3000, 'a')}, {"sub/b.ini", Blob{'[', 'b', ']', '\n'}}};
  const Case cases[] = {
      {"-j 2 packs as before", true, {"-j", "2", "{C}", "src/*"}, 0, "", "", {}},
      {"-j 1 and -q together", true, {"-j1", "-q", "{C}", "src/*"}, 0, "", "", {}},
      {"-v: a line per file and a summary",
       true,
       {"-v", "{C}", "src/*"},
       0,
       " +3000 +[0-9]+ +[0-9.]+%  a\\.txt\n +4 +4 +100\\.0%  sub\\\\b\\.ini\n"
       "2 files, 3004 bytes, stored in [0-9]+ bytes \\([0-9.]+%\\), [0-9.]+ s\n",
       "",
       {}},
      {"-q after the carrier is a path, with a warning",
       true,
       {"{C}", "src/*", "-q"},
       0,
       "",
       "ovlpack: \"-q\" after the carrier is taken as a path, not as an option; options go before the carrier\n"
       "ovlpack: -q: no file matches\n",
       {}},
      {"a cluster after the carrier is warned about too",
       true,
       {"{C}", "src/*", "-qj4"},
       0,
       "",
       "ovlpack: \"-qj4\" after the carrier [^\n]+\novlpack: -qj4: no file matches\n",
       {}},
      {"what spells no option after the carrier is only a path",
       true,
       {"{C}", "src/*", "-z"},
       0,
       "",
       "ovlpack: -z: no file matches\n",
       {}},
      {"clustered flags and a value: -qj1", true, {"-qj1", "{C}", "src/*", "nosuch/*"}, 0, "", "", {}},
      {"-lv lists with the ratio", false, {"-lv", "{C}"}, 0, " +Size +Stored +Ratio [\\s\\S]*2 entries\n", "", {}},
      {"-q silences the warnings", true, {"-q", "{C}", "src/*", "nosuch/*"}, 0, "", "", {}},
      {"ovlunpack -j 3 into a directory", false, {"-j", "3", "{C}", "{W}/out"}, 0, "", "", unpacked},
      {"ovlunpack -qj3 into a directory", false, {"-qj3", "{C}", "{W}/out"}, 0, "", "", unpacked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    fs::remove_all(Work / "out");
    const TRun run = Run(c.Pack ? Packer : Unpacker, c.Args);
    EXPECT_EQ(run.Code, c.Code);
    EXPECT_TRUE(std::regex_match(run.Out, std::regex(c.Out))) << run.Out;
    EXPECT_TRUE(std::regex_match(run.Err, std::regex(c.Err))) << run.Err;
    if (!c.Pack) {
      EXPECT_TRUE((fs::exists(Work / "out") ? TreeFiles(Work / "out") : std::map<std::string, Blob>{}) == c.Out_);
    }
  }
}

// A pack of about 16 MB of text with one thread: some seconds here, so the
// progress line (shown after about a second) appears on a terminal.
// `script` gives the program a pseudo-terminal; a pipe must get nothing.
TEST_F(ToolsCli, ProgressAppearsOnATerminalOnlyAndIsErasedAtTheEnd) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to make a terminal";
  const fs::path big = Work / "big";
  fs::create_directories(big);
  const char* const words[] = {"alpha", "beta", "gamma", "delta", "config", "value", "name", "entry", "table"};
  // A fixed start and unsigned arithmetic, which wraps modulo 2^32, give the same text on every
  // run.
  std::uint32_t seed = 20261221;
  std::printf("seed %u\n", seed);
  // 240 files of at least 65536 bytes make 15,728,640 bytes or slightly more, as each file ends
  // with the first word that reaches the limit.
  for (int f = 0; f < 240; ++f) {
    std::string text;
    while (text.size() < 65536) {
      seed = seed * 1103515245u + 12345u;
      // The word is picked from the upper bits because the low bits of such a generator repeat
      // after short cycles; 9 is the length of words and must change with it.
      text += words[(seed >> 16) % 9];
      text += (seed >> 8) % 5 == 0 ? std::to_string(seed % 100000) + "\n" : " ";
    }
    WriteFileText(big / ("f" + std::to_string(f) + ".txt"), text);
  }
  const std::string pack = Quote(Packer) + " -j 1 " + Quote(Carrier) + " " + Quote((big / "*").string());
  // Each redraw begins with a carriage return and may end in spaces, which cover the rest of a
  // longer line before it.
  const std::string progress = "\rovlpack: [0-9]+ files, [0-9.]+ [KMG]?B, [0-9.]+ [KMG]?B/s *";

  const TRun piped = testsupport::RunShell(pack, Base.Path());
  EXPECT_EQ(piped.Code, 0);
  EXPECT_EQ(piped.Err, "") << "nothing on a pipe";

  const auto start = std::chrono::steady_clock::now();
  // pack is quoted as a whole, on top of its inner quotes, so that script gets it as the single
  // word after -c. The pseudo-terminal carries standard error too, which is why the progress line
  // is looked for in Out. -e passes on the packer's exit code.
  const TRun terminal = testsupport::RunShell("script -qfec " + Quote(pack) + " /dev/null </dev/null", Base.Path());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(terminal.Code, 0);
  // Skips just when the run was both quick and silent: a slow run without a progress line goes on
  // and fails below.
  if (seconds < 1.5 && terminal.Out.empty()) GTEST_SKIP() << "the pack took only " << seconds << " s";
  // Redrawn in place, then erased: spaces over the last line, back to its start.
  EXPECT_TRUE(std::regex_match(terminal.Out, std::regex("(" + progress + ")+\r +\r"))) << terminal.Out;

  const std::string quietPack = Quote(Packer) + " -q -j 1 " + Quote(Carrier) + " " + Quote((big / "*").string());
  const TRun quiet = testsupport::RunShell("script -qfec " + Quote(quietPack) + " /dev/null </dev/null", Base.Path());
  EXPECT_EQ(quiet.Code, 0);
  EXPECT_EQ(quiet.Out, "") << "-q: no progress line";
}

// ovlpack's warnings for paths that store nothing: each on standard error,
// the exit code as without them, and the archive as the paths give it.
TEST_F(ToolsCli, PathsThatStoreNothingAreNamed) {
  // Names is the archive's full entry list in order, repeats included, with the backslashes it
  // stores.
  struct Case {
    const char* Fault;
    std::vector<std::string> Args;   // run in Work; {C} the carrier
    std::string Err;                 // pattern, whole
    std::vector<std::string> Names;  // the archive afterwards
  };
  // Appended to the rows where no path matched; the leading .* covers the temporary directory in
  // the carrier's name.
  const std::string empty =
      "ovlpack: .*c\\.exe: nothing matched the paths given, so the carrier now holds an empty archive\n";
  // Each run replaces the archive, so no row depends on the one before: the carrier alone as
  // argument leaves no names, and the next row stores both again.
  const Case cases[] = {
      {"a directory given whole, as zip and tar take it",
       {"{C}", "src"},
       "ovlpack: src is a directory; to pack its files give src/\\* or src/\\*\\.\\*\n" + empty,
       {}},
      {"a directory with its separator",
       {"{C}", "src/"},
       "ovlpack: src is a directory; to pack its files give src/\\* or src/\\*\\.\\*\n" + empty,
       {}},
      {"a directory part that does not exist",
       {"{C}", "nosuch/*"},
       "ovlpack: nosuch/\\*: the directory nosuch/ does not exist\n" + empty,
       {}},
      {"a mask in the wrong letter case",
       {"{C}", "src/*.INI"},
       "ovlpack: src/\\*\\.INI: no file matches \\(src/sub/b\\.ini differs only in letter case\\)\n" + empty,
       {}},
      {"one path of two matches nothing: named, the other stored",
       {"{C}", "src/*.txt", "src/*.none"},
       "ovlpack: src/\\*\\.none: no file matches\n",
       {"a.txt"}},
      {"what the shell made of src/*: the subdirectory is named",
       {"{C}", "src/a.txt", "src/sub"},
       "ovlpack: src/sub is a directory; to pack its files give src/sub/\\* or src/sub/\\*\\.\\*\n",
       {"a.txt"}},
      {"-q: nothing said, the same archive", {"-q", "{C}", "src/*.txt", "nosuch/*"}, "", {"a.txt"}},
      {"one file stored twice by two paths",
       {"{C}", "src/*", "src/*.txt"},
       "ovlpack: a\\.txt: stored more than once; unpacking keeps the last\n",
       {"a.txt", "sub\\b.ini", "a.txt"}},
      {"the carrier alone empties the archive and says nothing", {"{C}"}, "", {}},
      {"every path matches: nothing said", {"{C}", "src/*"}, "", {"a.txt", "sub\\b.ini"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const TRun run = Run(Packer, c.Args);
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Out, "");
    EXPECT_TRUE(std::regex_match(run.Err, std::regex(c.Err))) << run.Err;
    const Blob carrier = ReadFileBytes(Carrier);
    // 0x400 is the length of the plain sample program, 0x200 of headers and 0x200 of .text, and
    // the archive starts right behind it after each of these packs.
    EXPECT_EQ(testsupport::ParseArchive(carrier, 0x400).Names(), c.Names);
  }
}

// ovlunpack -i, -x, -n, -u: which entries reach the target, and which files
// there are kept. The carrier holds a.txt and sub\\b.ini, packed now.
TEST_F(ToolsCli, SubsetsAndOverwriteChoicesOfOvlunpack) {
  using Tree = std::map<std::string, Blob>;
  const Blob a(3000, 'a'), b{'[', 'b', ']', '\n'}, old{'o', 'l', 'd'};
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* Fault;
    std::vector<std::string> Args;                       // {W}/out is the target
    std::map<std::string, fs::file_time_type> Existing;  // files in out before the run, holding "old"
    Tree After;
    int Code = 0;
    std::string Err;  // whole
  };
  const Case cases[] = {
      {"-i: only the matching entries, at any level", {"-i", "*.ini", "{C}", "{W}/out"}, {}, {{"sub/b.ini", b}}, 0, ""},
      {"-i: letters in either case", {"-i", "A.TXT", "{C}", "{W}/out"}, {}, {{"a.txt", a}}, 0, ""},
      {"-i repeated: either pattern",
       {"-i", "*.ini", "-i", "a.*", "{C}", "{W}/out"},
       {},
       {{"a.txt", a}, {"sub/b.ini", b}},
       0,
       ""},
      {"-x: a subtree left out, / and \\ alike", {"-x", "sub/*", "{C}", "{W}/out"}, {}, {{"a.txt", a}}, 0, ""},
      {"-x wins over -i", {"-i", "*", "-x", "sub\\b.ini", "{C}", "{W}/out"}, {}, {{"a.txt", a}}, 0, ""},
      {"-i matching nothing extracts nothing, named, exit 11",
       {"-i", "*.none", "{C}", "{W}/out"},
       {},
       {},
       11,
       "ovlunpack: -i \"*.none\" matches no entry\n"},
      {"each pattern that matches nothing is named, the others taken",
       {"-i", "*.ini", "-i", "*.cfg", "-x", "old/*", "-x", "*.txt", "{C}", "{W}/out"},
       {},
       {{"sub/b.ini", b}},
       11,
       "ovlunpack: -i \"*.cfg\" matches no entry\novlunpack: -x \"old/*\" matches no entry\n"},
      {"-q: not named, still exit 11",
       {"-q", "-x", "*.none", "{C}", "{W}/out"},
       {},
       {{"a.txt", a}, {"sub/b.ini", b}},
       11,
       ""},
      {"a pattern whose entries -n keeps matched something",
       {"-n", "-i", "a.txt", "{C}", "{W}/out"},
       {{"a.txt", now}},
       {{"a.txt", old}},
       0,
       ""},
      {"default: an existing file is replaced",
       {"{C}", "{W}/out"},
       {{"a.txt", now}},
       {{"a.txt", a}, {"sub/b.ini", b}},
       0,
       ""},
      {"-n: an existing file is kept, the others extracted",
       {"-n", "{C}", "{W}/out"},
       {{"a.txt", now}},
       {{"a.txt", old}, {"sub/b.ini", b}},
       0,
       ""},
      {"-u: an older file is replaced",
       {"-u", "{C}", "{W}/out"},
       {{"a.txt", now - std::chrono::hours(24 * 400)}},
       {{"a.txt", a}, {"sub/b.ini", b}},
       0,
       ""},
      {"-u: a newer file is kept",
       {"-u", "{C}", "{W}/out"},
       {{"a.txt", now + std::chrono::hours(48)}},
       {{"a.txt", old}, {"sub/b.ini", b}},
       0,
       ""},
      {"-u with -x",
       {"-u", "-x", "*.txt", "{C}", "{W}/out"},
       {{"sub/b.ini", now - std::chrono::hours(48)}},
       {{"sub/b.ini", b}},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    fs::remove_all(Work / "out");
    for (const auto& [name, when] : c.Existing) {
      fs::create_directories((Work / "out" / name).parent_path());
      WriteFileBytes(Work / "out" / name, old);
      fs::last_write_time(Work / "out" / name, when);
    }
    const TRun run = Run(Unpacker, c.Args);
    EXPECT_EQ(run.Code, c.Code);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, c.Err);
    EXPECT_TRUE((fs::exists(Work / "out") ? TreeFiles(Work / "out") : Tree{}) == c.After);
  }
}

// An option after the carrier is a path, as always, but named: ovlunpack
// c.exe -l extracts into a directory "-l".
TEST_F(ToolsCli, AnOptionAfterTheCarrierIsAPathWithAWarning) {
  const TRun run = Run(Unpacker, {"{C}", "-l"});
  EXPECT_EQ(run.Code, 0);
  EXPECT_EQ(run.Err,
            "ovlunpack: \"-l\" after the carrier is taken as a path, not as an option; options go before the "
            "carrier\n");
  EXPECT_TRUE(fs::exists(Work / "-l" / "sub" / "b.ini"));
}

// The patterns that match nothing are named with -l, -t and -p as well.
TEST_F(ToolsCli, LookingRunsNameUnmatchedPatterns) {
  for (const char* look : {"-l", "-l1", "-t", "-p"}) {
    SCOPED_TRACE(look);
    const TRun run = Run(Unpacker, {look, "-i", "*.ini", "-x", "*.cfg", "{C}"});
    EXPECT_EQ(run.Code, 11);
    EXPECT_EQ(run.Err, "ovlunpack: -x \"*.cfg\" matches no entry\n");
  }
}

TEST_F(ToolsCli, ListingAndTestTakeTheSameSubset) {
  // Only sub\b.ini matches, so the summary repeats its sizes, 4 and 4, with 1 entry.
  const TRun list = Run(Unpacker, {"-l", "-i", "*.ini", "{C}"});
  EXPECT_EQ(list.Code, 0);
  EXPECT_TRUE(
      std::regex_match(list.Out, std::regex("[^\n]*Name\n +4 +4 stored [^\n]+  sub\\\\b\\.ini\n +4 +4 +1 entry\n")))
      << list.Out;
  // The reverse choice: -x *.ini leaves a.txt, again 1 entry, so a count of 2 would show the
  // filter being ignored.
  const TRun test = Run(Unpacker, {"-t", "-x", "*.ini", "{C}"});
  EXPECT_EQ(test.Code, 0);
  EXPECT_TRUE(std::regex_match(test.Out, std::regex(".*c\\.exe: 1 entry, all whole\n"))) << test.Out;
  const TRun both = Run(Unpacker, {"-n", "-u", "{C}", "{W}/out"});
  EXPECT_EQ(both.Code, 2);
  EXPECT_EQ(both.Err, "ovlunpack: -n and -u do not go together (ovlunpack --help lists the options)\n");
}

// Names that differ only in letter case are two files here and one on
// Windows, where the later replaces the earlier when unpacked.
TEST_F(ToolsCli, NamesThatWindowsTakesForOneAreNamed) {
  fs::create_directories(Work / "x");
  fs::create_directories(Work / "y");
  WriteFileText(Work / "x" / "App.INI", "[x]\n");
  WriteFileText(Work / "y" / "app.ini", "[y]\n");
  const TRun run = Run(Packer, {"{C}", "x/*", "y/*"});
  EXPECT_EQ(run.Code, 0);
  EXPECT_EQ(run.Err,
            "ovlpack: app.ini: stored also as App.INI; on Windows, where letter case does not tell names apart, "
            "unpacking keeps the last\n");
  EXPECT_EQ(testsupport::ParseArchive(ReadFileBytes(Carrier), 0x400).Names(),
            (std::vector<std::string>{"App.INI", "app.ini"}));
}

}  // namespace
