// Fuzz target for the LZRW1/KH block codec.
//
// Every input is used twice:
//  - as an encoded block: DecompressBlock must agree with a plain, item by
//    item reading of the format, refusing exactly the blocks that reading
//    refuses and producing the same bytes otherwise, also into an area just
//    as long as the expansion, and must refuse an area one byte shorter;
//  - as a block to compress (its first 32768 bytes): the encoded block must
//    be at most one byte longer and must expand to the input again.
// Buffers are exactly as large as the codec may use, so that AddressSanitizer
// sees any access beyond them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "LZRW1KH.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

constexpr std::size_t Limit = TLZR::MaxBlock;

// The format read one item at a time; nullopt for a malformed block.
std::optional<TBytes> PlainExpand(const TBytes& b, std::size_t limit) {
  TBytes out;
  const std::size_t len = b.size();
  if (len <= 1) return out;
  if (b[0] == 0x80) {
    if (len - 1 > limit) return std::nullopt;
    return TBytes(b.begin() + 1, b.end());
  }
  std::size_t r = 1;
  std::uint32_t control = 0;
  int bitsLeft = 0;
  while (r < len) {
    if (bitsLeft == 0) {
      if (len - r < 2) return std::nullopt;
      control = std::uint32_t{b[r]} << 8 | b[r + 1];
      r += 2;
      bitsLeft = 16;
      continue;  // a control word with no item after it ends the block
    }
    if ((control & 0x8000) == 0) {
      if (out.size() + 1 > limit) return std::nullopt;
      out.push_back(b[r]);
      r += 1;
    } else {
      if (len - r < 2) return std::nullopt;
      const std::size_t f = std::size_t{b[r]} << 4 | b[r + 1] >> 4;
      if (f == 0) {
        if (len - r < 4) return std::nullopt;
        const std::size_t count = (std::size_t{b[r + 1]} << 8 | b[r + 2]) + 16;
        if (out.size() + count > limit) return std::nullopt;
        out.insert(out.end(), count, b[r + 3]);
        r += 4;
      } else {
        const std::size_t count = (b[r + 1] & 0x0Fu) + 3;
        if (f > out.size() || out.size() + count > limit) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) out.push_back(out[out.size() - f]);
        r += 2;
      }
    }
    control = (control << 1) & 0xFFFF;
    --bitsLeft;
  }
  return out;
}

std::optional<TBytes> Expand(TLZR& codec, const TBytes& block, std::size_t destSize) {
  TBytes dest(destSize);
  try {
    dest.resize(codec.DecompressBlock(block, dest, static_cast<std::uint16_t>(block.size())));
  } catch (const ELzrw1KHCompressor&) {
    return std::nullopt;
  }
  return dest;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TLZR codec;
  const TBytes input(data, data + size);

  if (size <= 0xFFFF) {
    const std::optional<TBytes> plain = PlainExpand(input, Limit);
    const std::optional<TBytes> fast = Expand(codec, input, Limit);
    Check(plain.has_value() == fast.has_value());
    if (plain) {
      Check(*plain == *fast);
      Check(Expand(codec, input, plain->size()) == plain);
      if (!plain->empty()) Check(!Expand(codec, input, plain->size() - 1).has_value());
    }
  }

  const TBytes source(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min(size, Limit)));
  TBytes block(source.size() + TLZR::DestSlack);
  const std::uint16_t n = codec.CompressBlock(source, block, static_cast<std::uint16_t>(source.size()));
  Check(n >= 1 && n <= source.size() + 1);
  block.resize(n);
  Check(Expand(codec, block, source.size()) == source);
  return 0;
}
