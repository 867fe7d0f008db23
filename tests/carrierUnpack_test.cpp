// UnpackCarrier into a target (POSIX behaviour): the same target with any
// number of threads, each file replaced whole with its permission bits,
// nothing written through a link of the target, failures named.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveFixture.h"
#include "GeneratedTree.h"
#include "PeBuilder.h"
#include "StaleWork.h"
#include "TestDirs.h"
#include "TestSeed.h"
#include "carrierTool.h"
#include "runtime/DosDate.h"

namespace fs = std::filesystem;
using testsupport::PackedEntry;
using testsupport::ReadFileText;
using testsupport::StoredEntry;
using testsupport::TArchiveEntry;
using testsupport::TreeFiles;
using testsupport::TTempDir;
using testsupport::WriteFileBytes;
using testsupport::WriteFileText;
using Blob = std::vector<std::uint8_t>;

namespace {

constexpr std::int32_t Date1 = 0x5A2B6C3D;  // 2025-01-11 13:33:58 local
constexpr std::int32_t Date2 = 0x4E215000;  // 2019-01-01 10:00:00 local

Blob RandomBytes(std::mt19937& rng, std::size_t n) {
  Blob b(n);
  for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
  return b;
}

Blob TextBytes(std::mt19937& rng, std::size_t n) {
  static const std::string words[] = {"alpha ", "beta ", "gamma ", "delta\n", "#include <x.h>\n", "int x = 1;\n"};
  Blob b;
  while (b.size() < n) {
    const std::string& w = words[rng() % std::size(words)];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

std::string WriteCarrier(const fs::path& path, const std::vector<TArchiveEntry>& entries) {
  WriteFileBytes(path, testsupport::BuildPe(testsupport::ProgramWithOverlay(testsupport::ArchiveBytes(entries))));
  return path.string();
}

struct TRunResult {
  bool Placed = false;
  std::vector<std::string> Warnings;
  std::vector<std::string> Done;
};

// The options' Replace rule of ovlunpack -n and -u.
using TReplaceRule = std::function<bool(const std::string&, std::int32_t, std::int32_t)>;
const TReplaceRule KeepAll = [](const std::string&, std::int32_t, std::int32_t) { return false; };
const TReplaceRule KeepNewer = [](const std::string&, std::int32_t entryDate, std::int32_t fileDate) {
  return static_cast<std::uint32_t>(entryDate) > static_cast<std::uint32_t>(fileDate);
};

TRunResult Unpack(const std::string& carrier, const fs::path& target, unsigned threads,
                  const TReplaceRule& replace = {}) {
  TRunResult result;
  ovl::TUnpackOptions options;
  options.Threads = threads;
  options.Replace = replace;
  options.Events.Warning = [&](const std::string& m) { result.Warnings.push_back(m); };
  options.Events.FileDone = [&](const std::string& name, std::int64_t, std::int64_t) { result.Done.push_back(name); };
  result.Placed = ovl::UnpackCarrier(carrier, target.string(), options);
  return result;
}

// Every name below root (links not followed) with what it is: a file's
// bytes and mode, a link's target, a directory.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  if (!fs::exists(fs::symlink_status(root))) return seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).string();
    const fs::file_status status = fs::symlink_status(it->path());
    if (fs::is_symlink(status)) {
      seen[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      seen[name] = "dir";
    } else {
      struct stat info {};
      ::lstat(it->path().c_str(), &info);
      const std::string text = ReadFileText(it->path());
      // Short contents as they are, long ones by their digest.
      const std::string content = text.size() <= 64
                                      ? text
                                      : std::to_string(testsupport::Fnv1a64(Blob(text.begin(), text.end())));
      seen[name] = "file " + std::to_string(info.st_mode & 07777) + " " + std::to_string(info.st_mtime) + " " + content;
    }
  }
  return seen;
}

bool Contains(const std::vector<std::string>& messages, const std::string& part) {
  for (const std::string& m : messages) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

// ---- Threads ---------------------------------------------------------------------

// An archive with many entries over a few directories, stored and packed,
// large and small, and names that come back: each thread count must give
// exactly what one thread gives, the last entry of a name winning.
TEST(UnpackCarrierTest, EveryThreadCountGivesTheTargetOfOneThread) {
  const std::uint32_t seed = testsupport::TestSeed();
  SCOPED_TRACE(testsupport::SeedTrace(seed));
  std::mt19937 rng(seed);
  std::vector<TArchiveEntry> entries;
  for (int i = 0; i < 240; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "\\s" + std::to_string(i % 3) + "\\f" + std::to_string(i);
    const std::size_t size = i % 40 == 0 ? 300000 + rng() % 100000 : rng() % 5000;
    if (i % 2 == 0) {
      entries.push_back(PackedEntry(name, TextBytes(rng, size), Date1));
    } else {
      entries.push_back(StoredEntry(name, RandomBytes(rng, size), Date2 + i % 29));
    }
    // Every tenth entry repeats an earlier name, with both separators, the
    // big ones (slowest to expand) included.
    if (i % 10 == 9) {
      const std::string again = "d" + std::to_string((i - 9) % 7) + "/s" + std::to_string((i - 9) % 3) + "/f" +
                                std::to_string(i - 9);
      entries.push_back(StoredEntry(again, "entry " + std::to_string(i) + " wins", Date1));
    }
  }
  entries.push_back(StoredEntry("d0\\s0\\f0", "the very last wins", Date2));
  // A file where a later entry needs a directory, a directory where a later
  // entry needs a file, names that differ in letter case only: the order
  // decides which one fails.
  entries.insert(entries.begin() + 5, StoredEntry("clash", "a file first", Date1));
  entries.push_back(StoredEntry("clash\\inner", "cannot be", Date1));
  entries.insert(entries.begin() + 9, StoredEntry("deep\\x", "a directory first", Date1));
  entries.push_back(StoredEntry("deep", "cannot be", Date1));
  entries.insert(entries.begin() + 20, StoredEntry("Case.txt", "upper", Date1));
  entries.push_back(StoredEntry("case.txt", "lower", Date1));
  const TTempDir dir;
  const std::string carrier = WriteCarrier(dir.Path() / "c.exe", entries);

  const TRunResult one = Unpack(carrier, dir.Path() / "one", 1);
  EXPECT_FALSE(one.Placed);
  EXPECT_EQ(one.Warnings.size(), 2u);
  EXPECT_EQ(one.Done.size(), entries.size() - 2);
  const auto expected = Snapshot(dir.Path() / "one");
  EXPECT_EQ(ReadFileText(dir.Path() / "one/d0/s0/f0"), "the very last wins");
  EXPECT_EQ(ReadFileText(dir.Path() / "one/d3/s1/f10"), "entry 19 wins");
  for (const unsigned threads : {2u, 3u, 8u, 0u, 8u, 16u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const fs::path target = dir.Path() / ("t" + std::to_string(threads));
    fs::remove_all(target);
    const TRunResult many = Unpack(carrier, target, threads);
    EXPECT_FALSE(many.Placed);
    EXPECT_EQ(many.Done, one.Done);  // reported in archive order
    ASSERT_EQ(many.Warnings.size(), one.Warnings.size());
    for (std::size_t i = 0; i < one.Warnings.size(); ++i) {
      // The same messages about the same names in the other target.
      const auto relative = [](std::string message, const std::string& root) {
        for (std::size_t at; (at = message.find(root)) != std::string::npos;) message.replace(at, root.size(), "T");
        return message;
      };
      EXPECT_EQ(relative(many.Warnings[i], target.string()), relative(one.Warnings[i], (dir.Path() / "one").string()));
    }
    EXPECT_EQ(Snapshot(target), expected);
  }
}

// ---- Replacing --------------------------------------------------------------------

TEST(UnpackCarrierTest, ReplacedFilesKeepTheirBitsNewOnesGetTheUmasksDefault) {
  const TTempDir dir;
  const fs::path target = dir.Path() / "target";
  fs::create_directories(target / "sub");
  WriteFileText(target / "private.txt", "old");
  fs::permissions(target / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
  WriteFileText(target / "sub/tool.sh", "old");
  fs::permissions(target / "sub/tool.sh", static_cast<fs::perms>(0751));
  WriteFileText(target / "other.txt", "left alone");
  const std::string carrier = WriteCarrier(
      dir.Path() / "c.exe", {StoredEntry("private.txt", "new", Date1), StoredEntry("sub\\tool.sh", "new", Date1),
                             StoredEntry("fresh.txt", "new", Date1)});
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ASSERT_TRUE(Unpack(carrier, target, threads).Placed);
    struct stat info {};
    ASSERT_EQ(::stat((target / "private.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((target / "sub/tool.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    ASSERT_EQ(::stat((target / "fresh.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
    EXPECT_EQ(info.st_mtime, *rtl::DosDateTimeToUnix(Date1));
    EXPECT_EQ(ReadFileText(target / "private.txt"), "new");
    EXPECT_EQ(ReadFileText(target / "other.txt"), "left alone");
    // Nothing of the run's own is left in the target.
    EXPECT_EQ(TreeFiles(target).size(), 4u);
    for (const auto& e : fs::directory_iterator(target)) EXPECT_NE(e.path().filename().string().front(), '.');
  }
}

// ---- Links in the target --------------------------------------------------------

// Each row a hostile layout of the target: nothing outside the target may
// change, the entry that meets a link is passed over with a message naming
// it, the others are extracted. With -n or -u (Replace) the same: the file
// behind a link is none of the target's to keep.
TEST(UnpackCarrierTest, NothingOutsideTheTargetChangesWhateverItsLayout) {
  struct Case {
    const char* Fault;
    std::vector<std::pair<std::string, std::string>> Links;  // in the target: name -> outside path (relative)
    std::vector<std::string> Dirs;                           // real directories of the target
    std::vector<std::string> Entries;                        // extracted with their name as content
    std::vector<std::string> PassedOver;                     // target paths the warnings name
    std::vector<std::string> Arrive;                         // target paths that must hold their entry
    TReplaceRule Replace = {};                               // -n, -u
  };
  const Case cases[] = {
      {"a link at the target's first level is written through",
       {{"sub", "dir"}},
       {},
       {"sub\\x.txt", "ok.txt"},
       {"sub/x.txt"},
       {"ok.txt"}},
      {"a link deeper down is written through",
       {{"a/b", "dir"}},
       {"a"},
       {"a\\b\\c\\x.txt", "a\\y.txt"},
       {"a/b/c/x.txt"},
       {"a/y.txt"}},
      {"a link as the file itself is written through",
       {{"f.txt", "victim.txt"}},
       {},
       {"f.txt", "g.txt"},
       {"f.txt"},
       {"g.txt"}},
      {"a dangling link as the file makes its target", {{"f.txt", "made.txt"}}, {}, {"f.txt"}, {"f.txt"}, {}},
      {"a dangling link as a level makes its target", {{"d", "newdir"}}, {}, {"d\\x.txt"}, {"d/x.txt"}, {}},
      {"a directory named a* is a pattern that finds the link a!",
       {{"a!", "dir"}},
       {"a*"},
       {"a*\\x.txt", "a!\\y"},
       {"a!/y"},
       {"a*/x.txt"}},
      {"a link named a* beside the real a! is found by a! as a pattern",
       {{"a*", "dir"}},
       {"a!"},
       {"a!\\x.txt", "a*\\y"},
       {"a*/y"},
       {"a!/x.txt"}},
      {"a question mark is a pattern", {{"b?", "dir"}}, {"bb"}, {"bb\\x", "b?\\y"}, {"b?/y"}, {"bb/x"}},
      {"a name beginning with .. steps up", {}, {}, {"..foo", "..bar.txt"}, {}, {"..foo", "..bar.txt"}},
      {"-u looks through a link at the first level and keeps silently what it finds there",
       {{"sub", "dir"}},
       {},
       {"sub\\x.txt", "ok.txt"},
       {"sub/x.txt"},
       {"ok.txt"},
       KeepNewer},
      {"-n looks through a link as the file and keeps silently what it finds there",
       {{"f.txt", "victim.txt"}},
       {},
       {"f.txt", "g.txt"},
       {"f.txt"},
       {"g.txt"},
       KeepAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fault);
    const TTempDir dir;
    const fs::path outside = dir.Path() / "outside", target = dir.Path() / "base" / "target";
    fs::create_directories(outside / "dir");
    fs::create_directories(target);
    WriteFileText(outside / "victim.txt", "root's file");
    WriteFileText(outside / "dir" / "x.txt", "kept");
    for (const std::string& d : c.Dirs) fs::create_directories(target / d);
    for (const auto& [name, to] : c.Links) fs::create_symlink(outside / to, target / name);
    std::vector<TArchiveEntry> entries;
    for (const std::string& e : c.Entries) entries.push_back(StoredEntry(e, "content of " + e, Date1));
    const std::string carrier = WriteCarrier(dir.Path() / "c.exe", entries);
    const auto before = Snapshot(outside);
    const auto parentBefore = Snapshot(dir.Path() / "base");

    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const TRunResult run = Unpack(carrier, target, threads, c.Replace);
      EXPECT_EQ(Snapshot(outside), before);
      EXPECT_EQ(run.Placed, c.PassedOver.empty());
      EXPECT_EQ(run.Warnings.size(), c.PassedOver.size());
      for (const std::string& p : c.PassedOver) {
        EXPECT_TRUE(Contains(run.Warnings, (target / p).string() + ": passed over: ")) << p;
      }
      for (std::size_t i = 0; i < c.Entries.size(); ++i) {
        std::string path = c.Entries[i];
        for (char& ch : path) ch = ch == '\\' ? '/' : ch;
        if (std::find(c.Arrive.begin(), c.Arrive.end(), path) == c.Arrive.end()) continue;
        EXPECT_EQ(ReadFileText(target / path), "content of " + c.Entries[i]) << path;
      }
      // Beside the target (in its parent) nothing appears either.
      for (const auto& [name, what] : Snapshot(dir.Path() / "base")) {
        if (name.rfind("target", 0) != 0) {
          ADD_FAILURE() << name << " appeared beside the target";
        }
      }
      EXPECT_EQ(Snapshot(dir.Path() / "base").count("target"), parentBefore.count("target"));
    }
  }
}

// A second thread keeps swapping a directory of the target for a link to
// a directory outside while a large archive goes into it: no file may ever
// appear outside, whatever the timing.
TEST(UnpackCarrierTest, ADirectorySwappedForALinkDuringTheRunIsNeverWrittenThrough) {
  const TTempDir dir;
  const fs::path outside = dir.Path() / "outside", target = dir.Path() / "target";
  fs::create_directories(outside);
  fs::create_directories(target / "d");
  std::vector<TArchiveEntry> entries;
  for (int i = 0; i < 600; ++i) entries.push_back(StoredEntry("d\\f" + std::to_string(i), "x", Date1));
  const std::string carrier = WriteCarrier(dir.Path() / "c.exe", entries);

  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    for (int round = 0; round < 2; ++round) {
      std::atomic<bool> stop{false};
      std::atomic<int> swaps{0};
      std::thread swapper([&] {
        std::error_code ignored;
        while (!stop) {
          fs::rename(target / "d", target / "real", ignored);
          fs::create_directory_symlink(outside, target / "d", ignored);
          std::this_thread::yield();
          fs::remove(target / "d", ignored);  // the link, or a directory made meanwhile when empty
          fs::rename(target / "real", target / "d", ignored);
          ++swaps;
        }
      });
      const TRunResult run = Unpack(carrier, target, threads);
      stop = true;
      swapper.join();
      EXPECT_GT(swaps.load(), 0);
      EXPECT_TRUE(fs::is_empty(outside)) << "a file went through the link";
      (void)run;
    }
  }
}

// ---- A full disk ---------------------------------------------------------------

// A target on a small file system that fills up in the middle of a large
// file: the old file stays byte for byte, nothing temporary is left, and the
// message names the file and the system's reason.
TEST(UnpackCarrierTest, AFullDiskLeavesTheOldFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const TTempDir dir;
  const fs::path mountPoint = dir.Path() / "small";
  fs::create_directories(mountPoint);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    const fs::path& Point;
    ~Unmount() { ::umount(Point.c_str()); }
  } unmount{mountPoint};

  std::mt19937 rng(7);
  const Blob old = RandomBytes(rng, 300000);
  const fs::path target = mountPoint / "target";
  fs::create_directories(target);
  WriteFileBytes(target / "big.bin", old);
  WriteFileText(target / "small.txt", "old small");
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const std::string carrier = WriteCarrier(
        dir.Path() / "c.exe",
        {StoredEntry("big.bin", RandomBytes(rng, 900000), Date1),
         PackedEntry("huge.bin", RandomBytes(rng, 1200000), Date1), StoredEntry("small.txt", "new small", Date1)});
    const TRunResult run = Unpack(carrier, target, threads);
    EXPECT_FALSE(run.Placed);
    EXPECT_EQ(testsupport::ReadFileBytes(target / "big.bin"), old);
    EXPECT_TRUE(
        Contains(run.Warnings, (target / "big.bin").string() + ": cannot write the file: No space left on device"))
        << (run.Warnings.empty() ? "" : run.Warnings.front());
    // What fits still arrives (with one thread; several may fill the disk
    // together), and what does not is named.
    if (threads == 1 || !Contains(run.Warnings, (target / "small.txt").string())) {
      EXPECT_EQ(ReadFileText(target / "small.txt"), "new small");
    } else {
      EXPECT_EQ(ReadFileText(target / "small.txt"), "old small");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "small.txt"}));
    WriteFileText(target / "small.txt", "old small");
  }
}

// ---- Runs that end early ----------------------------------------------------------

std::vector<std::string> DotNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

TEST(UnpackCarrierTest, AWorkDirectoryLeftByAHardKillIsSweptByTheNextRun) {
  const TTempDir dir;
  const fs::path target = dir.Path() / "target";
  fs::create_directories(target);
  const fs::path stale = testsupport::MakeStaleWorkDirectory(target, "ovlunpack");
  ASSERT_FALSE(stale.empty());
  fs::create_directories(stale / "17");
  WriteFileText(stale / "17" / "a.txt", "half an entry");
  const fs::path other = testsupport::MakeStaleWorkDirectory(target, "ovlpack");  // another tool's: left alone
  ASSERT_FALSE(other.empty());
  const std::string carrier = WriteCarrier(dir.Path() / "c.exe", {StoredEntry("a.txt", "a", Date1)});
  ASSERT_TRUE(Unpack(carrier, target, 1).Placed);
  EXPECT_EQ(DotNames(target), std::vector<std::string>{other.filename().string()});
}

// The program itself, ended by SIGTERM or SIGKILL in the middle of a large
// archive: the old files stay whole, a signal leaves nothing of the run, a
// kill leaves what the next run sweeps.
TEST(UnpackCarrierTest, AnInterruptedRunLeavesTheOldFilesAndNothingOfItsOwn) {
  const std::string unpacker = std::string(OVL_BIN_DIR) + "/ovlunpack/ovlunpack";
  const TTempDir dir;
  const fs::path target = dir.Path() / "target";
  std::mt19937 rng(11);
  std::vector<TArchiveEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(PackedEntry("f" + std::to_string(i), TextBytes(rng, 400000), Date1));
  const std::string carrier = WriteCarrier(dir.Path() / "c.exe", entries);
  for (const char* signal : {"TERM", "KILL"}) {
    SCOPED_TRACE(signal);
    fs::remove_all(target);
    fs::create_directories(target);
    for (int i = 0; i < 40; ++i) WriteFileText(target / ("f" + std::to_string(i)), "old");
    // The signal goes once an expander's directory stands in the work
    // directory: those are made after the clean-up is registered. (A signal
    // between making the work directory and registering it leaves the
    // directory to the next run's sweep, checked below.)
    const std::string line =
        "'" + unpacker + "' -j 2 '" + carrier + "' '" + target.string() + "' 2>/dev/null & pid=$!; cd '" +
        target.string() +
        "'; while ! ls -A .ovlunpack-*/ 2>/dev/null | grep -q . && kill -0 $pid 2>/dev/null; do :; done; kill -" +
        signal + " $pid 2>/dev/null; wait $pid; exit 0";
    ASSERT_EQ(std::system(line.c_str()), 0);
    for (int i = 0; i < 40; ++i) {
      const std::string text = ReadFileText(target / ("f" + std::to_string(i)));
      EXPECT_TRUE(text == "old" || text.size() == 400000) << "f" << i << " holds " << text.size() << " bytes";
    }
    if (std::string(signal) == "TERM") {
      EXPECT_TRUE(DotNames(target).empty());
    }
    ASSERT_TRUE(Unpack(carrier, target, 2).Placed);
    EXPECT_TRUE(DotNames(target).empty());
  }
}

}  // namespace
