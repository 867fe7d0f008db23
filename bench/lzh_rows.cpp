// Row "lzh": the whole input coded as one LZH stream, as the container's
// Good mode stores a file, behind a 4-byte little-endian uncompressed size
// (the container keeps that size in its header; the stream has none). The
// encoder's callbacks move one byte per call into and out of the harness's
// buffers; they are lambdas, so they inline into the codec's loops. The
// decoder's callbacks also lend those buffers, as the container's do.
#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

#include "BenchHarness.h"
#include "lzh.h"

namespace {

constexpr std::size_t SizeBytes = 4;

// The decoder's callbacks over the harness's buffers, lending what they
// hold so that the decoder reads and writes them in bulk.
struct TSpanReader {
  bench::TBytes Data;
  std::size_t Pos;

  void operator()(std::uint8_t* b, std::uint16_t, std::uint16_t& actual) {
    actual = Pos < Data.size() ? 1 : 0;
    if (actual != 0) *b = Data[Pos++];
  }
  std::span<const std::uint8_t> Lent() const { return Data.subspan(Pos); }
  void Take(std::size_t n) { Pos += n; }
};

// Counts bytes beyond the output's end without storing them.
struct TSpanWriter {
  bench::TBuffer Data;
  std::size_t Pos;

  void operator()(const std::uint8_t* b, std::uint16_t, std::uint16_t&) {
    if (Pos < Data.size()) Data[Pos] = *b;
    ++Pos;
  }
  std::span<std::uint8_t> Room() const { return Pos < Data.size() ? Data.subspan(Pos) : bench::TBuffer{}; }
  void Put(std::size_t n) { Pos += n; }
};

const bench::TRegistrar Row{{
    .Name = "lzh (one stream)",
    .Compress = [codec = std::make_shared<TLZH>()](bench::TBytes in, bench::TBuffer out) -> std::size_t {
      if (in.size() > INT32_MAX) throw std::length_error("input beyond 2 GiB");
      const auto n = static_cast<std::uint32_t>(in.size());
      for (std::size_t k = 0; k < SizeBytes; ++k) out[k] = static_cast<std::uint8_t>(n >> (8 * k));
      std::size_t ip = 0;
      std::size_t op = SizeBytes;
      std::int32_t consumed = 0;
      codec->Encode(
          consumed,
          [&](std::uint8_t* b, std::uint16_t, std::uint16_t& actual) {
            actual = ip < in.size() ? 1 : 0;
            if (actual != 0) *b = in[ip++];
          },
          [&](const std::uint8_t* b, std::uint16_t, std::uint16_t&) {
            if (op < out.size()) out[op] = *b;
            ++op;
          });
      if (op > out.size()) throw std::length_error("lzh output beyond the bound");
      return op;
    },
    .Decompress = [codec = std::make_shared<TLZH>()](bench::TBytes coded, bench::TBuffer out) -> std::size_t {
      if (coded.size() < SizeBytes) throw std::runtime_error("no size in front of the stream");
      std::uint32_t n = 0;
      for (std::size_t k = 0; k < SizeBytes; ++k) n |= static_cast<std::uint32_t>(coded[k]) << (8 * k);
      TSpanReader read{coded, SizeBytes};
      TSpanWriter write{out, 0};
      codec->Decode(static_cast<std::int32_t>(n), read, write);
      if (write.Pos > out.size()) throw std::length_error("lzh expansion beyond the output");
      return write.Pos;
    },
    // A code can reach about 22 bits per input byte on adversarial input.
    .Bound = [](std::size_t n) { return SizeBytes + 3 * n + 64; },
    .VersusZlib6 = true,
    .Order = 20,
}};

}  // namespace
