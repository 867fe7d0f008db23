// A tree of generated files for packing tests: many small text files over a
// few directory levels, a few large ones (one under the size where the
// container picks LZH, one above it), empty files and incompressible ones.
// The same seed gives the same tree on every platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct TGeneratedFile {
  std::string Path;  // relative, "/" between levels
  std::vector<std::uint8_t> Bytes;
};

std::vector<TGeneratedFile> GenerateTree(std::uint32_t seed);
// Writes the files below root, creating the directories.
void WriteTree(const std::filesystem::path& root, const std::vector<TGeneratedFile>& files);

// FNV-1a, 64 bits: a digest that pins bytes in a test.
std::uint64_t Fnv1a64(const std::vector<std::uint8_t>& bytes);

}  // namespace testsupport
