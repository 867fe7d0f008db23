/*
 * Gives each test object a directory with a random name under the system's temporary directory and
 * removes it in the destructor, next to helpers that read and write whole files. The text helpers
 * convert and go through the byte ones, and TreeFiles reads a tree into a map that tests can
 * compare before and after a run. Reading and writing raise std::runtime_error when a file does
 * not open.
 */
#include "TestDirs.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace testsupport {

TTempDir::TTempDir() {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("ovltest-" + std::to_string(rng()));
    // False means the name already exists, so another number is tried; a directory that was there
    // before is never taken over.
    if (std::filesystem::create_directory(candidate)) {
      Dir = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a test directory");
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  // Restore write permission first so read-only fixtures can go too.
  for (auto it = std::filesystem::recursive_directory_iterator(Dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // A directory gets its permissions before the increment enters it; nofollow leaves the targets
    // of symbolic links alone.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ignored);
  }
  std::filesystem::remove_all(Dir, ignored);
}

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteFileText(const std::filesystem::path& path, const std::string& text) {
  WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string ReadFileText(const std::filesystem::path& path) {
  const auto bytes = ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

std::map<std::string, std::vector<std::uint8_t>> TreeFiles(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).generic_string()] = ReadFileBytes(e.path());
  }
  return files;
}

}  // namespace testsupport
