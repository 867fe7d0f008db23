// The built ovlunpack, run as a user would: usage, exit codes, reports, what
// reaches the target, and round trips through ovlpack and ovlunpack. Every
// run has a private TMPDIR, which must hold nothing afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"
#include "TestSeed.h"

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::Substitute;
using testsupport::TreeFiles;
using testsupport::TRun;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;
using testsupport::WriteFileText;
using Blob = std::vector<std::uint8_t>;

namespace {

const std::string& Unpacker = testsupport::UnpackerProgram();
const std::string& Packer = testsupport::PackerProgram();
using testsupport::Quote;
const std::string Usage = "Pouziti: ovlunpack nosic [adresar]\n";
const std::string Report = "^Exception ([A-Za-z0-9]+) in module ovlunpack at [0-9A-F]+\\.\n";
// The line after the report that says what the run was doing.
const std::string Context = "while unpacking the carrier \".*c\\.exe\" into \".*out/x/y\"\n";

// A scratch area per test: Work for carriers, sources and targets, Tmp as
// the programs' TMPDIR, and the captured output apart from both.
class OvlunpackCli : public ::testing::Test {
protected:
  // gtest builds a new fixture object for each test, so each starts with empty directories. Cases
  // in a loop inside one test share them and must clean up themselves.
  void SetUp() override {
    Work = Base.Path() / "work";
    Tmp = Base.Path() / "tmp";
    fs::create_directory(Work);
    fs::create_directory(Tmp);
  }

  // Runs program with args in dir (Work when empty) and checks that the
  // run left nothing in its TMPDIR.
  TRun Run(const std::string& program, const std::vector<std::string>& args, const fs::path& dir = {}) {
    // An empty dir means Work, which is what lets a run without a target argument unpack into
    // Work. Tmp and Base.Path() are passed separately, so captured output does not count as
    // something left in TMPDIR.
    const TRun run = testsupport::RunProgram(program, args, dir.empty() ? Work : dir, Tmp, Base.Path());
    // An EXPECT, as this function returns a value and gtest's ASSERT macros need a void one. It
    // covers runs of the packer as well as of the unpacker.
    EXPECT_TRUE(fs::is_empty(Tmp)) << "the run left its temporary directory";
    return run;
  }

  // Work and Tmp are plain paths inside Base and are set in SetUp; the directories themselves last
  // as long as Base does.
  TTempDir Base;
  fs::path Work, Tmp;
};

Blob Text(const std::string& s) { return {s.begin(), s.end()}; }

// An archive entry stored raw, with no date; for damaged archives.
Blob RawEntry(const std::string& name, const std::string& text) {
  // The false leaves off the end mark, so several entries can be joined by appending their bytes.
  // A caller that wants a complete archive adds the closing 0 byte itself, as the Escaping case
  // does.
  return testsupport::ArchiveBytes({testsupport::StoredEntry(name, text, testsupport::NoEntryDate)}, false);
}

// ---- The table --------------------------------------------------------------

enum class TCarrier { Packed, NoOverlay, NoRawData, CutInPayload, Escaping, NotPe, Missing };

TEST_F(OvlunpackCli, RunsAsItsTableSays) {
  struct Case {
    const char* Fault;
    TCarrier Carrier;
    std::vector<std::string> Args;  // {C} the carrier, {T} the target
    int Code;
    std::string Out;
    std::string Err;      // pattern, searched
    bool TargetMade;      // else the target does not exist afterwards
    bool Unpacked;        // the carrier's files are in the target
    bool InWork = false;  // the files arrive in the current directory
  };
  const Case cases[] = {
      {"no arguments: usage", TCarrier::Packed, {}, 0, Usage, "^$", false, false},
      {"three arguments: usage", TCarrier::Packed, {"{C}", "{T}", "x"}, 0, Usage, "^$", false, false},
      {"/? alone: usage", TCarrier::Packed, {"/?"}, 0, Usage, "^$", false, false},
      {"/? with a directory: usage", TCarrier::Packed, {"/?", "{T}"}, 0, Usage, "^$", false, false},
      {"/? compared whole: /?x is a carrier name",
       TCarrier::Packed,
       {"/?x", "{T}"},
       1,
       "",
       Report + "Cannot open file \"/\\?x\"",
       false,
       false},
      {"carrier and target several levels down: all levels made",
       TCarrier::Packed,
       {"{C}", "{T}"},
       0,
       "",
       "^$",
       true,
       true},
      {"carrier alone: the current directory", TCarrier::Packed, {"{C}"}, 0, "", "^$", false, false, true},
      {"no overlay: the target is made, empty", TCarrier::NoOverlay, {"{C}", "{T}"}, 0, "", "^$", true, false},
      {"no section with raw data: nothing to copy", TCarrier::NoRawData, {"{C}", "{T}"}, 0, "", "^$", false, false},
      {"a damaged archive reaches nothing",
       TCarrier::CutInPayload,
       {"{C}", "{T}"},
       1,
       "",
       Report + "Stream read error\\.\nwhile reading entry 2 of the archive, at offset [0-9]+\n" + Context + "$",
       false,
       false},
      {"names that would leave the temporary tree or be lost are passed over, and the run fails",
       TCarrier::Escaping,
       {"{C}", "{T}"},
       1,
       "",
       "^(ovlunpack: cfgArray : entry \"[^\n]+\" passed over: [^\n]+\n){5}"
       "ovlunpack: some files could not be copied to [^\n]+\n$",
       true,
       true},
      {"no PE image",
       TCarrier::NotPe,
       {"{C}", "{T}"},
       1,
       "",
       Report + "cfgArray : .*c\\.exe is no PE image\\.\n" + Context + "$",
       false,
       false},
      {"missing carrier", TCarrier::Missing, {"{C}", "{T}"}, 1, "", Report + "Cannot open file", false, false},
  };
  const fs::path src = Base.Path() / "src";
  fs::create_directories(src / "sub");
  WriteFileText(src / "a.txt", "alpha\n");
  WriteFileText(src / "sub" / "b.ini", "[b]\n");
  const std::map<std::string, Blob> packed{{"a.txt", Text("alpha\n")}, {"sub/b.ini", Text("[b]\n")}};
  const std::map<std::string, Blob> passedOver{{"ok.txt", Text("ok")}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    fs::remove_all(Work);
    fs::create_directory(Work);
    const std::string carrier = (Work / "c.exe").string();
    const fs::path target = Work / "out" / "x" / "y";
    switch (c.Carrier) {
      case TCarrier::Packed:
      case TCarrier::NoOverlay:
        WriteFileBytes(carrier, testsupport::BuildPe(testsupport::SampleConsoleProgram()));
        if (c.Carrier == TCarrier::Packed) {
          ASSERT_EQ(Run(Packer, {carrier, (src / "*").string()}).Code, 0);
        }
        break;
      case TCarrier::NoRawData: WriteFileBytes(carrier, testsupport::BuildPe(testsupport::NoRawDataImage())); break;
      case TCarrier::CutInPayload: {
        Blob archive = RawEntry("first.txt", "whole");
        const Blob cut = RawEntry("second.txt", "cut short here");
        archive.insert(archive.end(), cut.begin(), cut.end() - 4);
        WriteFileBytes(carrier, testsupport::BuildPe(testsupport::ProgramWithOverlay(archive)));
        break;
      }
      case TCarrier::Escaping: {
        // From the temporary tree in Base/tmp: up into the scratch area, into
        // the target itself, absolute into Work, and a dot-named directory.
        Blob archive;
        for (const std::string& name :
             {std::string("..\\up.txt"), std::string("..\\..\\work\\out\\x\\y\\up.txt"), (Work / "abs.txt").string(),
              std::string("a\\.git\\config"), std::string("x\\\\y.txt")}) {
          const Blob e = RawEntry(name, "escaped");
          archive.insert(archive.end(), e.begin(), e.end());
        }
        const Blob ok = RawEntry("ok.txt", "ok");
        archive.insert(archive.end(), ok.begin(), ok.end());
        archive.push_back(0);
        WriteFileBytes(carrier, testsupport::BuildPe(testsupport::ProgramWithOverlay(archive)));
        break;
      }
      case TCarrier::NotPe: WriteFileBytes(carrier, testsupport::NotAPeFile()); break;
      case TCarrier::Missing: break;
    }
    const Blob before = fs::exists(carrier) ? ReadFileBytes(carrier) : Blob{};

    std::vector<std::string> args;
    for (const auto& a : c.Args) args.push_back(Substitute(Substitute(a, "{C}", carrier), "{T}", target.string()));
    const TRun run = Run(Unpacker, args);
    EXPECT_EQ(run.Code, c.Code);
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_TRUE(std::regex_search(run.Err, std::regex(c.Err))) << run.Err;

    // Nothing but the carrier and what was unpacked may be in Work.
    std::map<std::string, Blob> expected;
    for (const auto& [name, bytes] : c.Carrier == TCarrier::Escaping ? passedOver : packed) {
      if (c.InWork) expected[name] = bytes;
      if (c.Unpacked) expected["out/x/y/" + name] = bytes;
    }
    std::map<std::string, Blob> inWork = TreeFiles(Work);
    inWork.erase("c.exe");
    EXPECT_EQ(inWork, expected);
    EXPECT_EQ(fs::exists(target), c.TargetMade);
    if (fs::exists(carrier)) {
      EXPECT_EQ(ReadFileBytes(carrier), before);
    }
  }
}

// ---- What reaches the target ---------------------------------------------------------

fs::file_time_type At(std::int64_t unixSeconds) {
  // The file clock's epoch need not be that of Unix time, so the seconds are converted through the
  // system clock and not used as a raw count.
  return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds)));
}

TEST_F(OvlunpackCli, ReplacesFilesOfTheSameNameWithTheStoredDateAndLeavesOthers) {
  const fs::path src = Base.Path() / "src", target = Work / "target";
  fs::create_directories(src / "d");
  WriteFileText(src / "a.txt", "new a");
  WriteFileText(src / "d" / "b.txt", "new b");
  // Both times are even, because the DOS date-time of the archive counts in steps of two seconds
  // and would not keep an odd one.
  fs::last_write_time(src / "a.txt", At(1500000000));
  fs::last_write_time(src / "d" / "b.txt", At(1500000010));
  const std::string carrier = (Work / "c.exe").string();
  WriteFileBytes(carrier, testsupport::BuildPe(testsupport::SampleConsoleProgram()));
  ASSERT_EQ(Run(Packer, {carrier, (src / "*").string()}).Code, 0);

  fs::create_directories(target / "d");
  // Longer than its replacement, so that overwriting without cutting the file would leave a
  // visible tail.
  WriteFileText(target / "a.txt", "old a, longer than the new one");
  // Read-only, to show that a write-protected file is replaced too.
  fs::permissions(target / "a.txt", fs::perms::owner_read);
  WriteFileText(target / "d" / "b.txt", "old b");
  WriteFileText(target / "keep.txt", "stays");
  WriteFileText(target / "d" / "keep.txt", "stays too");

  const TRun run = Run(Unpacker, {carrier, target.string()});
  EXPECT_EQ(run.Code, 0);
  EXPECT_EQ(run.Err, "");
  // One comparison of the whole tree covers both halves of the test: replaced files hold the new
  // text, and files not in the archive stay.
  EXPECT_EQ(TreeFiles(target), (std::map<std::string, Blob>{{"a.txt", Text("new a")},
                                                            {"d/b.txt", Text("new b")},
                                                            {"d/keep.txt", Text("stays too")},
                                                            {"keep.txt", Text("stays")}}));
  EXPECT_EQ(fs::last_write_time(target / "a.txt"), At(1500000000));
  EXPECT_EQ(fs::last_write_time(target / "d" / "b.txt"), At(1500000010));
}

TEST_F(OvlunpackCli, AFileThatCannotBeCopiedIsReportedWithExitCode1) {
  const fs::path src = Base.Path() / "src", target = Work / "target";
  fs::create_directories(src);
  WriteFileText(src / "a.txt", "a");
  const std::string carrier = (Work / "c.exe").string();
  WriteFileBytes(carrier, testsupport::BuildPe(testsupport::SampleConsoleProgram()));
  ASSERT_EQ(Run(Packer, {carrier, (src / "*").string()}).Code, 0);
  // The directory is not empty, so it cannot be swapped for the file by a plain remove or rename.
  // It stays in place for both rounds of the loop.
  fs::create_directories(target / "a.txt" / "in the way");  // a directory where the file must go

  // The file and the reason first, then the run's summary; -q silences
  // warnings, not the reason of a failure.
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "plain");
    const TRun run = quiet ? Run(Unpacker, {"-q", carrier, target.string()})
                           : Run(Unpacker, {carrier, target.string()});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Out, "");
    // Compared whole, so order, wording and the absence of other lines all count, with -q as
    // without.
    EXPECT_EQ(run.Err, "ovlunpack: " + (target / "a.txt").string() + ": passed over: a directory stands there\n" +
                           "ovlunpack: some files could not be copied to " + target.string() + "\n");
  }
}

// A compressed payload that is no container: the report names the entry,
// nothing reaches the target (which is not even made), nothing of the run
// is left.
TEST_F(OvlunpackCli, ADamagedPayloadIsReportedWithItsEntry) {
  const fs::path target = Work / "target";
  const Blob garbage(300, 0x5A);
  testsupport::TArchiveEntry bad{"sub\\bad.bin", static_cast<std::uint32_t>(garbage.size()) | 0x80000000u,
                                 testsupport::NoEntryDate, garbage};
  const std::string carrier = (Work / "c.exe").string();
  WriteFileBytes(carrier, testsupport::BuildPe(testsupport::ProgramWithOverlay(testsupport::ArchiveBytes(
                              {testsupport::StoredEntry("first.txt", "first", testsupport::NoEntryDate), bad}))));
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    fs::remove_all(target);
    const TRun run = Run(Unpacker, {"-j", threads, carrier, target.string()});
    EXPECT_EQ(run.Code, 1);
    EXPECT_TRUE(std::regex_search(run.Err, std::regex(Report))) << run.Err;
    EXPECT_NE(run.Err.find("while expanding the entry \"sub\\bad.bin\""), std::string::npos) << run.Err;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(TreeFiles(Work).size(), 1u) << "only the carrier";
  }
}

// ---- Runs ended by the system -------------------------------------------------------

// A reader of the output that goes away (| head -1: SIGPIPE) and a file
// past ulimit -f (SIGXFSZ) end either program as SIGTERM does: nothing of
// the run is left, the carrier and the target are as they were (or whole
// and new), and the shell sees the signal, with no report of ours.
TEST_F(OvlunpackCli, ABrokenPipeOrAFileSizeLimitEndsARunCleanly) {
  const fs::path src = Work / "src", target = Work / "target";
  fs::create_directories(src);
  // More lines than a pipe holds, so that the writer meets the closed pipe;
  // one file larger than the smallest limit. Random bytes: stored.
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(200, ' ');
    for (char& b : bytes) b = static_cast<char>(rng());
    WriteFileText(src / ("a-rather-long-file-name-" + std::to_string(i) + ".bin"), bytes);
  }
  WriteFileText(src / "large.txt", std::string(5000, 'x'));
  const std::string carrier = (Work / "c.exe").string();
  WriteFileBytes(carrier, testsupport::BuildPe(testsupport::SampleConsoleProgram()));
  ASSERT_EQ(Run(Packer, {carrier, (src / "*").string()}).Code, 0);
  const Blob packed = ReadFileBytes(carrier);
  const auto dotNames = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().front() == '.') names.push_back(e.path().filename().string());
    }
    return names;
  };
  const std::string q = testsupport::Quote(carrier), t = testsupport::Quote(target.string());
  struct Case {
    const char* Fault;
    std::string Line;
    int Signal;
  };
  const Case cases[] = {
      {"ovlpack -v | head -1", Quote(Packer) + " -v " + q + " " + Quote((src / "*").string()) + " | head -1", SIGPIPE},
      {"ovlunpack -v | head -1", Quote(Unpacker) + " -v " + q + " " + t + " | head -1", SIGPIPE},
      {"ovlpack under ulimit -f", "ulimit -f 64; " + Quote(Packer) + " " + q + " " + Quote((src / "*").string()),
       SIGXFSZ},
      {"ovlunpack under ulimit -f", "ulimit -f 1; " + Quote(Unpacker) + " " + q + " " + t, SIGXFSZ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    fs::remove_all(target);
    const std::string status = c.Signal == SIGPIPE ? "; exit ${PIPESTATUS[0]}" : "; exit $?";
    const TRun run = testsupport::RunShell("bash -c " + Quote("TMPDIR=" + Quote(Tmp.string()) + " " + c.Line + status),
                                           Base.Path());
    EXPECT_EQ(run.Code, 128 + c.Signal) << run.Err;
    EXPECT_EQ(run.Err.find("Exception"), std::string::npos) << run.Err;
    EXPECT_TRUE(dotNames(Work).empty());
    EXPECT_TRUE(fs::is_empty(Tmp));
    EXPECT_EQ(ReadFileBytes(carrier), packed);  // repacked the same, or as it was
    if (fs::exists(target)) {
      EXPECT_TRUE(dotNames(target).empty());
      EXPECT_EQ(TreeFiles(target).size(), c.Signal == SIGPIPE ? 3001u : 0u) << "whole, or nothing";
    }
  }
}

// ---- Round trips through both programs ---------------------------------------------------

TEST_F(OvlunpackCli, RoundTripsTreesWithContentsAndDates) {
  const fs::path src = Base.Path() / "src", target = Work / "target";
  const std::uint32_t seed = testsupport::TestSeed();
  SCOPED_TRACE(testsupport::SeedTrace(seed));
  std::mt19937 rng(seed);
  auto random = [&](std::size_t n) {
    Blob b(n);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
    return b;
  };
  auto repetitive = [](std::size_t n) {
    Blob b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("config line = value;\n"[i % 21]);
    return b;
  };
  std::map<std::string, Blob> tree;
  // The sizes around the container's 32768-byte chunks and the codec choice at 98304.
  for (const std::size_t n : {0u, 1u, 32767u, 32768u, 32769u, 98303u, 98304u}) {
    tree["sizes/random-" + std::to_string(n)] = random(n);
    tree["sizes/repetitive-" + std::to_string(n)] = repetitive(n);
  }
  tree["empty"] = {};
  tree["a/b/c/d/deep.txt"] = Text("deep\n");
  tree["a/b/empty.dat"] = {};
  tree["a/.dotfile"] = Text("kept");
  tree["zeros.bin"] = Blob(300000, 0);
  const fs::path corpus = OVL_CORPUS_DIR;
  if (fs::is_directory(corpus)) {
    for (const auto& e : fs::directory_iterator(corpus)) {
      if (e.is_regular_file()) tree["corpus/" + e.path().filename().string()] = ReadFileBytes(e.path());
    }
  } else {
    std::cout << "corpus not found at " << corpus << ": generated files only\n";
  }
  std::int64_t when = 1600000000;  // even, so that the DOS date-time keeps it
  std::map<std::string, fs::file_time_type> dates;
  for (const auto& [name, bytes] : tree) {
    fs::create_directories((src / name).parent_path());
    WriteFileBytes(src / name, bytes);
    dates[name] = At(when += 3602);
    fs::last_write_time(src / name, dates[name]);
  }
  fs::create_directories(src / "only" / "empty" / "dirs");  // no files: nothing stored

  const std::string carrier = (Work / "c.exe").string();
  WriteFileBytes(carrier, testsupport::BuildPe(testsupport::SampleConsoleProgram()));
  const TRun pack = Run(Packer, {carrier, (src / "*").string()});
  ASSERT_EQ(pack.Code, 0) << pack.Err;
  const TRun unpack = Run(Unpacker, {carrier, target.string()});
  ASSERT_EQ(unpack.Code, 0) << unpack.Err;
  EXPECT_EQ(unpack.Out + unpack.Err, "");

  EXPECT_TRUE(TreeFiles(target) == tree) << "the unpacked tree differs";
  for (const auto& [name, date] : dates) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::last_write_time(target / name), date);
  }
}

}  // namespace
