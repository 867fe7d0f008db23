// Output pinned: the size and FNV-1a 64 digest of every container that
// Compress writes in Good, Fast and Auto mode for each corpus file and for
// a few generated inputs, compared with tests/regression/container_digests.csv.
// Any change of one encoded byte fails here; the file says how to regenerate
// it after a deliberate change of the output.
#include "LZRW1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Digest.h"
#include "TestDirs.h"
#include "runtime/Classes.h"

namespace {

using TBytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

const fs::path TablePath = fs::path(OVL_SOURCE_DIR) / "tests" / "regression" / "container_digests.csv";
constexpr const char* RegenerateVariable = "OVL_REGENERATE_DIGESTS";
constexpr const char* CorpusPrefix = "corpus/";

// splitmix64: a fixed sequence on every compiler and library.
class TSplitMix {
public:
  explicit TSplitMix(std::uint64_t seed) : State(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (State += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Next() >> 56); }
  // 0 to n - 1.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

private:
  std::uint64_t State;
};

// 400 000 bytes of runs: byte values and lengths (1 to 4000) stepping
// through fixed cycles, so both short and chunk-crossing runs occur.
TBytes LongRuns() {
  TBytes data;
  for (std::uint32_t i = 0; data.size() < 400000; ++i) {
    const std::size_t length = 1 + (i * 997u) % 4000u;
    data.insert(data.end(), length, static_cast<std::uint8_t>((i * 31u) % 251u));
  }
  data.resize(400000);
  return data;
}

// 300 000 bytes that do not compress (seed 17).
TBytes RandomBytes() {
  TSplitMix rng(17);
  TBytes data(300000);
  for (std::uint8_t& b : data) b = rng.Byte();
  return data;
}

// 1 MiB of 4 KiB pieces chosen by a seeded sequence (seed 1): words of a
// small vocabulary, runs, random bytes, and copies of a piece from further
// back (near and beyond the codecs' windows).
TBytes Mixed1MiB() {
  static const char* const Words[] = {"overlay ", "archive ", "entry ", "stream ", "chunk ", "the ",
                                      "of ",      "a ",       "\r\n",   "header ", "PE ",    "size "};
  constexpr std::size_t Piece = 4096;
  constexpr std::size_t Total = 1 << 20;
  TSplitMix rng(1);
  TBytes data;
  while (data.size() < Total) {
    const std::size_t kind = rng.Below(4);
    const std::size_t start = data.size();
    if (kind == 0) {
      while (data.size() < start + Piece) {
        const std::string w = Words[rng.Below(std::size(Words))];
        data.insert(data.end(), w.begin(), w.end());
      }
      data.resize(start + Piece);
    } else if (kind == 1) {
      data.insert(data.end(), Piece, rng.Byte());
    } else if (kind == 2) {
      for (std::size_t i = 0; i < Piece; ++i) data.push_back(rng.Byte());
    } else {
      const std::size_t pieces = start / Piece;
      const std::size_t from = pieces == 0 ? 0 : rng.Below(pieces) * Piece;
      for (std::size_t i = 0; i < Piece; ++i) data.push_back(pieces == 0 ? std::uint8_t{0} : data[from + i]);
    }
  }
  data.resize(Total);
  return data;
}

struct TGenerated {
  const char* Name;
  TBytes (*Make)();
};
const TGenerated Generated[] = {
    {"generated/long-runs", LongRuns},
    {"generated/random-seed-17", RandomBytes},
    {"generated/mixed-1MiB-seed-1", Mixed1MiB},
};

struct TMode {
  const char* Name;
  TCompressMode Mode;
};
const TMode Modes[] = {{"Good", TCompressMode::Good}, {"Fast", TCompressMode::Fast}, {"Auto", TCompressMode::Auto}};

struct TDigest {
  std::uint64_t Size = 0;
  std::string Hash;
  bool operator==(const TDigest&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TDigest& d) { return out << d.Size << " bytes, " << d.Hash; }

TDigest DigestOf(std::span<const std::uint8_t> bytes) { return {bytes.size(), testsupport::Fnv1a64Hex(bytes)}; }

TBytes Compress(const TBytes& input, TCompressMode mode) {
  rtl::TMemoryStream in;
  in.WriteBuffer(input);
  in.SetPosition(0);
  rtl::TMemoryStream out;
  Tlzrw1 c;
  c.SetCompressMode(mode);
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  c.Compress();
  return TBytes(out.Bytes().begin(), out.Bytes().end());
}

// The rows of one input: "Input" (the input itself) and one per mode.
std::vector<std::pair<std::string, TDigest>> Rows(const TBytes& input) {
  std::vector<std::pair<std::string, TDigest>> rows{{"Input", DigestOf(input)}};
  for (const TMode& m : Modes) rows.emplace_back(m.Name, DigestOf(Compress(input, m.Mode)));
  return rows;
}

// input name -> row kind -> digest.
using TTable = std::map<std::string, std::map<std::string, TDigest>>;

TTable ReadTable() {
  TTable table;
  std::ifstream file(TablePath);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, kind, size, hash;
    std::getline(fields, name, ',');
    std::getline(fields, kind, ',');
    std::getline(fields, size, ',');
    std::getline(fields, hash, ',');
    table[name][kind] = {std::stoull(size), hash};
  }
  return table;
}

std::vector<std::string> CorpusNames() {
  std::vector<std::string> names;
  const fs::path dir = OVL_CORPUS_DIR;
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void ExpectPinned(const std::string& name, const TBytes& input, const TTable& table) {
  const auto pinned = table.find(name);
  ASSERT_NE(pinned, table.end()) << name << " has no rows in " << TablePath;
  for (const auto& [kind, digest] : Rows(input)) {
    SCOPED_TRACE(name + " " + kind);
    const auto row = pinned->second.find(kind);
    ASSERT_NE(row, pinned->second.end()) << "no " << kind << " row";
    EXPECT_EQ(digest, row->second);
    if (kind == "Input" && digest != row->second) return;  // another input: its containers differ anyway
  }
}

TEST(ContainerDigests, GeneratedInputs) {
  if (std::getenv(RegenerateVariable) != nullptr) GTEST_SKIP() << "regenerating the table";
  const TTable table = ReadTable();
  ASSERT_FALSE(table.empty()) << "no digest table at " << TablePath;
  for (const TGenerated& g : Generated) ExpectPinned(g.Name, g.Make(), table);
}

TEST(ContainerDigests, Corpus) {
  if (std::getenv(RegenerateVariable) != nullptr) GTEST_SKIP() << "regenerating the table";
  const TTable table = ReadTable();
  ASSERT_FALSE(table.empty()) << "no digest table at " << TablePath;
  const std::vector<std::string> present = CorpusNames();
  const std::set<std::string> presentSet(present.begin(), present.end());
  std::vector<std::string> missing;
  for (const auto& [name, rows] : table) {
    if (name.rfind(CorpusPrefix, 0) != 0) continue;
    const std::string file = name.substr(std::string(CorpusPrefix).size());
    if (presentSet.count(file) == 0) {
      missing.push_back(file);
      continue;
    }
    ExpectPinned(name, testsupport::ReadFileBytes(fs::path(OVL_CORPUS_DIR) / file), table);
  }
  for (const std::string& file : present)
    EXPECT_TRUE(table.count(CorpusPrefix + file)) << "corpus file " << file << " is not pinned; regenerate the table";
  if (!missing.empty()) {
    std::string list;
    for (const std::string& file : missing) list += " " + file;
    GTEST_SKIP() << "corpus files missing from " << OVL_CORPUS_DIR << ", not checked:" << list;
  }
}

// The deliberate step: with OVL_REGENERATE_DIGESTS set, writes the table
// anew from the code as it is (every corpus file present, every generated
// input).
TEST(ContainerDigests, Regenerate) {
  if (std::getenv(RegenerateVariable) == nullptr)
    GTEST_SKIP() << "set " << RegenerateVariable << "=1 to rewrite " << TablePath;
  std::ostringstream out;
  out << "# Size and FNV-1a 64 digest of the containers Tlzrw1::Compress writes in each\n"
         "# mode, and of the input itself (kind Input), for every file of the\n"
         "# compression corpus and for the inputs generated in tests/LZRW1_digest_test.cpp.\n"
         "# Checked by ContainerDigests.*: any change of one encoded byte fails them.\n"
         "#\n"
         "# Regenerate only after a deliberate change of what the encoders write:\n"
         "#   OVL_REGENERATE_DIGESTS=1 build/tests/LZRW1_digest_test --gtest_filter=ContainerDigests.Regenerate\n"
         "# and say in the commit why the output changed.\n"
         "#\n"
         "# input,kind,size,fnv1a64\n";
  auto put = [&out](const std::string& name, const TBytes& input) {
    for (const auto& [kind, digest] : Rows(input))
      out << name << ',' << kind << ',' << digest.Size << ',' << digest.Hash << '\n';
  };
  for (const std::string& file : CorpusNames())
    put(CorpusPrefix + file, testsupport::ReadFileBytes(fs::path(OVL_CORPUS_DIR) / file));
  for (const TGenerated& g : Generated) put(g.Name, g.Make());
  std::ofstream file(TablePath, std::ios::binary);
  file << out.str();
  file.close();
  ASSERT_TRUE(file) << "cannot write " << TablePath;
  std::cout << out.str();
}

}  // namespace
