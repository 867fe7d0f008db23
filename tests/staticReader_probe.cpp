// A reader at namespace scope in a unit that includes cfgArray.h alone: it
// extracts during static initialisation, before main and before (or after)
// the library's own units have initialised, and goes during static
// destruction. Exit code 0 when the extracted file had the stored bytes at
// the start of main; ctest runs it (StaticReader).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cfgArray.h"

namespace {

std::unique_ptr<rtl::TStream> Archive() {
  const std::string name = "sub\\static.txt";
  const std::string text = "made before main";
  std::vector<std::uint8_t> bytes;
  bytes.push_back(static_cast<std::uint8_t>(name.size()));
  bytes.insert(bytes.end(), name.begin(), name.end());
  for (const std::uint32_t v : {static_cast<std::uint32_t>(text.size()), 0x5ACF6BCAu}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  auto stream = std::make_unique<rtl::TMemoryStream>();
  stream->WriteBuffer(bytes);
  stream->SetPosition(0);
  return stream;
}

const TCfgArrayReader Reader(Archive());

}  // namespace

int main() {
  std::FILE* f = std::fopen(Reader.GetFileName("sub\\static.txt").c_str(), "rb");
  if (f == nullptr) return 2;
  char buffer[64] = {};
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  return std::string(buffer, got) == "made before main" ? 0 : 3;
}
