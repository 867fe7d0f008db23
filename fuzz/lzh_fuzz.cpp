// LZH codec on arbitrary bytes.
//
// Input: two bytes of size (little-endian), one flag byte, then the data.
// The size is taken modulo 1024 unless the flag is 0xFF (all 16 bits) or
// 0xFE (all 16 bits, negative): rare values, so that most runs stay fast
// under the sanitizers.
// - Decode of the data as a coded stream writes nothing for a size of 0 or
//   less and otherwise between size and size + 59 bytes; bytes beyond the
//   data count as 0x00, so decoding the data followed by zeros gives the
//   same bytes.
// - The data encodes and decodes back to itself, with the decoder asking
//   for exactly one byte beyond the coded stream.
// ASan and UBSan watch every table and buffer access on the way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lzh.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct TDecoded {
  Bytes Output;
  std::size_t ReadCalls = 0;
};

TDecoded DecodeFrom(std::span<const std::uint8_t> stream, std::size_t zeroTail, std::int32_t size) {
  TDecoded d;
  std::size_t pos = 0;
  TLZH lzh;
  lzh.Decode(
      size,
      [&](std::uint8_t* b, std::uint16_t, std::uint16_t& actual) {
        ++d.ReadCalls;
        if (pos < stream.size()) {
          *b = stream[pos++];
          actual = 1;
        } else if (pos < stream.size() + zeroTail) {
          ++pos;
          *b = 0;
          actual = 1;
        } else {
          actual = 0;
        }
      },
      [&](const std::uint8_t* b, std::uint16_t count, std::uint16_t&) {
        if (count != 1) std::abort();
        d.Output.push_back(*b);
      });
  return d;
}

void DecodeArbitrary(std::span<const std::uint8_t> data, std::int32_t size) {
  const TDecoded d = DecodeFrom(data, 0, size);
  if (size <= 0) {
    if (d.ReadCalls != 0 || !d.Output.empty()) std::abort();
    return;
  }
  const auto want = static_cast<std::size_t>(size);
  if (d.Output.size() < want || d.Output.size() > want + 59) std::abort();
  if (DecodeFrom(data, d.ReadCalls, size).Output != d.Output) std::abort();
}

void RoundTrip(std::span<const std::uint8_t> data) {
  Bytes stream;
  std::size_t pos = 0;
  std::int32_t consumed = -1;
  TLZH lzh;
  lzh.Encode(
      consumed,
      [&](std::uint8_t* b, std::uint16_t, std::uint16_t& actual) {
        if (pos < data.size()) {
          *b = data[pos++];
          actual = 1;
        } else {
          actual = 0;
        }
      },
      [&](const std::uint8_t* b, std::uint16_t count, std::uint16_t&) {
        if (count != 1) std::abort();
        stream.push_back(*b);
      });
  if (consumed != static_cast<std::int32_t>(data.size())) std::abort();
  const TDecoded d = DecodeFrom(stream, 0, static_cast<std::int32_t>(data.size()));
  if (!std::equal(d.Output.begin(), d.Output.end(), data.begin(), data.end())) std::abort();
  if (d.ReadCalls != (data.empty() ? 0 : stream.size() + 1)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    RoundTrip({data, size});
    return 0;
  }
  const std::int32_t sizeField = data[0] | (data[1] << 8);
  std::int32_t decodeSize = sizeField & 0x3FF;
  if (data[2] == 0xFF) decodeSize = sizeField;
  if (data[2] == 0xFE) decodeSize = -sizeField;
  const std::span<const std::uint8_t> body(data + 3, size - 3);
  DecodeArbitrary(body, decodeSize);
  RoundTrip(body);
  return 0;
}
