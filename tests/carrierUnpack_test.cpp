// UnpackCarrier into a target (POSIX behaviour): the same target with any
// number of threads, each file replaced whole with its permission bits,
// nothing written through a link of the target, failures named.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::vector<std::string> DotNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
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

// ---- A damaged archive, a full disk: the target as it was -----------------------

// A compressed entry whose payload is no container.
TArchiveEntry DamagedEntry(const std::string& name) {
  const Blob garbage(300, 0x5A);
  return {name, static_cast<std::uint32_t>(garbage.size()) | 0x80000000u, Date1, garbage};
}

// Every kind of change a run could make: a replaced file, a new file, a new
// directory, a work area left; the first entry expanded long before the
// damaged one is reached. A damaged entry at the start, in the middle and
// at the end, at one and at eight threads, into a target that holds files
// and into one that does not exist: nothing changes, the run raises the
// container's exception.
TEST(UnpackCarrierTest, ADamagedEntryAnywhereChangesNothingInTheTarget) {
  std::mt19937 rng(5);
  std::vector<TArchiveEntry> whole;
  for (int i = 0; i < 60; ++i) {
    const std::string name = (i % 3 == 0 ? "old\\f" : "new\\d" + std::to_string(i % 5) + "\\f") + std::to_string(i);
    whole.push_back(i % 2 == 0 ? PackedEntry(name, TextBytes(rng, 2000 + static_cast<std::size_t>(i) * 900), Date1)
                               : StoredEntry(name, RandomBytes(rng, 100 + static_cast<std::size_t>(i)), Date2));
  }
  whole.push_back(StoredEntry("top.txt", "new top", Date1));
  const TTempDir dir;
  const fs::path target = dir.Path() / "target";
  for (const std::size_t at : {std::size_t{0}, whole.size() / 2, whole.size()}) {
    std::vector<TArchiveEntry> entries = whole;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), DamagedEntry("sub\\bad.bin"));
    const std::string carrier = WriteCarrier(dir.Path() / "c.exe", entries);
    for (const unsigned threads : {1u, 8u}) {
      for (const bool exists : {true, false}) {
        SCOPED_TRACE("damaged entry " + std::to_string(at) + ", threads " + std::to_string(threads) +
                     (exists ? ", a target with files" : ", no target"));
        fs::remove_all(target);
        const fs::path into = exists ? target : target / "a" / "b";
        if (exists) {
          fs::create_directories(target / "old");
          for (int i = 0; i < 60; i += 3) WriteFileText(target / "old" / ("f" + std::to_string(i)), "old");
          WriteFileText(target / "top.txt", "old top");
        }
        const auto before = Snapshot(target);
        try {
          Unpack(carrier, into, threads);
          ADD_FAILURE() << "nothing raised";
        } catch (const rtl::Exception& e) {
          EXPECT_STREQ(e.ClassName(), "ELzrw1Exception") << e.Message();
        }
        EXPECT_EQ(Snapshot(target), before);
        EXPECT_EQ(fs::exists(target), exists);
      }
    }
  }
}

// A file system that fills up during the expansion although the archive's
// sizes fit (every small file takes a whole page): the run stops at the
// first file that does not fit, with one message naming it, and the old
// files stay byte for byte, with nothing new beside them. An archive whose
// sizes do not fit is refused before anything is written.
TEST(UnpackCarrierTest, AFullDiskChangesNothingAndIsToldOnce) {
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
  std::vector<TArchiveEntry> pages{StoredEntry("big.bin", RandomBytes(rng, 200000), Date1)};
  for (int i = 0; i < 300; ++i) pages.push_back(StoredEntry("many\\f" + std::to_string(i), "tiny", Date1));
  pages.push_back(StoredEntry("small.txt", "new small", Date1));
  const std::vector<TArchiveEntry> tooLarge{StoredEntry("big.bin", RandomBytes(rng, 400000), Date1),
                                            PackedEntry("huge.bin", TextBytes(rng, 1200000), Date1)};
  struct Case {
    const char* Fault;
    const std::vector<TArchiveEntry>& Entries;
    std::string Message;  // the start of it
  };
  const Case cases[] = {
      // Which file meets the full disk first depends on the threads.
      {"the disk fills up while expanding", pages, "carrierTool : " + target.string() + "/"},
      {"what the archive holds does not fit", tooLarge,
       "carrierTool : not enough free space in " + target.string() + ": the archive needs 1600000 bytes, "},
  };
  for (const Case& c : cases) {
    const std::string carrier = WriteCarrier(dir.Path() / "c.exe", c.Entries);
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.Fault) + ", threads " + std::to_string(threads));
      const auto before = Snapshot(target);
      std::vector<std::string> warnings;
      try {
        ovl::TUnpackOptions options;
        options.Threads = threads;
        options.Events.Warning = [&](const std::string& m) { warnings.push_back(m); };
        ovl::UnpackCarrier(carrier, target.string(), options);
        ADD_FAILURE() << "nothing raised";
      } catch (const ovl::ECarrierToolError& e) {
        EXPECT_TRUE(e.Message().starts_with(c.Message)) << e.Message();
        if (c.Message.ends_with("/")) {
          EXPECT_TRUE(e.Message().ends_with(std::strerror(ENOSPC))) << e.Message();
        }
      }
      EXPECT_TRUE(warnings.empty());
      EXPECT_EQ(Snapshot(target), before);
      EXPECT_EQ(testsupport::ReadFileBytes(target / "big.bin"), old);
    }
  }
}

// ---- Other file systems, levels that may not be written ----------------------------

// A tmpfs mounted at a level of the target: its files are expanded on it
// and renamed into place there, the others in the target's own work area.
TEST(UnpackCarrierTest, ALevelThatIsAnotherFileSystemIsUnpackedIntoToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const TTempDir dir;
  const fs::path target = dir.Path() / "target";
  const fs::path mountPoint = target / "opt" / "data";
  fs::create_directories(mountPoint);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    const fs::path& Point;
    ~Unmount() { ::umount(Point.c_str()); }
  } unmount{mountPoint};
  WriteFileText(mountPoint / "kept.txt", "old");
  const std::string carrier = WriteCarrier(
      dir.Path() / "c.exe",
      {StoredEntry("opt\\data\\kept.txt", "new", Date1), StoredEntry("opt\\data\\deeper\\new.txt", "deeper", Date1),
       StoredEntry("opt\\beside.txt", "beside", Date1)});
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const TRunResult run = Unpack(carrier, target, threads);
    EXPECT_TRUE(run.Placed) << (run.Warnings.empty() ? "" : run.Warnings.front());
    EXPECT_EQ(ReadFileText(mountPoint / "kept.txt"), "new");
    EXPECT_EQ(ReadFileText(mountPoint / "deeper" / "new.txt"), "deeper");
    EXPECT_EQ(ReadFileText(target / "opt" / "beside.txt"), "beside");
    EXPECT_TRUE(DotNames(target).empty());
    EXPECT_TRUE(DotNames(mountPoint).empty());
  }
}

// A target whose top this user may not write, with a level below that it
// may: the entries there arrive (their work area is made there), an entry
// for the top is passed over and named. Run as an unprivileged user (root
// may write anywhere): in a child process that gives up root, or as is.
TEST(UnpackCarrierTest, ATopThatMayNotBeWrittenStillTakesEntriesBelowIt) {
  const TTempDir dir;
  const fs::path target = dir.Path() / "target";
  fs::create_directories(target / "sub");
  const std::string carrier = WriteCarrier(
      dir.Path() / "c.exe", {StoredEntry("sub\\a.txt", "a", Date1), StoredEntry("sub\\deep\\b.txt", "b", Date1),
                             StoredEntry("top.txt", "top", Date1)});
  fs::permissions(dir.Path(), fs::perms::all);
  fs::permissions(dir.Path() / "c.exe", fs::perms::all);
  const auto run = [&] {
    std::vector<std::string> warnings;
    ovl::TUnpackOptions options;
    options.Events.Warning = [&](const std::string& m) { warnings.push_back(m); };
    const bool placed = ovl::UnpackCarrier(carrier, target.string(), options);
    return !placed && warnings.size() == 1 && warnings[0].starts_with((target / "top.txt").string() + ": ") &&
           ReadFileText(target / "sub" / "a.txt") == "a" && ReadFileText(target / "sub" / "deep" / "b.txt") == "b" &&
           !fs::exists(target / "top.txt") && DotNames(target / "sub").empty();
  };
  if (::geteuid() == 0) {
    // The child gives the tree to nobody but the top.
    ASSERT_EQ(::chown((target / "sub").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0555), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(run() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot give up root";
  } else {
    ASSERT_EQ(::chmod(target.c_str(), 0555), 0);
    EXPECT_TRUE(run());
  }
  ::chmod(target.c_str(), 0755);
}

// When the system gives no thread (ulimit -u reached), the run does the
// work on the threads it got, none at all included, and ends: in a child
// process that may start no further process or thread.
TEST(UnpackCarrierTest, ARunThatGetsNoThreadsStillUnpacksEverything) {
  const TTempDir dir;
  std::vector<TArchiveEntry> entries;
  for (int i = 0; i < 50; ++i) entries.push_back(StoredEntry("d\\f" + std::to_string(i), std::to_string(i), Date1));
  const std::string carrier = WriteCarrier(dir.Path() / "c.exe", entries);
  const fs::path target = dir.Path() / "target";
  fs::create_directories(target);
  WriteFileText(target / "f0", "old");
  fs::permissions(dir.Path(), fs::perms::all);
  fs::permissions(target, fs::perms::all);
  fs::permissions(target / "f0", fs::perms::all);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Root is not held to the limit: give it up first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
    ovl::TUnpackOptions options;
    options.Threads = 8;
    const bool placed = ovl::UnpackCarrier(carrier, target.string(), options);
    ::_exit(placed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: cannot give up root, 3: cannot set the limit";
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ReadFileText(target / "d" / ("f" + std::to_string(i))), std::to_string(i));
  EXPECT_TRUE(DotNames(target).empty());
}

// The carrier itself as the place of an entry (ovlunpack app.exe .): passed
// over with a message, the program stays, the others arrive.
TEST(UnpackCarrierTest, AnEntryWhosePlaceIsTheCarrierIsPassedOver) {
  const TTempDir dir;
  const fs::path target = dir.Path() / "target";
  fs::create_directories(target);
  const std::string carrier = WriteCarrier(
      target / "app.exe", {StoredEntry("app.exe", "not a program", Date1), StoredEntry("other.txt", "o", Date1)});
  const Blob program = testsupport::ReadFileBytes(carrier);
  fs::create_hard_link(carrier, target / "alias.exe");
  for (const char* name : {"app.exe", "alias.exe"}) {
    SCOPED_TRACE(name);
    const std::string via = (target / name).string();
    const TRunResult run = Unpack(via, target, 2);
    EXPECT_FALSE(run.Placed);
    EXPECT_EQ(run.Warnings, std::vector<std::string>{(target / "app.exe").string() +
                                                     ": passed over: it is the carrier being unpacked"});
    EXPECT_EQ(testsupport::ReadFileBytes(carrier), program);
    EXPECT_EQ(ReadFileText(target / "other.txt"), "o");
  }
}

// ---- Runs that end early ----------------------------------------------------------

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
