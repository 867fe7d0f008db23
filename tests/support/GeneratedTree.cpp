/*
 * Makes a reproducible set of files in memory and writes it to disk on request. A single
 * generator, started from the seed, supplies directories, lengths and contents in turn, so an
 * added or reordered draw changes everything generated after it.
 */
#include "GeneratedTree.h"

#include <random>

#include "TestDirs.h"

namespace testsupport {
namespace {

using Blob = std::vector<std::uint8_t>;

// Text from a small vocabulary, as source files and configuration look:
// compressible, but not trivially.
Blob Text(std::mt19937& rng, std::size_t length) {
  static const char* const words[] = {"int", "return", "const", "static", "value", "size",   "#define",
                                      "if",  "else",   "for",   "struct", "(",     ");\n",   "{\n",
                                      "}\n", "=",      "+",     "0x",     "name",  "buffer", "  "};
  Blob b;
  while (b.size() < length) {
    const char* w = words[rng() % std::size(words)];
    // A word is cut short when the length is reached, so the result has exactly the requested
    // size.
    for (const char* p = w; *p != 0 && b.size() < length; ++p) b.push_back(static_cast<std::uint8_t>(*p));
    if (b.size() < length) b.push_back(rng() % 5 == 0 ? '\n' : ' ');
  }
  return b;
}

Blob Random(std::mt19937& rng, std::size_t length) {
  Blob b(length);
  for (auto& byte : b) byte = static_cast<std::uint8_t>(rng() >> 24);
  return b;
}

}  // namespace

std::vector<TGeneratedFile> GenerateTree(std::uint32_t seed) {
  // The sequence of mt19937 is fixed by the standard. The draws use plain remainders, not library
  // distributions, whose results may differ between implementations.
  std::mt19937 rng(seed);
  std::vector<TGeneratedFile> files;
  const char* const dirs[] = {"", "inc/", "inc/sys/", "src/", "src/deep/er/"};
  for (int i = 0; i < 60; ++i) {
    const std::string dir = dirs[rng() % std::size(dirs)];
    // Lengths run from 40 to 6039 bytes; the index in the name keeps paths unique.
    files.push_back({dir + "f" + std::to_string(i) + ".h", Text(rng, 40 + rng() % 6000)});
  }
  files.push_back({"big/good.txt", Text(rng, 80 * 1024)});   // below 96 KiB: LZH
  files.push_back({"big/fast.txt", Text(rng, 700 * 1024)});  // above: LZRW1/KH blocks
  files.push_back({"empty.h", {}});
  files.push_back({"inc/empty.h", {}});
  files.push_back({"noise/small.bin", Random(rng, 3000)});
  files.push_back({"noise/large.bin", Random(rng, 200 * 1024)});
  return files;
}

void WriteTree(const std::filesystem::path& root, const std::vector<TGeneratedFile>& files) {
  for (const TGeneratedFile& f : files) {
    const std::filesystem::path path = root / f.Path;
    // Parents must exist before the file is written; existing directories are no error.
    std::filesystem::create_directories(path.parent_path());
    WriteFileBytes(path, f.Bytes);
  }
}

std::uint64_t Fnv1a64(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const std::uint8_t b : bytes) {
    // FNV-1a mixes the byte in before multiplying; the other order gives different digests.
    hash ^= b;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

}  // namespace testsupport
