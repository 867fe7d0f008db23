// UnpackCarrier as both systems must do it (built for Windows too, where it
// runs under wine): a name stored twice ends with the later entry in
// place, a damaged entry changes nothing in the target, a read-only file is
// replaced and stays read-only.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "PeBuilder.h"
#include "TestDirs.h"
#include "carrierTool.h"
#include "runtime/Classes.h"

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::StoredEntry;
using testsupport::TArchiveEntry;
using testsupport::TTempDir;

namespace {

// One date serves all entries, so the two entries of twice.txt differ only in spelling, text and
// position; a rule that compared dates could not pick the winner.
constexpr std::int32_t Date1 = 0x5A2B6C3D;

// Works from the inside out: the entries become archive bytes, these are appended to a small PE
// program as its overlay, and the result is written to path.
std::string WriteCarrier(const fs::path& path, const std::vector<TArchiveEntry>& entries) {
  testsupport::WriteFileBytes(
      path, testsupport::BuildPe(testsupport::ProgramWithOverlay(testsupport::ArchiveBytes(entries))));
  return path.string();
}

// Warnings are appended, not replaced, so each call wants a fresh vector. The lambda holds it by
// reference, which is sound because options dies before the caller's vector does.
bool Unpack(const std::string& carrier, const fs::path& target, unsigned threads, std::vector<std::string>& warnings) {
  ovl::TUnpackOptions options;
  options.Threads = threads;
  options.Events.Warning = [&](const std::string& m) { warnings.push_back(m); };
  return ovl::UnpackCarrier(carrier, target.string(), options);
}

// Every file below root with its text, and every directory.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // The map sorts by name, so two snapshots compare equal whatever order the directory iterator
  // delivers.
  std::map<std::string, std::string> seen;
  if (!fs::exists(root)) return seen;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Relative names with forward slashes give the same keys on both systems.
    const std::string name = e.path().lexically_relative(root).generic_string();
    // Directories are recorded too, so a leftover empty directory shows as a change. Dates and
    // permissions are not compared.
    seen[name] = e.is_directory() ? "dir" : ReadFileText(e.path());
  }
  return seen;
}

TEST(UnpackBothSystems, ANameStoredTwiceEndsWithTheLaterEntry) {
  const TTempDir dir;
  const std::string carrier = WriteCarrier(
      dir.Path() / "c.exe", {StoredEntry("a\\twice.txt", "first", Date1), StoredEntry("other.txt", "o", Date1),
                             StoredEntry("a/twice.txt", "second", Date1)});
  for (const unsigned threads : {1u, 8u}) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + (full ? ", a full target" : ", an empty target"));
      const fs::path target = dir.Path() / "t";
      // All four rounds share this path; without the removal a file from the round before could
      // satisfy the checks.
      fs::remove_all(target);
      if (full) {
        fs::create_directories(target / "a");
        testsupport::WriteFileText(target / "a" / "twice.txt", "old");
      }
      std::vector<std::string> warnings;
      // The guard matters: front() on an empty vector is undefined.
      EXPECT_TRUE(Unpack(carrier, target, threads, warnings)) << (warnings.empty() ? "" : warnings.front());
      EXPECT_EQ(ReadFileText(target / "a" / "twice.txt"), "second");
      EXPECT_EQ(ReadFileText(target / "other.txt"), "o");
    }
  }
}

TEST(UnpackBothSystems, ADamagedEntryChangesNothingAndAReadOnlyFileIsReplacedReadOnly) {
  const TTempDir dir;
  const fs::path target = dir.Path() / "t";
  fs::create_directories(target);
  testsupport::WriteFileText(target / "ro.txt", "old");
  fs::permissions(target / "ro.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const std::vector<std::uint8_t> garbage(300, 0x5A);
  // The size field is 300 (0x12C) with the top bit set, 0x8000012C, over bytes that are mere
  // filler.
  const TArchiveEntry damaged{"sub\\bad.bin", static_cast<std::uint32_t>(garbage.size()) | 0x80000000u, Date1, garbage};
  // The damaged entry stands last, behind one that would replace ro.txt and one that would create
  // n, so a partial unpacking would show in the tree.
  const std::string bad = WriteCarrier(
      dir.Path() / "bad.exe", {StoredEntry("ro.txt", "new", Date1), StoredEntry("n\\new.txt", "n", Date1), damaged});
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    // Taken anew in each round, before the failing call.
    const auto before = Tree(target);
    std::vector<std::string> warnings;
    EXPECT_THROW(Unpack(bad, target, threads, warnings), rtl::Exception);
    EXPECT_EQ(Tree(target), before);
  }
  const std::string good = WriteCarrier(dir.Path() / "good.exe", {StoredEntry("ro.txt", "new", Date1)});
  std::vector<std::string> warnings;
  EXPECT_TRUE(Unpack(good, target, 2, warnings)) << (warnings.empty() ? "" : warnings.front());
  EXPECT_EQ(ReadFileText(target / "ro.txt"), "new");
  EXPECT_EQ(fs::status(target / "ro.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  // Done after the check, because Windows refuses to delete a read-only file and the temporary
  // directory has to be cleared.
  fs::permissions(target / "ro.txt", fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
