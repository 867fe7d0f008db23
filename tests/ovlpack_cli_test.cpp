// The built ovlpack, run as a user would: usage, exit codes, reports, what
// the carrier holds afterwards, and that a failed or killed run leaves the
// carrier whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "PeBuilder.h"
#include "ProgramRun.h"
#include "TestDirs.h"
#include "cfgArray.h"
#include "runtime/Classes.h"

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::Substitute;
using testsupport::TRun;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;
using testsupport::WriteFileText;
using Blob = std::vector<std::uint8_t>;

namespace {

const std::string& Program = testsupport::PackerProgram();
const std::string Usage = "Pouziti: ovlpack nosic [soubor1 [soubor2]..]\n";

// The prefix goes into the line as it stands, while the program and arguments pass through Quote.
// So the prefix can be shell text: "timeout -s KILL 0.1 " wraps the program, and "ulimit -f 200; "
// is a command run before it in the same shell. It must end with a space or a separator, since
// nothing is put between it and the program.
TRun RunPack(const std::vector<std::string>& args, const TTempDir& scratch, const std::string& prefix = {}) {
  std::string line = prefix + Quote(Program);
  for (const auto& a : args) line += " " + Quote(a);
  return testsupport::RunShell(line, scratch.Path());
}

// The names of the archive at the carrier's overlay, read strictly: every
// entry whole, the end mark present when there are entries, nothing after.
std::vector<std::string> ArchiveNames(const std::string& carrier) {
  auto stream = TExeCfgArrayReader::OpenOverlay(carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  const testsupport::TParsedArchive archive = testsupport::ParseArchive(*stream);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not compile
  // in a function that returns one. A mismatch is recorded and the names are still handed back.
  EXPECT_EQ(static_cast<std::int64_t>(archive.End), stream->Size()) << "bytes after the archive";
  return archive.Names();
}

// Directories are listed as well as files, so an empty leftover directory shows too. The sort is
// needed because the iterator's order is unspecified and callers compare whole lists.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

enum class TCarrier { SampleWithOldArchive, ForeignOverlay, NotPe, NoRawData, Pe32Plus, TooShort, Missing };

Blob CarrierBytes(TCarrier kind) {
  switch (kind) {
    case TCarrier::SampleWithOldArchive: {
      const testsupport::TArchiveBlob old = testsupport::ArchiveBytes({testsupport::StoredEntry("old.txt", "old", 0)});
      return testsupport::BuildPe(testsupport::ProgramWithOverlay(old));
    }
    case TCarrier::ForeignOverlay: return testsupport::BuildPe(testsupport::ProgramWithOverlay(Blob(20000, 0x5A)));
    case TCarrier::NotPe: return testsupport::NotAPeFile();
    case TCarrier::NoRawData: return testsupport::BuildPe(testsupport::NoRawDataImage());
    case TCarrier::Pe32Plus: return testsupport::BuildPe(testsupport::Pe32PlusProgram());
    case TCarrier::TooShort: return Blob{'M', 'Z', 0x90, 0};
    case TCarrier::Missing: return {};
  }
  return {};
}

TEST(OvlpackCli, RunsAsItsTableSays) {
  struct Case {
    const char* Fault;
    TCarrier Carrier;
    std::vector<std::string> Args;  // {C} carrier, {S} sources, {D} the carrier's directory
    int Code;
    std::string Out;
    std::string Err;                 // pattern, searched
    bool Changed;                    // else byte for byte as before
    std::vector<std::string> Names;  // the archive afterwards, when changed
    bool DanglingSource = false;     // src/sub/zz.ini links to nothing
  };
  const std::string report = "^Exception ([A-Za-z0-9]+) in module ovlpack at [0-9A-F]+\\.\n";
  const std::string context = "while packing into the carrier \".*c\\.exe\"\n";
  const std::vector<std::string> all{"a.txt", "b.ini", "sub\\b.ini", "sub\\deep\\c.txt"};
  const Case cases[] = {
      {"no arguments: usage", TCarrier::SampleWithOldArchive, {}, 0, Usage, "^$", false, {}},
      {"/? first: usage, the rest ignored",
       TCarrier::SampleWithOldArchive,
       {"/?", "{C}", "{S}/*"},
       0,
       Usage,
       "^$",
       false,
       {}},
      {"carrier only: the old archive is cut off", TCarrier::SampleWithOldArchive, {"{C}"}, 0, "", "^$", true, {}},
      {"a mask over the tree", TCarrier::SampleWithOldArchive, {"{C}", "{S}/*"}, 0, "", "^$", true, all},
      {"arguments in order, the same file twice",
       TCarrier::SampleWithOldArchive,
       {"{C}", "{S}/*.ini", "{S}/a.txt"},
       0,
       "",
       "^$",
       true,
       {"b.ini", "sub\\b.ini", "a.txt"}},
      {"a mask matching nothing is no error, but said",
       TCarrier::SampleWithOldArchive,
       {"{C}", "{S}/*.none"},
       0,
       "",
       "^ovlpack: .*src/\\*\\.none: no file matches\n"
       "ovlpack: .*c\\.exe: nothing matched the paths given, so the carrier now holds an empty archive\n$",
       true,
       {}},
      {"another tool's data behind the image is replaced, and said",
       TCarrier::ForeignOverlay,
       {"{C}", "{S}/a.txt"},
       0,
       "",
       "^ovlpack: .*c\\.exe: the 20,000 bytes behind the image were no archive of ours \\(another tool's data\\?\\); "
       "they are replaced\n$",
       true,
       {"a.txt"}},
      {"a 64-bit program is a carrier too",
       TCarrier::Pe32Plus,
       {"{C}", "{S}/*.txt"},
       0,
       "",
       "^$",
       true,
       {"a.txt", "sub\\deep\\c.txt"}},
      {"/? compared whole: /?x is a carrier name",
       TCarrier::SampleWithOldArchive,
       {"/?x"},
       1,
       "",
       report + "Cannot open file \"/\\?x\"",
       false,
       {}},
      {"missing carrier, nothing created",
       TCarrier::Missing,
       {"{C}", "{S}/*"},
       1,
       "",
       report + "Cannot open file",
       false,
       {}},
      {"a file that is no PE image",
       TCarrier::NotPe,
       {"{C}", "{S}/*"},
       1,
       "",
       report + "cfgArray : .*c\\.exe is no PE image\\.\n" + context + "$",
       false,
       {}},
      {"no section with raw data",
       TCarrier::NoRawData,
       {"{C}", "{S}/*"},
       1,
       "",
       report + "carrierTool : .*c\\.exe has no section with raw data to carry an archive\\.\n" + context + "$",
       false,
       {}},
      {"too short for its headers",
       TCarrier::TooShort,
       {"{C}"},
       1,
       "",
       "EReadError.*\nStream read error\\.\n" + context + "$",
       false,
       {}},
      {"the carrier matched as its own source",
       TCarrier::SampleWithOldArchive,
       {"{C}", "{S}/a.txt", "{D}/*.exe"},
       1,
       "",
       "EFOpenError.*\nCannot open file \".*c\\.exe\"",
       false,
       {}},
      {"a link to nothing is passed over with a warning, and packing goes on",
       TCarrier::SampleWithOldArchive,
       {"{C}", "{S}/*"},
       0,
       "",
       "^ovlpack: .*sub/zz\\.ini: a link to nothing, passed over\n$",
       true,
       {"a.txt", "b.ini", "sub\\b.ini", "sub\\deep\\c.txt"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    TTempDir scratch, work;
    const fs::path carrierDir = work.Path() / "bin";
    fs::create_directories(carrierDir);
    const std::string carrier = (carrierDir / "c.exe").string();
    const Blob before = CarrierBytes(c.Carrier);
    if (c.Carrier != TCarrier::Missing) WriteFileBytes(carrier, before);
    const fs::path src = work.Path() / "src";
    fs::create_directories(src / "sub" / "deep");
    WriteFileText(src / "a.txt", std::string(2000, 'a'));
    WriteFileText(src / "b.ini", "[b]\n");
    WriteFileText(src / "sub" / "b.ini", "[sub b]\n");
    WriteFileText(src / "sub" / "deep" / "c.txt", "c");
    if (c.DanglingSource) fs::create_symlink(work.Path() / "gone", src / "sub" / "zz.ini");
    const std::vector<std::string> listing = Listing(work.Path());

    std::vector<std::string> args;
    for (const auto& a : c.Args) {
      args.push_back(
          Substitute(Substitute(Substitute(a, "{C}", carrier), "{S}", src.string()), "{D}", carrierDir.string()));
    }
    const TRun run = RunPack(args, scratch);
    EXPECT_EQ(run.Code, c.Code);
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_TRUE(std::regex_search(run.Err, std::regex(c.Err))) << run.Err;
    EXPECT_EQ(Listing(work.Path()), listing) << "something left behind or lost";
    if (c.Carrier == TCarrier::Missing) continue;
    const Blob after = ReadFileBytes(carrier);
    if (!c.Changed) {
      EXPECT_EQ(after, before);
      continue;
    }
    Blob image = before;
    image.resize(0x400);  // both carriers that change have .text as their last raw data, ending there
    ASSERT_GE(after.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin())) << "the image itself changed";
    EXPECT_EQ(ArchiveNames(carrier), c.Names);
  }
}

TEST(OvlpackCli, PackingTwiceGivesTheSameBytesAndKeepsPermissions) {
  TTempDir scratch, work;
  const std::string carrier = work / "c.exe";
  ASSERT_TRUE(testsupport::WriteSampleCarrier(carrier));
  // Mode 0750, set before the first run, so it has to survive two replacements of the carrier.
  fs::permissions(carrier, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directories(work.Path() / "src");
  WriteFileText(work.Path() / "src" / "x.txt", std::string(5000, 'x'));
  ASSERT_EQ(RunPack({carrier, work / "src/*"}, scratch).Code, 0);
  // The second run starts from a carrier that already holds an archive. Equal bytes therefore mean
  // that the old archive was replaced and not appended to, and that nothing in the output depends
  // on the time of the run.
  const Blob first = ReadFileBytes(carrier);
  ASSERT_EQ(RunPack({carrier, work / "src/*"}, scratch).Code, 0);
  EXPECT_EQ(ReadFileBytes(carrier), first);
  EXPECT_EQ(fs::status(carrier).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// SOURCE_DATE_EPOCH (or --source-date-epoch): one tree gives the same
// carrier whatever its files' times (when later than the epoch) and the
// time zone; without it both change the bytes. Dates are the UTC fields,
// clamped to the epoch.
TEST(OvlpackCli, SourceDateEpochGivesTheSameCarrierInAnyZoneAndAfterATouch) {
  TTempDir scratch, work;
  const std::string carrier = work / "c.exe";
  const fs::path src = work.Path() / "src";
  fs::create_directories(src / "sub");
  WriteFileText(src / "a.txt", "alpha\n");
  WriteFileText(src / "sub" / "b.ini", std::string(20000, 'b'));
  WriteFileText(src / "old.txt", "from 2001\n");
  // 2023-11-14 22:13:20 UTC; old.txt 2001-02-03 04:05:06 UTC, before it.
  const std::string epoch = "1700000000";
  constexpr std::int32_t EpochDos = (43 << 25) | (11 << 21) | (14 << 16) | (22 << 11) | (13 << 5) | 10;
  constexpr std::int32_t OldDos = (21 << 25) | (2 << 21) | (3 << 16) | (4 << 11) | (5 << 5) | 3;
  // touch -d @N: a time given as seconds, the same in every zone.
  const auto touch = [&](long long seconds) {
    const std::string when = "@" + std::to_string(seconds);
    const std::string line = "touch -d " + Quote(when) + " " + Quote((src / "a.txt").string()) + " " +
                             Quote((src / "sub" / "b.ini").string()) + " && touch -d @981173106 " +
                             Quote((src / "old.txt").string());
    ASSERT_EQ(testsupport::RunShell(line, scratch.Path()).Code, 0);
  };
  const auto pack = [&](const std::string& environment, std::vector<std::string> options) {
    ASSERT_TRUE(testsupport::WriteSampleCarrier(carrier));
    options.push_back(carrier);
    options.push_back((src / "*").string());
    const TRun run = RunPack(options, scratch, environment + " ");
    ASSERT_EQ(run.Code, 0) << run.Err;
  };
  struct Case {
    const char* Fault;
    long long TouchA, TouchB;                // the new files' times for the two packs
    std::string EnvironmentA, EnvironmentB;  // "TZ=... SOURCE_DATE_EPOCH=..."
    std::vector<std::string> OptionsA, OptionsB;
    bool Same;
  };
  const long long day = 86400, now = 1800000000;
  const Case cases[] = {
      {"SOURCE_DATE_EPOCH: other times and zones, the same bytes",
       now,
       now + 40 * day,
       "TZ=UTC0 SOURCE_DATE_EPOCH=" + epoch,
       "TZ=JST-9 SOURCE_DATE_EPOCH=" + epoch,
       {},
       {},
       true},
      {"the option as the variable",
       now,
       now + day,
       "TZ=UTC0 SOURCE_DATE_EPOCH=" + epoch,
       "TZ=NZST-12",
       {},
       {"--source-date-epoch", epoch},
       true},
      {"the option wins over the variable",
       now,
       now,
       "TZ=UTC0 SOURCE_DATE_EPOCH=1",
       "TZ=UTC0 SOURCE_DATE_EPOCH=" + epoch,
       {"--source-date-epoch=" + epoch},
       {},
       true},
      {"without it another zone changes the bytes", now, now, "TZ=UTC0", "TZ=JST-9", {}, {}, false},
      {"without it a touch changes the bytes", now, now + day, "TZ=UTC0", "TZ=UTC0", {}, {}, false},
      {"an empty variable is no epoch",
       now,
       now + day,
       "TZ=UTC0 SOURCE_DATE_EPOCH=",
       "TZ=UTC0 SOURCE_DATE_EPOCH=",
       {},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    touch(c.TouchA);
    pack(c.EnvironmentA, c.OptionsA);
    const Blob first = ReadFileBytes(carrier);
    touch(c.TouchB);
    pack(c.EnvironmentB, c.OptionsB);
    EXPECT_EQ(ReadFileBytes(carrier) == first, c.Same);
    if (c.Same) {
      auto stream = TExeCfgArrayReader::OpenOverlay(carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite);
      for (const auto& e : testsupport::ParseArchive(*stream).Entries) {
        EXPECT_EQ(e.Date, e.Name == "old.txt" ? OldDos : EpochDos) << e.Name;
      }
    }
  }

  // An epoch before 1980, which DOS dates cannot hold: the first DOS date.
  pack("SOURCE_DATE_EPOCH=0", {});
  auto stream = TExeCfgArrayReader::OpenOverlay(carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  for (const auto& e : testsupport::ParseArchive(*stream).Entries) EXPECT_EQ(e.Date, (1 << 21) | (1 << 16)) << e.Name;
  stream.reset();

  // A malformed value is a mistake, and the carrier stays as it was.
  const Blob before = ReadFileBytes(carrier);
  for (const std::string wrong : {"SOURCE_DATE_EPOCH=yesterday", "SOURCE_DATE_EPOCH=-5"}) {
    const TRun run = RunPack({carrier, (src / "*").string()}, scratch, wrong + " ");
    EXPECT_EQ(run.Code, 2);
    EXPECT_EQ(run.Err, "ovlpack: SOURCE_DATE_EPOCH needs a whole number of seconds since 1970-01-01 00:00 UTC, not \"" +
                           wrong.substr(18) + "\" (ovlpack --help lists the options)\n");
  }
  const TRun option = RunPack({"--source-date-epoch", "1e9", carrier}, scratch);
  EXPECT_EQ(option.Code, 2);
  EXPECT_EQ(ReadFileBytes(carrier), before);
}

// -n SUFFIXES stores the files ending in them as they are, however well
// they compress; suffixes come as zip takes them (":" or ";" between,
// repeatable, letter case ignored). Without -n every file is tried.
TEST(OvlpackCli, StoredSuffixesStoreThoseFilesAsTheyAre) {
  TTempDir scratch, work;
  const std::string carrier = work / "c.exe";
  const fs::path src = work.Path() / "src";
  fs::create_directories(src);
  const std::string text(20000, 't');
  for (const char* name : {"a.txt", "b.GZ", "c.png", "d.bin"}) WriteFileText(src / name, text);
  struct Case {
    const char* Fault;
    std::vector<std::string> Options;
    std::vector<std::string> Stored;
  };
  const Case cases[] = {
      {"no -n: every file compressed", {}, {}},
      {"one -n, two suffixes, another letter case", {"-n", ".gz:.TXT"}, {"a.txt", "b.GZ"}},
      {"-n repeated, \";\" between", {"-n.png;.zip", "-n", ".gz"}, {"b.GZ", "c.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    ASSERT_TRUE(testsupport::WriteSampleCarrier(carrier));
    std::vector<std::string> args = c.Options;
    args.push_back(carrier);
    args.push_back((src / "*").string());
    const TRun run = RunPack(args, scratch);
    ASSERT_EQ(run.Code, 0) << run.Err;
    auto stream = TExeCfgArrayReader::OpenOverlay(carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    const testsupport::TParsedArchive archive = testsupport::ParseArchive(*stream);
    ASSERT_EQ(archive.Entries.size(), 4u);
    for (const auto& e : archive.Entries) {
      const bool stored = std::find(c.Stored.begin(), c.Stored.end(), e.Name) != c.Stored.end();
      EXPECT_EQ((e.SizeWord & 0x80000000u) == 0, stored) << e.Name;
      if (stored) {
        EXPECT_EQ(std::string(e.Payload.begin(), e.Payload.end()), text) << e.Name;
      }
    }
  }
}

// A pack of some megabytes, ended by a signal at several points. Whatever
// the point, the carrier holds the old archive or the complete new one.
// SIGKILL may leave the dot-named work directory behind (nothing can remove
// it then); SIGTERM and SIGINT may not.
TEST(OvlpackCli, AKilledRunLeavesTheOldOrTheNewCarrier) {
  TTempDir scratch, work;
  const fs::path src = work.Path() / "src";
  // A fixed seed gives the same tree in each run of the test, which keeps the amount of work
  // behind the delays below about the same.
  std::mt19937 rng(20261220);
  std::printf("seed 20261220\n");
  for (int i = 0; i < 200; ++i) {
    // Spreads the files over 7 times 3 directories: i = 10 becomes d3/e1/f10.dat. The d1 part
    // alone serves as the old archive further down.
    const fs::path dir = src / ("d" + std::to_string(i % 7)) / ("e" + std::to_string(i % 3));
    fs::create_directories(dir);
    std::string text;
    // Lengths run from 4000 to 43999, so 200 files come to roughly 4.8 MB. Each fourth file is
    // random bytes that hardly compress; the others draw on seven letters and do.
    const std::size_t length = 4000 + rng() % 40000;
    while (text.size() < length) text += (i % 4 == 0) ? static_cast<char>(rng()) : static_cast<char>('a' + rng() % 7);
    WriteFileText(dir / ("f" + std::to_string(i) + ".dat"), text);
  }
  const fs::path carrierDir = work.Path() / "bin";
  fs::create_directories(carrierDir);
  const std::string carrier = (carrierDir / "c.exe").string();
  const std::vector<std::string> args{carrier, (src / "*").string()};

  WriteFileBytes(carrier, testsupport::BuildPe(testsupport::ProgramWithOverlay(Blob(1000, 0x5A))));
  // The old carrier gets a real archive of a part of the tree, so old and new differ in their
  // archives and both are valid results of a run.
  ASSERT_EQ(RunPack({carrier, (src / "d1" / "*").string()}, scratch).Code, 0);
  const Blob oldCarrier = ReadFileBytes(carrier);
  // A run left to finish gives the reference for "complete". Comparing with it relies on packing
  // the same input to the same bytes, which the test above checks.
  ASSERT_EQ(RunPack(args, scratch).Code, 0);
  const Blob newCarrier = ReadFileBytes(carrier);
  // Were the two equal, the either-or check in the loop could not tell an untouched carrier from a
  // replaced one.
  ASSERT_NE(oldCarrier, newCarrier);

  struct Case {
    const char* Signal;
    const char* Delay;
  };
  // The delays are spread to hit different stages on machines of different speed. One that
  // outlasts the run is harmless: the program ends by itself and the carrier must then be the new
  // one.
  const Case cases[] = {{"KILL", "0.02"}, {"KILL", "0.1"}, {"KILL", "0.3"}, {"KILL", "0.8"}, {"KILL", "2"},
                        {"TERM", "0.05"}, {"TERM", "0.3"}, {"INT", "0.2"},  {"INT", "0.6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Signal) + " after " + c.Delay + " s");
    // Back to the old carrier, since a previous case may have completed its pack.
    WriteFileBytes(carrier, oldCarrier);
    // The exit code is ignored on purpose: it depends on whether the signal or the end of the run
    // came first.
    RunPack(args, scratch, std::string("timeout -s ") + c.Signal + " " + c.Delay + " ");
    const Blob after = ReadFileBytes(carrier);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of bytes.
    EXPECT_TRUE(after == oldCarrier || after == newCarrier) << "carrier of " << after.size() << " bytes is neither";
    std::vector<std::string> left = Listing(carrierDir);
    if (std::string(c.Signal) == "KILL") {
      for (const auto& e : fs::directory_iterator(carrierDir)) {
        // Cleared so that the later TERM and INT cases, which demand a directory holding just
        // c.exe, do not trip over what a KILL case left.
        if (e.path().filename().string().starts_with(".ovlpack-")) fs::remove_all(e.path());
      }
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"c.exe"});
    }
  }
}

}  // namespace

namespace {

// A write of the new carrier that the system refuses names the carrier and
// the system's reason (here a file size limit: "File too large"), not the
// stream's bare "Stream write error"; the carrier stays as it was and the
// work directory goes.
TEST(OvlpackCli, AFailedWriteNamesTheCarrierAndTheSystemsReason) {
  TTempDir scratch, work;
  const std::string carrier = work / "c.exe";
  ASSERT_TRUE(testsupport::WriteSampleCarrier(carrier));
  const Blob before = ReadFileBytes(carrier);
  fs::create_directories(work.Path() / "src");
  Blob noise(400000);
  std::uint32_t x = 12345;
  // A small generator whose top byte is taken, because the low bits of such a sequence repeat
  // after short periods. The first step gives 3554416254, hence the byte 211. The noise must not
  // compress, or the new carrier could fit under the size limit and the run would succeed.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  WriteFileBytes(work.Path() / "src" / "noise.bin", noise);
  // With SIGXFSZ ignored, which a started program inherits, a write over the limit returns an
  // error instead of killing the process. 200 blocks are 102400 or 204800 bytes, depending on
  // whether the shell counts in 512 or 1024; the 400000 bytes of noise exceed both.
  const TRun run = RunPack({"-j", "1", carrier, work / "src/*"}, scratch, "trap '' XFSZ; ulimit -f 200; ");
  EXPECT_EQ(run.Code, 1);
  EXPECT_TRUE(std::regex_search(run.Err, std::regex("cannot write the new carrier beside .*c\\.exe: File too large")))
      << run.Err;
  EXPECT_EQ(ReadFileBytes(carrier), before);
  EXPECT_EQ(Listing(work.Path()), (std::vector<std::string>{"c.exe", "src", "src/noise.bin"}));
}

// The carrier's owner and group stay where the system lets this process
// give them (root: any).
TEST(OvlpackCli, TheCarriersOwnerAndGroupAreKept) {
  if (std::system("test \"$(id -u)\" = 0") != 0) GTEST_SKIP() << "only root may give a file away";
  TTempDir scratch, work;
  const std::string carrier = work / "c.exe";
  ASSERT_TRUE(testsupport::WriteSampleCarrier(carrier));
  // Numeric ids need no such account on the machine, and they differ from root's 0:0, which a file
  // newly made by this process would normally get.
  ASSERT_EQ(std::system(("chown 65534:65534 " + Quote(carrier)).c_str()), 0);
  fs::create_directories(work.Path() / "src");
  WriteFileText(work.Path() / "src" / "a.txt", "a");
  ASSERT_EQ(RunPack({carrier, work / "src/*"}, scratch).Code, 0);
  const TRun owner = testsupport::RunShell("stat -c %u:%g " + Quote(carrier), scratch.Path());
  EXPECT_EQ(owner.Out, "65534:65534\n");
}

// A program that has the carrier open keeps reading the old bytes after
// the repack (POSIX: the rename leaves its file alone).
TEST(OvlpackCli, AReaderOfTheCarrierKeepsTheOldFile) {
  TTempDir scratch, work;
  const std::string carrier = work / "c.exe";
  ASSERT_TRUE(testsupport::WriteSampleCarrier(carrier));
  const Blob before = ReadFileBytes(carrier);
  fs::create_directories(work.Path() / "src");
  WriteFileText(work.Path() / "src" / "a.txt", std::string(3000, 'a'));
  // Opened before the run and held across it, so this handle stays on the file that the path named
  // at that moment.
  rtl::TFileStream reader(carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  ASSERT_EQ(RunPack({carrier, work / "src/*"}, scratch).Code, 0);
  Blob seen(before.size());
  reader.SetPosition(0);
  reader.ReadBuffer(seen);
  EXPECT_EQ(seen, before);
  // An unchanged size shows that the old file was neither cut nor extended in place.
  EXPECT_EQ(reader.Size(), static_cast<std::int64_t>(before.size()));
  // Proves that the path now leads to a new carrier; without this, a run that did nothing would
  // pass.
  EXPECT_NE(ReadFileBytes(carrier), before);
}

}  // namespace

namespace {

// What a mask may meet besides files, through the programs: a device (here
// a link to /dev/null) and a FIFO are never opened, each is named in a
// warning and packing goes on; directories named with wildcard characters
// pack and unpack as themselves (a? is no pattern that finds a!).
TEST(OvlpackCli, SpecialFilesArePassedOverAndWildcardDirectoriesRoundTrip) {
  TTempDir scratch, work;
  const std::string carrier = work / "c.exe";
  ASSERT_TRUE(testsupport::WriteSampleCarrier(carrier));
  const fs::path src = work.Path() / "src";
  // Read as a pattern, a? would also find a! and a*. Each file's text names its own directory, so
  // contents that end up in the wrong place show in the last loop.
  for (const char* dir : {"a!", "a?", "a*"}) {
    fs::create_directories(src / dir);
    WriteFileText(src / dir / "f.ini", std::string("in ") + dir);
  }
  fs::create_symlink("/dev/null", src / "null.ini");
  // Made through the shell because std::filesystem cannot create a FIFO. Opening one for reading
  // normally blocks until a writer comes, so a packer that opened it would hang the test.
  ASSERT_EQ(std::system(("mkfifo " + Quote((src / "fifo.ini").string())).c_str()), 0);

  const TRun pack = RunPack({carrier, (src / "*.ini").string()}, scratch);
  EXPECT_EQ(pack.Code, 0);
  // Two separate searches, so the order of the two warnings is left open.
  EXPECT_TRUE(std::regex_search(pack.Err, std::regex("fifo\\.ini: a device, FIFO or socket, passed over"))) << pack.Err;
  EXPECT_TRUE(std::regex_search(pack.Err, std::regex("null\\.ini: a device, FIFO or socket, passed over"))) << pack.Err;
  // The order is that of the character codes: ! is 0x21, * is 0x2A, ? is 0x3F.
  EXPECT_EQ(ArchiveNames(carrier), (std::vector<std::string>{"a!\\f.ini", "a*\\f.ini", "a?\\f.ini"}));

  const std::string unpack = std::string(OVL_BIN_DIR) + "/ovlunpack/ovlunpack";
  const TRun run = testsupport::RunShell(Quote(unpack) + " " + Quote(carrier) + " " + Quote(work / "out"),
                                         scratch.Path());
  EXPECT_EQ(run.Code, 0) << run.Err;
  for (const char* dir : {"a!", "a?", "a*"}) {
    EXPECT_EQ(testsupport::ReadFileText(work.Path() / "out" / dir / "f.ini"), std::string("in ") + dir) << dir;
  }
}

}  // namespace
