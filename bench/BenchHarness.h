// The codec benchmark's row registry.
//
// codec_bench measures every registered row over each file of the corpus and
// over the whole corpus, single-threaded, next to the peers it always runs
// itself in the same process (memcpy as the ceiling, LZ4 at its default
// level, zlib levels 1 and 6). Each figure is printed also as a ratio to
// LZ4's; a row may ask for its ratios to zlib-6 as well.
//
// A row lives in its own bench/<name>_bench.cpp and registers itself when the
// program starts:
//
//   namespace {
//   const bench::TRegistrar Row{{
//       .Name = "mycodec",
//       .Compress = [](bench::TBytes in, bench::TBuffer out) -> std::size_t { ... },
//       .Decompress = [](bench::TBytes coded, bench::TBuffer out) -> std::size_t { ... },
//       .Bound = [](std::size_t n) { return n + n / 8 + 64; },
//       .VersusZlib6 = true,
//   }};
//   }
//
// The harness checks every row's round trip before it times it; a row that
// throws or gives back other bytes is reported and makes the program exit 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using TBytes = std::span<const std::uint8_t>;
using TBuffer = std::span<std::uint8_t>;

struct TRow {
  std::string Name;
  // Codes a whole input into output, which holds Bound(input.size()) bytes,
  // and returns the coded size. State the row needs (a codec object, tables)
  // may be captured; it is created once, outside the timing.
  std::function<std::size_t(TBytes input, TBuffer output)> Compress;
  // Expands what Compress gave back into output, which holds the original
  // size plus OutputSlack bytes, and returns the expanded size.
  std::function<std::size_t(TBytes coded, TBuffer output)> Decompress;
  // Largest coded size for an input of n bytes; empty means 2n + 64 KiB.
  std::function<std::size_t(std::size_t n)> Bound;
  // Print this row's figures relative to zlib-6 too.
  bool VersusZlib6 = false;
  // Rows are printed by Order, then by Name; the peers use 0 to 9.
  int Order = 100;
};

// Spare room behind the original size in every decompression output area.
inline constexpr std::size_t OutputSlack = 64;

void Register(TRow row);

// The corpus directory of this run: the one named on the command line, else
// OVL_CORPUS_DIR. Valid to the end of the program, static destructors
// included (a row may report from one).
const std::filesystem::path& CorpusDir();

// Registers a row during static initialisation; see the top of this file.
struct TRegistrar {
  explicit TRegistrar(TRow row) { Register(std::move(row)); }
};

}  // namespace bench
