// Row "lzrw1kh": the block codec as the container's Fast mode uses it, one
// block per 32768 bytes of input. Each block is framed by its 2-byte
// little-endian encoded length, as the container stores it.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "BenchHarness.h"
#include "LZRW1KH.h"

namespace {

constexpr std::size_t BlockSize = TLZR::MaxBlock;
constexpr std::size_t FrameBytes = 2;

std::size_t Blocks(std::size_t n) { return (n + BlockSize - 1) / BlockSize; }

const bench::TRegistrar Row{{
    .Name = "lzrw1kh (32 KiB blocks)",
    .Compress = [codec = std::make_shared<TLZR>()](bench::TBytes in, bench::TBuffer out) -> std::size_t {
      std::size_t op = 0;
      for (std::size_t at = 0; at < in.size(); at += BlockSize) {
        const auto length = static_cast<std::uint16_t>(std::min(BlockSize, in.size() - at));
        const std::uint16_t n = codec->CompressBlock(in.subspan(at, length), out.subspan(op + FrameBytes), length);
        out[op] = static_cast<std::uint8_t>(n);
        out[op + 1] = static_cast<std::uint8_t>(n >> 8);
        op += FrameBytes + n;
      }
      return op;
    },
    .Decompress = [codec = std::make_shared<TLZR>()](bench::TBytes coded, bench::TBuffer out) -> std::size_t {
      std::size_t op = 0;
      for (std::size_t ip = 0; ip + FrameBytes <= coded.size();) {
        const auto n = static_cast<std::uint16_t>(coded[ip] | coded[ip + 1] << 8);
        if (n > coded.size() - ip - FrameBytes) throw std::runtime_error("block beyond the coded data");
        op += codec->DecompressBlock(coded.subspan(ip + FrameBytes, n), out.subspan(op), n);
        ip += FrameBytes + n;
      }
      return op;
    },
    .Bound = [](std::size_t n) { return n + Blocks(n) * (FrameBytes + 1) + TLZR::DestSlack; },
    .VersusZlib6 = false,
    .Order = 10,
}};

}  // namespace
