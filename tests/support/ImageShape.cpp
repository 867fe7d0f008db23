#include "ImageShape.h"

namespace testsupport {

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> MakeImage(const TImageShape& shape) {
  std::vector<std::uint8_t> b(shape.Length, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, shape.Lfanew);
  const std::size_t nt = shape.Lfanew;
  b[nt] = 'P';
  b[nt + 1] = 'E';
  Put16(b, nt + 4, shape.Magic == 0x20B ? 0x8664 : 0x14C);
  Put16(b, nt + 6, static_cast<std::uint32_t>(shape.Sections.size()));
  Put16(b, nt + 20, shape.OptionalSize);
  Put16(b, nt + 24, shape.Magic);
  const std::size_t table = shape.Magic == 0x20B ? nt + 24 + shape.OptionalSize : nt + 248;
  for (std::size_t i = 0; i < shape.Sections.size(); ++i) {
    Put32(b, table + 40 * i + 16, shape.Sections[i].Size);
    Put32(b, table + 40 * i + 20, shape.Sections[i].Pointer);
  }
  return b;
}

TImageShape PlainImage() { return {{{0x400, 0x200}, {0x600, 0x200}}, 0x800}; }

}  // namespace testsupport
