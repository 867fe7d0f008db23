// The archive reader and the archive index on arbitrary archive bytes
// behind a fixed carrier header (the sample console program). Every input
// must end in a reader or in an exception of the library, never in a crash;
// the reader's temporary directory must be gone afterwards, and nothing may
// appear outside it. The index refuses an archive cut short exactly when
// the reader meets the cut ("Stream read error"), and reads every entry it
// lists without a crash and without reading outside the carrier.
//
// Layout of the private scratch directory:
//   base/carrier.exe   the carrier, rewritten per input
//   base/tmp/          TMPDIR: holds the reader's directory and nothing else
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "PeBuilder.h"
#include "TestDirs.h"
#include "cfgArray.h"
#include "cfgArrayIndex.h"

namespace fs = std::filesystem;

namespace {

struct TScratch {
  TScratch() {
    // A directory of its own under the system's temporary directory,
    // chosen before TMPDIR is pointed elsewhere.
    std::random_device seed;
    for (int attempt = 0; Base.empty() && attempt < 100; ++attempt) {
      const fs::path candidate = fs::temp_directory_path() / ("ovl-reader-fuzz-" + std::to_string(seed()));
      if (fs::create_directory(candidate)) Base = candidate;
    }
    if (Base.empty()) std::abort();
    Tmp = Base / "tmp";
    Carrier = (Base / "carrier.exe").string();
    fs::create_directory(Tmp);
    setenv("TMPDIR", Tmp.c_str(), 1);
    Header = testsupport::BuildPe(testsupport::SampleConsoleProgram());
    std::cerr.rdbuf(nullptr);  // the messages for entries passed over
  }
  ~TScratch() {
    std::error_code ignored;
    fs::remove_all(Base, ignored);
  }
  fs::path Base, Tmp;
  std::string Carrier;
  std::vector<std::uint8_t> Header;
};

std::size_t CountEntries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Nothing beside the carrier and TMPDIR, and in TMPDIR at most `allowed`.
void CheckNothingOutside(const TScratch& s, std::size_t allowed) {
  if (CountEntries(s.Base) != 2 || CountEntries(s.Tmp) != allowed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TScratch scratch;
  std::vector<std::uint8_t> carrier = scratch.Header;
  if (data != nullptr) carrier.insert(carrier.end(), data, data + size);
  testsupport::WriteFileBytes(scratch.Carrier, carrier);
  bool readerCut = false;
  try {
    const TExeCfgArrayReader reader(scratch.Carrier);
    const std::string root = reader.GetRoot();
    if (root.empty() || !fs::is_directory(root)) std::abort();
    CheckNothingOutside(scratch, 1);
  } catch (const rtl::EReadError&) {
    readerCut = true;
  } catch (const rtl::Exception&) {
    // A damaged archive: fine, as long as nothing is left behind.
  }
  CheckNothingOutside(scratch, 0);

  bool indexCut = false;
  try {
    ovl::TExeCfgArrayIndex index(scratch.Carrier);
    for (const ovl::TIndexEntry& entry : index.Entries()) {
      try {
        const std::vector<std::uint8_t> bytes = index.ReadBytes(entry);
        if (!entry.Compressed() && bytes.size() != entry.Length()) std::abort();
        if (entry.Compressed() && entry.Length() > 0 && static_cast<std::int64_t>(bytes.size()) != entry.OriginalSize) {
          std::abort();  // a container that expands must match its size field
        }
      } catch (const rtl::Exception&) {
        // A damaged container: refused when its entry is read.
      }
    }
  } catch (const rtl::EReadError&) {
    indexCut = true;
  }
  // The reader stops at its first failure; a cut behind a damaged
  // container is met by the index only.
  if (readerCut && !indexCut) std::abort();
  CheckNothingOutside(scratch, 0);
  return 0;
}
