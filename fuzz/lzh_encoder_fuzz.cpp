// The LZH encoder against its frozen reference (lzh_reference_encoder.h):
// both must write the same bytes, report the same consumed count and make
// the same calls of the read callback, and the stream must decode back to
// the input.
//
// Input: one mode byte, then the data.
// - mode < 0x80: the data is the input as it stands;
// - 0x80..0xFF: the data is a recipe for a longer input, so that short fuzz
//   inputs still reach what only long streams show: the model's rebuild
//   (32,455 symbols), 60-byte matches replacing nodes, the whole window in
//   use, codes longer than 16 bits. See Expand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lzh.h"
#include "lzh_reference_encoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Up to 1 MiB from a recipe: two bytes of length (in 16-byte units), then
// the seed bytes. Modes:
// - 0x80..0xBF: literals drawn from the seed mixed with copies from what
//   was made so far, of every distance up to a little beyond the window and
//   lengths up to 64, chosen by a generator seeded with the recipe (the
//   first seed byte sets the share of literals); long enough, this reaches
//   the rebuild, 60-byte matches and the full window;
// - 0xC0..0xFF: runs of one byte each, 31 values in blocks as in
//   tests/lzh_test.cpp's SkewedRuns, the run lengths (1..61) taken from the
//   seed at stride 53, and the byte 0xFF at the end. With that test's
//   Fibonacci table as the seed, nine length symbols take nearly all counts
//   and the last byte's code is longer than 16 bits.
Bytes Expand(std::uint8_t mode, std::span<const std::uint8_t> recipe) {
  if (recipe.size() < 3) return Bytes(recipe.begin(), recipe.end());
  const std::size_t length = 16 * (std::size_t{recipe[0]} | std::size_t{recipe[1]} << 8);
  const std::span<const std::uint8_t> seed = recipe.subspan(2);
  if (length == 0) return {};
  Bytes out;
  out.reserve(length);
  if (mode >= 0xC0) {
    constexpr std::size_t Values = 31;
    for (std::size_t v = 0; v < Values; ++v) out.insert(out.end(), 12, static_cast<std::uint8_t>('A' + v));
    for (std::size_t block = 1; out.size() < length; ++block) {
      const std::size_t step = block % (Values - 1) + 1;
      for (std::size_t j = 0; j < Values; ++j) {
        const std::size_t v = j * step % Values;
        const std::size_t run = 1 + seed[(53 * block + 19 * v) % seed.size()] % 61;
        out.insert(out.end(), run, static_cast<std::uint8_t>('A' + v));
      }
    }
    out.resize(length - 1);
    out.push_back(0xFF);
    return out;
  }
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (const std::uint8_t b : seed) state = (state ^ b) * 0x100000001B3u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (out.size() < length) {
    const std::uint64_t x = next();
    if ((x & 0xFF) < seed[0] || out.empty()) {
      out.push_back(seed[static_cast<std::size_t>((x >> 8) % seed.size())]);
    } else {
      const std::size_t distance = 1 + static_cast<std::size_t>((x >> 8) % std::min<std::size_t>(out.size(), 4200));
      const std::size_t run = 1 + static_cast<std::size_t>((x >> 24) % 64);
      for (std::size_t i = 0; i < run && out.size() < length; ++i) out.push_back(out[out.size() - distance]);
    }
  }
  return out;
}

struct TEncoded {
  Bytes Stream;
  std::int32_t Consumed = -1;
  std::size_t ReadCalls = 0;
};

template <class Encode>
TEncoded EncodeWith(std::span<const std::uint8_t> data, Encode&& encode) {
  TEncoded e;
  std::size_t pos = 0;
  encode(
      e.Consumed,
      [&](std::uint8_t* b, std::uint16_t wanted, std::uint16_t& actual) {
        if (wanted != 1) std::abort();
        ++e.ReadCalls;
        actual = pos < data.size() ? 1 : 0;
        if (actual != 0) *b = data[pos++];
      },
      [&](const std::uint8_t* b, std::uint16_t count, std::uint16_t&) {
        if (count != 1) std::abort();
        e.Stream.push_back(*b);
      });
  return e;
}

Bytes Decode(std::span<const std::uint8_t> stream, std::size_t size) {
  Bytes out;
  std::size_t pos = 0;
  TLZH lzh;
  lzh.Decode(
      static_cast<std::int32_t>(size),
      [&](std::uint8_t* b, std::uint16_t, std::uint16_t& actual) {
        actual = pos < stream.size() ? 1 : 0;
        *b = actual != 0 ? stream[pos++] : 0;
      },
      [&](const std::uint8_t* b, std::uint16_t, std::uint16_t&) { out.push_back(*b); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> all(data, size);
  const Bytes input = size == 0 || data[0] < 0x80 ? Bytes(all.begin() + (size == 0 ? 0 : 1), all.end())
                                                  : Expand(data[0], all.subspan(1));
  TLZH lzh;
  const TEncoded now = EncodeWith(
      input, [&](auto& consumed, auto&& read, auto&& write) { lzh.Encode(consumed, read, write); });
  const TEncoded reference = EncodeWith(
      input, [](auto& consumed, auto&& read, auto&& write) { lzh_reference::Encode(consumed, read, write); });
  if (now.Stream != reference.Stream || now.Consumed != reference.Consumed || now.ReadCalls != reference.ReadCalls)
    std::abort();
  if (now.Consumed != static_cast<std::int32_t>(input.size())) std::abort();
  if (Decode(now.Stream, input.size()) != input) std::abort();
  return 0;
}
