// A fresh, private temporary directory per test, removed with everything in
// it when the object goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return Dir; }
  // Path() / relative, as a string.
  std::string operator/(const std::string& relative) const { return (Dir / relative).string(); }

private:
  std::filesystem::path Dir;
};

// The bytes of a string, as the streams take them.
inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whole-file helpers for fixtures.
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void WriteFileText(const std::filesystem::path& path, const std::string& text);
std::string ReadFileText(const std::filesystem::path& path);

// Every regular file below root, by its relative name with "/", and its bytes.
std::map<std::string, std::vector<std::uint8_t>> TreeFiles(const std::filesystem::path& root);

}  // namespace testsupport
