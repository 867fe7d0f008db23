// Rows of the compressed stream container: Auto (the mode the archive writer
// uses), and Fast and Good forced, over streams that read and write the
// harness's buffers in place. The mode Auto chose for each input is printed
// when the program ends, since the tables show rows, not modes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "BenchHarness.h"
#include "LZRW1.h"

namespace {

// A stream over the harness's buffers: reads from a source span, or writes
// into a destination span up to its end (a short count beyond it).
class TSpanStream : public rtl::TStream {
public:
  explicit TSpanStream(std::span<const std::uint8_t> source) : Source(source), FSize(source.size()) {}
  explicit TSpanStream(std::span<std::uint8_t> dest) : Dest(dest) {}

  std::int64_t Read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), Source.size() - std::min(Pos, Source.size()));
    if (n != 0) std::memcpy(buffer.data(), Source.data() + Pos, n);
    Pos += n;
    return static_cast<std::int64_t>(n);
  }
  std::int64_t Write(std::span<const std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), Dest.size() - std::min(Pos, Dest.size()));
    if (n != 0) std::memcpy(Dest.data() + Pos, buffer.data(), n);
    Pos += n;
    FSize = std::max(FSize, Pos);
    return static_cast<std::int64_t>(n);
  }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    const auto base = static_cast<std::int64_t>(origin == rtl::TSeekOrigin::Beginning ? 0
                                                : origin == rtl::TSeekOrigin::Current ? Pos
                                                                                      : FSize);
    if (base + offset < 0) return -1;
    Pos = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(FSize); }
  void SetSize(std::int64_t) override { throw std::logic_error("TSpanStream::SetSize"); }

private:
  std::span<const std::uint8_t> Source;
  std::span<std::uint8_t> Dest;
  std::size_t FSize = 0;
  std::size_t Pos = 0;
};

std::uint64_t Fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
  return h;
}

// The mode Auto chose per input, told apart by content (corpus files may
// share a size) and printed at exit with the names of the matching files.
struct TChoices {
  struct TChoice {
    std::uint64_t Hash;
    std::size_t Size;
    bool Fast;
  };
  std::map<std::pair<const void*, std::size_t>, TChoice> ByInput;

  // Hashes only on an input's first call, the harness's untimed check.
  void Record(bench::TBytes in, bool fast) {
    const auto key = std::make_pair(static_cast<const void*>(in.data()), in.size());
    if (ByInput.find(key) == ByInput.end()) ByInput.emplace(key, TChoice{Fnv1a(in), in.size(), fast});
  }

  ~TChoices() {
    if (ByInput.empty()) return;
    std::map<std::uint64_t, std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(bench::CorpusDir(), ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      names[Fnv1a(data)] = entry.path().filename().string();
    }
    std::multimap<std::string, TChoice> byName;
    for (const auto& entry : ByInput)
      byName.emplace(names.count(entry.second.Hash) ? names[entry.second.Hash] : "?", entry.second);
    std::printf("\n== lzrw1 Auto: mode chosen by Advise\n");
    for (const auto& [name, choice] : byName)
      std::printf("%-20s %10zu bytes  %s\n", name.c_str(), choice.Size, choice.Fast ? "Fast" : "Good");
    std::fflush(stdout);
  }
};

TChoices Choices;

std::size_t CompressWith(TCompressMode mode, bench::TBytes in, bench::TBuffer out) {
  TSpanStream source(in);
  TSpanStream sink(out);
  Tlzrw1 c;
  c.SetCompressMode(mode);
  c.SetInputStream(&source);
  c.SetOutputStream(&sink);
  const auto n = static_cast<std::size_t>(c.Compress());
  if (mode == TCompressMode::Auto) Choices.Record(in, out[0] == 'W');
  return n;
}

std::size_t Expand(bench::TBytes coded, bench::TBuffer out) {
  TSpanStream source(coded);
  TSpanStream sink(out);
  Tlzrw1 c;
  c.SetInputStream(&source);
  c.SetOutputStream(&sink);
  return static_cast<std::size_t>(c.Decompress());
}

bench::TRow ContainerRow(const char* name, TCompressMode mode, int order) {
  return bench::TRow{
      .Name = name,
      .Compress = [mode](bench::TBytes in, bench::TBuffer out) { return CompressWith(mode, in, out); },
      .Decompress = Expand,
      .Bound = {},
      .VersusZlib6 = mode != TCompressMode::Fast,
      .Order = order,
  };
}

const bench::TRegistrar AutoRow{ContainerRow("lzrw1 Auto", TCompressMode::Auto, 30)};
const bench::TRegistrar FastRow{ContainerRow("lzrw1 Fast", TCompressMode::Fast, 31)};
const bench::TRegistrar GoodRow{ContainerRow("lzrw1 Good", TCompressMode::Good, 32)};

}  // namespace
