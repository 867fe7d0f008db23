// The tool unit's carrier replacement: the archive replaced whole beside an
// image kept as it was, nothing left behind a failed run, the pinned packed
// tree, the same bytes with any thread count, and what the walk passes over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "ArchiveFixture.h"
#include "Digest.h"
#include "ExpectRaises.h"
#include "GeneratedTree.h"
#include "ImageShape.h"
#include "PeBuilder.h"
#include "StaleWork.h"
#include "TestDirs.h"
#include "carrierTool.h"
#include "cfgArray.h"
#include "runtime/FileSearch.h"
#include "runtime/OsFiles.h"
#include "runtime/WorkDirectory.h"

namespace fs = std::filesystem;
using testsupport::ExpectRaises;
using testsupport::MakeImage;
using testsupport::ParseArchive;
using testsupport::PlainImage;
using testsupport::ReadFileBytes;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;
using testsupport::WriteFileText;
using Blob = std::vector<std::uint8_t>;
using TEntry = testsupport::TArchiveEntry;
using TArchive = testsupport::TParsedArchive;

namespace {

// ---- Messages ---------------------------------------------------------------------

// The unit's own messages, word for word: ECarrierToolError for what the
// tool cannot do, and the archive's own words (without a line break) for
// an entry the archive refuses. Where the system's reason follows, only
// that it follows is checked.
TEST(CarrierToolMessages, AreTheUnitsOwnWordForWord) {
  TTempDir dir;
  const std::string noRaw = dir / "noraw.exe";
  WriteFileBytes(noRaw, MakeImage({{{0, 0x100}}, 0x400}));
  const std::string carrier = dir / "c.exe";
  WriteFileBytes(carrier, testsupport::BuildPe(testsupport::ProgramWithOverlay(testsupport::ArchiveBytes(
                              {testsupport::StoredEntry("a.txt", "x", 0), testsupport::StoredEntry("b:c", "y", 0)}))));
  WriteFileText(dir.Path() / "file", "x");
  const std::string belowFile = (dir.Path() / "file" / "t").string();
  struct Case {
    const char* Fault;
    std::function<void()> Run;
    std::string Message;  // with "<reason>" at its end: a non-empty system text follows
  };
  const Case cases[] = {
      {"a carrier without a section with raw data", [&] { ovl::PackCarrier(noRaw, {}); },
       "carrierTool : " + noRaw + " has no section with raw data to carry an archive"},
      {"a target that cannot be made", [&] { ovl::UnpackCarrier(carrier, belowFile); },
       "carrierTool : cannot make or open the target directory " + belowFile + ": <reason>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const std::string reason = "<reason>";
    const bool withReason = c.Message.ends_with(reason);
    try {
      c.Run();
      ADD_FAILURE() << "nothing raised";
    } catch (const ovl::ECarrierToolError& e) {
      EXPECT_STREQ(e.ClassName(), "ECarrierToolError");
      if (withReason) {
        const std::string prefix = c.Message.substr(0, c.Message.size() - reason.size());
        EXPECT_TRUE(e.Message().starts_with(prefix) && e.Message().size() > prefix.size()) << e.Message();
      } else {
        EXPECT_EQ(e.Message(), c.Message);
      }
    }
  }

  std::vector<std::string> warnings;
  ovl::TUnpackOptions options;
  options.Events.Warning = [&](const std::string& m) { warnings.push_back(m); };
  // Passed over, and the run fails.
  EXPECT_FALSE(ovl::UnpackCarrier(carrier, dir / "out", options));
  EXPECT_EQ(warnings, std::vector<std::string>{"cfgArray : entry \"b:c\" passed over: its name has a colon"});
}

// ---- Carrier replacement ----------------------------------------------------

class PackCarrierTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string alpha;
    for (int i = 0; i < 300; ++i) alpha += "alpha ";
    fs::create_directories(Dir.Path() / "src" / "s");
    WriteFileText(Dir.Path() / "src" / "a.txt", alpha);
    WriteFileText(Dir.Path() / "src" / "s" / "b.txt", "beta");
    Carrier = Dir / "c.exe";
    Image = MakeImage(PlainImage());
    WriteFileBytes(Carrier, Image);
  }
  std::vector<std::string> LeftInDir() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir.Path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Packs paths into Carrier with threads workers and gives back the
  // carrier; the files must have been reported done in walk order.
  Blob PackReportingWalkOrder(const std::vector<std::string>& paths, unsigned threads) {
    ovl::TPackOptions options;
    options.Threads = threads;
    std::vector<std::string> done;
    options.Events.FileDone = [&](const std::string& name, std::int64_t, std::int64_t) { done.push_back(name); };
    ovl::PackCarrier(Carrier, paths, options);
    Blob packed = ReadFileBytes(Carrier);
    EXPECT_EQ(done, ParseArchive(packed, Image.size()).Names()) << "files reported out of walk order";
    return packed;
  }
  TTempDir Dir;
  std::string Carrier;
  Blob Image;
};

TEST_F(PackCarrierTest, ReplacesTheArchiveKeepingImageAndPermissions) {
  Blob withOld = Image;
  withOld.resize(Image.size() + 10000, 0x77);  // a longer old archive
  WriteFileBytes(Carrier, withOld);
  fs::permissions(Carrier, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::vector<std::string> paths{Dir / "src/*.txt"};
  ovl::PackCarrier(Carrier, paths);
  const Blob first = ReadFileBytes(Carrier);
  EXPECT_TRUE(std::equal(Image.begin(), Image.end(), first.begin()));
  const TArchive archive = ParseArchive(first, Image.size());
  EXPECT_EQ(archive.Names(), (std::vector<std::string>{"a.txt", "s\\b.txt"}));
  EXPECT_EQ(archive.End, first.size());
  EXPECT_EQ(fs::status(Carrier).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  ovl::PackCarrier(Carrier, paths);  // twice: the same bytes, not two archives
  EXPECT_EQ(ReadFileBytes(Carrier), first);
  ovl::PackCarrier(Carrier, {});  // carrier only: back to the image
  EXPECT_EQ(ReadFileBytes(Carrier), Image);
  EXPECT_EQ(LeftInDir(), (std::vector<std::string>{"c.exe", "src"}));
}

TEST_F(PackCarrierTest, AFailedRunLeavesTheCarrierAsItWasAndNothingBeside) {
  ovl::PackCarrier(Carrier, std::vector<std::string>{Dir / "src/*.txt"});
  const Blob before = ReadFileBytes(Carrier);
  struct Case {
    const char* Fault;
    std::vector<std::string> Paths;
  };
  // An entry name of more than 255 bytes, behind entries that were fine.
  const fs::path deep = Dir.Path() / "src" / "s" / std::string(200, 'd');
  fs::create_directories(deep);
  WriteFileText(deep / (std::string(60, 'z') + ".txt"), "z");
  const Case cases[] = {
      {"the carrier matched as its own source", {Dir / "src/a.txt", Dir / "*.exe"}},
      {"a source that fails half-way through the walk", {Dir / "src/*.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    EXPECT_THROW(ovl::PackCarrier(Carrier, c.Paths), rtl::Exception);
    EXPECT_EQ(ReadFileBytes(Carrier), before);
    EXPECT_EQ(LeftInDir(), (std::vector<std::string>{"c.exe", "src"}));
  }
}

TEST_F(PackCarrierTest, RefusesACarrierWithoutRawSectionsUntouched) {
  const Blob image = MakeImage({{{0, 0x100}}, 0x400});
  WriteFileBytes(Carrier, image);
  ExpectRaises<ovl::ECarrierToolError>(
      [&] { ovl::PackCarrier(Carrier, std::vector<std::string>{Dir / "src/*"}); },
      "carrierTool : " + Carrier + " has no section with raw data to carry an archive");
  EXPECT_EQ(ReadFileBytes(Carrier), image);
  EXPECT_EQ(LeftInDir(), (std::vector<std::string>{"c.exe", "src"}));
}

TEST_F(PackCarrierTest, ALinkedCarrierStaysALink) {
  fs::create_symlink(Carrier, Dir.Path() / "link.exe");
  ovl::PackCarrier(Dir / "link.exe", std::vector<std::string>{Dir / "src/a.txt"});
  EXPECT_TRUE(fs::is_symlink(Dir.Path() / "link.exe"));
  EXPECT_EQ(ParseArchive(ReadFileBytes(Carrier), Image.size()).Names(), std::vector<std::string>{"a.txt"});
}

// Work directories that killed runs left beside the carrier go with the
// next run; one that a running packer holds stays.
TEST_F(PackCarrierTest, SweepsWorkDirectoriesOfKilledRunsAndLeavesLiveOnes) {
  const fs::path stale = testsupport::MakeStaleWorkDirectory(Dir.Path(), "ovlpack");
  ASSERT_FALSE(stale.empty());
  WriteFileText(stale / "carrier", "half");
  rtl::TWorkDirectory live = rtl::TWorkDirectory::Create(Dir.Path().string(), "ovlpack");
  ASSERT_TRUE(live.Valid());
  ovl::PackCarrier(Carrier, std::vector<std::string>{(Dir.Path() / "src" / "a.txt").string()});
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::is_directory(live.Path()));
  live.Remove();
  EXPECT_EQ(LeftInDir(), (std::vector<std::string>{"c.exe", "src"}));
}

// The archive a generated tree packs into, with each entry's date word
// zeroed (dates are local time), pinned by size and digest: a change of the
// writer or of an encoder that alters one byte of an archive fails here.
// When a deliberate format change moves it, print the new figures with
// OVL_PRINT_DIGEST=1 and update them.
TEST_F(PackCarrierTest, PackedGeneratedTreeIsPinned) {
  constexpr std::size_t PinnedSize = 477720;
  constexpr std::uint64_t PinnedDigest = 0x6daa205c2bf6194bull;
  testsupport::WriteTree(Dir.Path() / "gen", testsupport::GenerateTree(20261221));
  ovl::PackCarrier(Carrier, std::vector<std::string>{(Dir.Path() / "gen" / "*.*").string()});
  Blob file = ReadFileBytes(Carrier);
  const std::size_t start = Image.size();
  const TArchive archive = ParseArchive(file, start);
  ASSERT_EQ(archive.Entries.size(), 66u);
  std::size_t at = start;
  for (const TEntry& e : archive.Entries) {
    at += 1 + e.Name.size() + 4;
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(at), 4, std::uint8_t{0});
    at += 4 + e.Payload.size();
  }
  const std::uint64_t digest = testsupport::Fnv1a64(file);
  if (std::getenv("OVL_PRINT_DIGEST") != nullptr) {
    std::printf("size %zu digest 0x%016llx\n", file.size(), static_cast<unsigned long long>(digest));
  }
  EXPECT_EQ(file.size(), PinnedSize);
  EXPECT_EQ(digest, PinnedDigest);
}

// Each path is told once its walk is over, with what that walk saw, before
// any file is written: the one walk a path's warning comes from.
TEST_F(PackCarrierTest, EachPathIsToldWhatItsWalkSawBeforeAnyFileIsWritten) {
  std::vector<std::string> told;
  ovl::TPackOptions options;
  options.PathWalked = [&](const std::string& path, const ovl::TWalkSummary& walk) {
    told.push_back(path + " " + std::to_string(walk.Files) + (walk.OtherCase.empty() ? "" : " " + walk.OtherCase));
  };
  options.Events.FileDone = [&](const std::string& name, std::int64_t, std::int64_t) { told.push_back(name); };
  const std::string txt = Dir / "src/*.txt", none = Dir / "src/*.none", upper = Dir / "src/*.TXT";
  ovl::PackCarrier(Carrier, std::vector<std::string>{txt, none, upper}, options);
  // Where masks ignore letter case (Windows), *.TXT matches both files again.
  const std::vector<std::string> expected =
      rtl::MatchesMask("a", "A")
          ? std::vector<std::string>{txt + " 2", none + " 0", upper + " 2", "a.txt", "s\\b.txt", "a.txt", "s\\b.txt"}
          : std::vector<std::string>{txt + " 2", none + " 0", upper + " 0 " + (Dir / "src/a.txt"), "a.txt", "s\\b.txt"};
  EXPECT_EQ(told, expected);
}

// ---- Parallel packing -------------------------------------------------------

// Any number of threads writes the bytes one thread writes.
TEST_F(PackCarrierTest, EveryThreadCountPacksTheSameBytes) {
  testsupport::WriteTree(Dir.Path() / "gen", testsupport::GenerateTree(20261221));
  const std::vector<std::string> paths{(Dir.Path() / "gen" / "*.*").string()};
  Blob single;
  for (const unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    const Blob packed = PackReportingWalkOrder(paths, threads);
    if (threads == 1) single = packed;
    EXPECT_EQ(packed, single);
  }
  EXPECT_EQ(LeftInDir(), (std::vector<std::string>{"c.exe", "gen", "src"}));
}

// A run of a few long Fast files: the workers left without a file code the
// blocks of the last ones (on the same pool); the bytes stay those of one
// thread.
TEST_F(PackCarrierTest, LongFastFilesCodedInBlocksBySpareWorkersPackTheSameBytes) {
  fs::create_directories(Dir.Path() / "long");
  for (int i = 0; i < 3; ++i) {
    std::string text;
    while (text.size() < (std::size_t{5} << 20) + 777 * static_cast<std::size_t>(i)) {
      text += "record " + std::to_string(text.size() % 7919) + " of file " + std::to_string(i) + "\n";
    }
    WriteFileText(Dir.Path() / "long" / ("f" + std::to_string(i) + ".txt"), text);
  }
  const std::vector<std::string> paths{(Dir.Path() / "long" / "*").string()};
  Blob single;
  for (const unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    ovl::TPackOptions options;
    options.Threads = threads;
    ovl::PackCarrier(Carrier, paths, options);
    const Blob packed = ReadFileBytes(Carrier);
    if (threads == 1) {
      single = packed;
      for (const auto& entry : ParseArchive(packed, Image.size()).Entries) {
        ASSERT_GE(entry.Payload.size(), 4u);
        EXPECT_EQ(std::string(entry.Payload.begin(), entry.Payload.begin() + 4), "WRZL")
            << entry.Name << " is no Fast container";
      }
    }
    EXPECT_EQ(packed, single);
  }
}

// A lone long file has the pool's threads code its Fast blocks, and a
// tree of many short files goes to the workers in batches while the walk
// goes on: the carrier is the one a single thread writes, whatever the
// threads.
TEST_F(PackCarrierTest, ALoneLongFileAndManyShortOnesPackTheSameBytesAtAnyThreadCount) {
  std::string text;
  for (int line = 0; text.size() < (std::size_t{5} << 20); ++line) {
    text += "line " + std::to_string(line * 7919 % 100003) + " of a long text file, coded in Fast blocks\n";
  }
  std::filesystem::create_directories(Dir.Path() / "long");
  WriteFileText(Dir.Path() / "long" / "big.txt", text);
  for (int d = 0; d < 3; ++d) {
    std::filesystem::create_directories(Dir.Path() / "short" / ("d" + std::to_string(d)));
    for (int f = 0; f < 150; ++f) {
      WriteFileText(Dir.Path() / "short" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                    text.substr(static_cast<std::size_t>((d * 150 + f) * 37), static_cast<std::size_t>(20 + f % 90)));
    }
  }
  WriteFileText(Dir.Path() / "short" / "d1" / "big.txt", text.substr(0, std::size_t{4} << 20));
  for (const char* tree : {"long", "short"}) {
    SCOPED_TRACE(tree);
    const std::vector<std::string> paths{(Dir.Path() / tree / "*.*").string()};
    Blob single;
    for (const unsigned threads : {1u, 2u, 3u, 8u, 15u}) {
      SCOPED_TRACE(threads);
      const Blob packed = PackReportingWalkOrder(paths, threads);
      if (threads == 1) single = packed;
      EXPECT_EQ(packed, single);
    }
  }
}

// The first failure in walk order is the one raised, whatever the threads.
TEST_F(PackCarrierTest, TheFirstFailureInWalkOrderIsRaisedWithAnyThreadCount) {
  testsupport::WriteTree(Dir.Path() / "gen", testsupport::GenerateTree(7));
  const fs::path deep = Dir.Path() / "gen" / "zz" / std::string(200, 'd');
  fs::create_directories(deep);
  WriteFileText(deep / (std::string(60, 'a') + ".txt"), "first");
  WriteFileText(deep / (std::string(60, 'b') + ".txt"), "second");
  const Blob before = ReadFileBytes(Carrier);
  for (const unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    ovl::TPackOptions options;
    options.Threads = threads;
    ExpectRaises<ovl::ECfgArrayError>(
        [&] { ovl::PackCarrier(Carrier, std::vector<std::string>{(Dir.Path() / "gen" / "*.*").string()}, options); },
        "cfgArray : the entry name of " + (deep / (std::string(60, 'a') + ".txt")).string() +
            " would be longer than 255 bytes");
    EXPECT_EQ(ReadFileBytes(Carrier), before);
    EXPECT_EQ(LeftInDir(), (std::vector<std::string>{"c.exe", "gen", "src"}));
  }
}

// ---- What the walk passes over ----------------------------------------------

// Directories named with wildcard characters are themselves, packing and
// unpacking: "a?" is no pattern that finds "a!".
TEST_F(PackCarrierTest, DirectoriesNamedWithWildcardsPackAndUnpack) {
  const fs::path tree = Dir.Path() / "w";
  struct Made {
    const char* Dir;
    const char* File;
  };
  const Made made[] = {{"a!", "one.txt"}, {"a?", "two.txt"}, {"a*", "three.txt"}};
  for (const Made& m : made) {
    std::error_code error;
    fs::create_directories(tree / m.Dir, error);
    if (error) GTEST_SKIP() << "no such names here";
    WriteFileText(tree / m.Dir / m.File, m.Dir);
  }
  ovl::PackCarrier(Carrier, std::vector<std::string>{(tree / "*.*").string()});
  EXPECT_EQ(ParseArchive(ReadFileBytes(Carrier), Image.size()).Names(),
            (std::vector<std::string>{"a!\\one.txt", "a*\\three.txt", "a?\\two.txt"}));
  const fs::path out = Dir.Path() / "out";
  EXPECT_TRUE(ovl::UnpackCarrier(Carrier, out.string()));
  for (const Made& m : made) EXPECT_EQ(testsupport::ReadFileText(out / m.Dir / m.File), m.Dir) << m.Dir;
}

// A linked directory that leads back up is passed over with a warning; a
// FIFO and a dangling link too, and packing goes on.
TEST_F(PackCarrierTest, LoopsSpecialFilesAndDanglingLinksArePassedOverWithAWarning) {
  const fs::path tree = Dir.Path() / "t";
  fs::create_directories(tree / "sub");
  WriteFileText(tree / "sub" / "f.txt", "f");
  std::error_code error;
  fs::create_directory_symlink(tree, tree / "sub" / "up", error);
  if (error) GTEST_SKIP() << "no directory links here";
  fs::create_symlink(tree / "gone", tree / "sub" / "g.txt");
  const bool fifo = std::system(("mkfifo '" + (tree / "sub" / "p.txt").string() + "' 2>/dev/null").c_str()) == 0;
  std::vector<std::string> warnings;
  ovl::TPackOptions options;
  options.Events.Warning = [&](const std::string& text) { warnings.push_back(text); };
  ovl::PackCarrier(Carrier, std::vector<std::string>{(tree / "*.txt").string()}, options);
  EXPECT_EQ(ParseArchive(ReadFileBytes(Carrier), Image.size()).Names(), std::vector<std::string>{"sub\\f.txt"});
  std::vector<std::string> expected{(tree / "sub" / "g.txt").string() + ": a link to nothing, passed over"};
  if (fifo) expected.push_back((tree / "sub" / "p.txt").string() + ": a device, FIFO or socket, passed over");
  expected.push_back((tree / "sub" / "up").string() + ": a link back to a directory above it, passed over");
  EXPECT_EQ(warnings, expected);
}

// ---- The carrier while it is repacked ---------------------------------------

// While the carrier is repacked, readers get in (in the reader's open mode)
// and other writers do not; a second name of the carrier (a hard link) is
// refused as a source by identity, and its other names are warned about.
TEST_F(PackCarrierTest, TheCarrierIsHeldAgainstWritersOnlyAndKnownByIdentity) {
  bool readerIn = false, writerIn = true;
  ovl::TPackOptions options;
  options.Events.FileDone = [&](const std::string&, std::int64_t, std::int64_t) {
    readerIn = rtl::TFileHandle::Open(Carrier, rtl::fmOpenRead | rtl::fmShareDenyWrite).Valid();
    writerIn = rtl::TFileHandle::Open(Carrier, rtl::fmOpenReadWrite | rtl::fmShareDenyNone).Valid();
  };
  ovl::PackCarrier(Carrier, std::vector<std::string>{(Dir.Path() / "src" / "a.txt").string()}, options);
  EXPECT_TRUE(readerIn);
  EXPECT_FALSE(writerIn);

  const fs::path other = Dir.Path() / "src" / "other.exe";
  std::error_code error;
  fs::create_hard_link(Carrier, other, error);
  if (error) GTEST_SKIP() << "no hard links here";
  const Blob before = ReadFileBytes(Carrier);
  std::vector<std::string> warnings;
  options.Events = {};
  options.Events.Warning = [&](const std::string& text) { warnings.push_back(text); };
  ExpectRaises<rtl::EFOpenError>(
      [&] { ovl::PackCarrier(Carrier, std::vector<std::string>{(Dir.Path() / "src" / "*.exe").string()}, options); },
      "Cannot open file \"" + other.string() + "\". It is the carrier being packed");
  EXPECT_EQ(ReadFileBytes(Carrier), before);
  EXPECT_EQ(warnings, std::vector<std::string>{Carrier + ": the carrier has other names (hard links), which keep the "
                                                         "old bytes; only this name gets the new carrier"});
}

}  // namespace
